// Runs the fuzz entry point over the files named as arguments, for compilers
// that have no fuzzing engine, and for the replay of kept cases in every
// build. Each case is named on standard error before it runs, as libFuzzer's
// "Running: FILE", so that when one aborts or hangs it is the last named.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "read_case.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    std::vector<uint8_t> bytes;
    for (int i = 1; i < argc; ++i) {
        std::fprintf(stderr, "Running: %s\n", argv[i]);
        std::fflush(stderr);
        const read_result read = read_case(argv[i], bytes);
        if (read.outcome != read_result::whole) {
            std::fprintf(stderr, "cannot %s %s: %s\n", read.outcome == read_result::cannot_open ? "open" : "read",
                         argv[i], std::strerror(read.error));
            return 1;
        }
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        std::fprintf(stderr, "%s: %zu bytes, ok\n", argv[i], bytes.size());
    }
    return 0;
}
