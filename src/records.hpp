#pragma once

#include <cstdint>

#include "record_writer.hpp"
#include "sink.hpp"
#include "string_copy.hpp"

// Decodes a record stream from its first byte, one line per record to `out`
// and diagnostics to `err`, and returns the exit status: 0 at the end record
// or the end of the input, 1 when a record is malformed or its string copy
// cannot be allocated. Stops early, with 1, once a drain of `out` has failed.
// Reads nothing outside buffer[0, sz). With `streams::one_place` the lines of
// both leave in the order they were made. String copies come from `copies`.
int decode_records(const unsigned char* buffer, uint32_t sz, sink& out, sink& err, streams how = streams::apart,
                   string_copies copies = {});

// decode_records onto standard output and standard error. A failed write to
// standard output is reported and makes the status 1.
int dump_records(const unsigned char* buffer, uint32_t sz);
