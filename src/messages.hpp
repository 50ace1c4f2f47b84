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

// "Unknown data type '%c'\n" with the raw byte, built in place: it is the one
// diagnostic on the hot path, once per byte of a random input.
constexpr size_t unknown_type_size = 22;
inline char* put_unknown_type(char* p, unsigned char type) {
    std::memcpy(p, "Unknown data type '", 19);
    p[19] = static_cast<char>(type);
    p[20] = '\'';
    p[21] = '\n';
    return p + unknown_type_size;
}

enum class malformed { integer, character, string, text };
void message_truncated(sink& err, malformed kind, uint32_t offset);
void message_string_overflow(sink& err, uint32_t offset, uint32_t len);
