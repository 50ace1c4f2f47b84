// Writes a benchmark workload to standard output: make_workload KIND COUNT [SEED]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "workload.hpp"

int main(int argc, char** argv) {
    workload_kind kind;
    if (argc < 3 || argc > 4 || !parse_workload_kind(argv[1], &kind)) {
        std::fprintf(stderr, "usage: make_workload integer|char|string|text|mixed|random COUNT [SEED]\n");
        return 2;
    }
    const uint64_t count = std::strtoull(argv[2], nullptr, 10);
    const uint64_t seed = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 1;
    const std::string bytes = make_workload(kind, count, seed);
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
        std::perror("make_workload");
        return 1;
    }
    return 0;
}
