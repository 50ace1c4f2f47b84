// The decoder bound to standard output and standard error: kept apart from
// the decoder itself, which fuzzers, tests and benchmarks drive through sinks.
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

#include "fd_sink.hpp"
#include "messages.hpp"
#include "records.hpp"

int dump_records(const unsigned char* buffer, uint32_t sz) {
    // Standard output is written in blocks of a quarter of what the pipe
    // holds, between 64 KiB and 256 KiB: blocks as large as the pipe, or
    // larger, were measured slower, because each write then waits for the
    // reader. A pipe that holds 1 MiB instead of the default 64 KiB lets the
    // writer run ahead of the reader: measured a quarter faster into
    // `| cat`. Advice only; where the kernel refuses, the pipe stays as it is.
    static char out_block[256 << 10];
    static char err_block[64 << 10];
    size_t out_size = sizeof out_block;
    struct stat out_st, err_st;
    const bool out_known = ::fstat(1, &out_st) == 0;
    if (out_known && S_ISFIFO(out_st.st_mode)) {
        ::fcntl(1, F_SETPIPE_SZ, 1 << 20);
        const int pipe_size = ::fcntl(1, F_GETPIPE_SZ);
        if (pipe_size > 0) out_size = std::clamp(static_cast<size_t>(pipe_size) / 4, size_t{64} << 10, out_size);
    }
    fd_sink out(1, out_block, out_size);
    fd_sink err(2, err_block, sizeof err_block);
    // Both streams on one file, pipe or terminal (`2>&1`): keep the order.
    if (out_known && ::fstat(2, &err_st) == 0 && out_st.st_dev == err_st.st_dev && out_st.st_ino == err_st.st_ino) {
        sink::keep_order(out, err);
    }

    int status = decode_records(buffer, sz, out, err);
    if (!out.flush()) {
        message_write_failed(err);
        status = 1;
    }
    err.flush();
    return status;
}
