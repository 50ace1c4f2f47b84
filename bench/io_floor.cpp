// recdump's input and output without the decoding: INPUT is loaded as recdump
// loads it, then the bytes of EXPECTED go to standard output in the blocks
// recdump writes. What recdump would take with a decoder that cost nothing.
//   io_floor INPUT EXPECTED
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "fd_sink.hpp"
#include "load_input.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s INPUT EXPECTED\n", argv[0]);
        return 2;
    }
    static char err_block[512];
    fd_sink err(2, err_block, sizeof err_block);
    const int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        std::perror(argv[1]);
        return 1;
    }
    unsigned char* buffer = nullptr;
    uint32_t sz = 0;
    if (load_input(in, argv[1], err, &buffer, &sz) != loaded) return 1;

    // The expected dump is mapped, not read: its bytes stand for lines that a
    // decoder builds in registers, and copying them in is the sink's work.
    const int expected = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (expected < 0 || ::fstat(expected, &st) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    const auto size = static_cast<size_t>(st.st_size);
    const char* text = nullptr;
    if (size != 0) {
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, expected, 0);
        if (map == MAP_FAILED) {
            std::perror(argv[2]);
            return 1;
        }
        text = static_cast<const char*>(map);
    }

    static char out_block[256 << 10];
    struct stat out_st;
    const size_t block = ::fstat(1, &out_st) == 0 ? output_block_size(1, out_st, sizeof out_block) : sizeof out_block;
    fd_sink out(1, out_block, block);
    // A line's worth at a time, so that the buffer drains where recdump's does.
    for (size_t at = 0; at < size; at += 64) out.append(text + at, size - at < 64 ? size - at : 64);
    const bool written = out.flush();
    std::free(buffer);
    return written ? 0 : 1;
}
