// The decoder bound to standard output and standard error: kept apart from
// the decoder itself, which fuzzers, tests and benchmarks drive through sinks.
#include <sys/stat.h>

#include "fd_sink.hpp"
#include "messages.hpp"
#include "records.hpp"

int dump_records(const unsigned char* buffer, uint32_t sz) {
    static char out_block[256 << 10];
    static char err_block[64 << 10];
    struct stat out_st, err_st;
    const bool out_known = ::fstat(1, &out_st) == 0;
    const size_t out_size = out_known ? output_block_size(1, out_st, sizeof out_block) : sizeof out_block;
    fd_sink out(1, out_block, out_size);
    fd_sink err(2, err_block, sizeof err_block);
    // Both streams on one file, pipe or terminal (`2>&1`): keep the order.
    // Where either cannot be told, keep it too: that costs drains, never order.
    const bool apart =
        out_known && ::fstat(2, &err_st) == 0 && (out_st.st_dev != err_st.st_dev || out_st.st_ino != err_st.st_ino);
    int status = decode_records(buffer, sz, out, err, apart ? streams::apart : streams::one_place);
    if (!out.flush()) {
        message_write_failed(err);
        status = 1;
    }
    err.flush();
    return status;
}
