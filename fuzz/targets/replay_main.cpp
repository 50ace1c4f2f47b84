// Runs the fuzz entry point over the files named as arguments, for compilers
// that have no fuzzing engine, and for the replay of kept cases in every
// build. Each case is named on standard error before it runs, as libFuzzer's
// "Running: FILE", so that when one aborts or hangs it is the last named.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::fprintf(stderr, "Running: %s\n", argv[i]);
        std::fflush(stderr);
        FILE* fp = std::fopen(argv[i], "rb");
        if (fp == nullptr) {
            std::fprintf(stderr, "cannot open %s: %s\n", argv[i], std::strerror(errno));
            return 1;
        }
        std::vector<uint8_t> bytes;
        uint8_t chunk[65536];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, fp)) != 0) bytes.insert(bytes.end(), chunk, chunk + n);
        // A directory opens, and then fails to read: it is no empty case.
        const bool unread = std::ferror(fp) != 0;
        const int error = errno;
        std::fclose(fp);
        if (unread) {
            std::fprintf(stderr, "cannot read %s: %s\n", argv[i], std::strerror(error));
            return 1;
        }
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        std::fprintf(stderr, "%s: %zu bytes, ok\n", argv[i], bytes.size());
    }
    return 0;
}
