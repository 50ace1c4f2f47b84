// The decoder bound to standard output and standard error: kept apart from
// the decoder itself, which fuzzers, tests and benchmarks drive through sinks.
#include "fd_sink.hpp"
#include "messages.hpp"
#include "records.hpp"

int dump_records(const unsigned char* buffer, uint32_t sz) {
    // 64 KiB is what a pipe holds; larger writes were measured to gain nothing.
    static char out_block[1 << 16];
    static char err_block[1 << 16];
    fd_sink out(1, out_block, sizeof out_block);
    fd_sink err(2, err_block, sizeof err_block);
    if (fd_sink::same_place(1, 2)) sink::keep_order(out, err);

    int status = decode_records(buffer, sz, out, err);
    if (!out.flush()) {
        message_write_failed(err);
        status = 1;
    }
    err.flush();
    return status;
}
