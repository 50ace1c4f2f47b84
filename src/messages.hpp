#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sink.hpp"

// Every diagnostic the program prints, each one line on standard error.
// The texts are part of the program's interface: keep them byte for byte.

void message_usage(sink& err, const char* program);
void message_open_failed(sink& err, const char* path);
void message_read_failed(sink& err, const char* path);
void message_too_large(sink& err, const char* path);
void message_alloc_failed(sink& err, uint32_t bytes);
void message_write_failed(sink& err);

enum class malformed { integer, character, string, text };
void message_truncated(sink& err, malformed kind, uint32_t offset);
void message_string_overflow(sink& err, uint32_t offset, uint32_t len);
