// The input is loaded through a file descriptor rather than a buffered
// stream: one whole-file read gains nothing from a stream's buffer, and the
// stream's own seeks and status queries are system calls that every start-up
// pays for, thousands of times a second under a fuzzer.
#include "load_input.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "messages.hpp"

namespace {

constexpr uint64_t max_size = UINT32_MAX;

// Large inputs are read into a block that has never been touched; backing it
// with 2 MiB pages saves a page fault for every 4 KiB of input. Advice only:
// where the kernel has no transparent huge pages nothing changes.
void prefer_huge_pages(void* block, size_t size) {
    constexpr uintptr_t huge = uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<uintptr_t>(block) + huge - 1) & ~(huge - 1);
    const auto end = (reinterpret_cast<uintptr_t>(block) + size) & ~(huge - 1);
    if (block != nullptr && end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Reads up to n bytes, fewer only at the end of the input; -1 on an error.
// A single read returns at most about 2 GiB, so large blocks take several.
ssize_t read_fully(int fd, unsigned char* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Reads the rest of an input to its end into `block`, which holds `total`
// bytes of its `cap`, growing it by doubling up to the 32-bit limit; `first`,
// where not null, is a byte already read that comes next. Frees the block on
// failure.
int read_rest(int fd, const char* path, sink& err, unsigned char* block, size_t total, size_t cap,
              const unsigned char* first, unsigned char** buffer, uint32_t* sz) {
    for (;;) {
        if (total == cap) {
            if (cap == max_size) {
                // Full at the limit: one more byte means the input is too large.
                unsigned char extra;
                const ssize_t more = first != nullptr ? 1 : read_fully(fd, &extra, 1);
                std::free(block);
                if (more < 0) message_read_failed(err, path);
                if (more > 0) message_too_large(err, path);
                if (more != 0) return 1;
                break;
            }
            const size_t want = cap == 0 ? size_t{1} << 16 : (cap > max_size / 2 ? max_size : cap * 2);
            auto* grown = static_cast<unsigned char*>(std::realloc(block, want));
            if (grown == nullptr) {
                std::free(block);
                message_alloc_failed(err, static_cast<uint32_t>(want));
                return 1;
            }
            block = grown;
            cap = want;
        }
        if (first != nullptr) {
            block[total++] = *first;
            first = nullptr;
            continue;
        }
        const size_t room = cap - total;
        const ssize_t got = read_fully(fd, block + total, room);
        if (got < 0) {
            std::free(block);
            message_read_failed(err, path);
            return 1;
        }
        total += static_cast<size_t>(got);
        if (static_cast<size_t>(got) < room) break;  // the end of the input
    }
    *buffer = block;
    *sz = static_cast<uint32_t>(total);
    return loaded;
}

}  // namespace

int open_input(const char* path) {
    int fd;
    do fd = ::open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int load_input(int fd, const char* path, sink& err, unsigned char** buffer, uint32_t* sz) {
    struct stat st;
    // An input that cannot be measured (a pipe, a FIFO, a directory) is read
    // to its end.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return read_rest(fd, path, err, nullptr, 0, 0, nullptr, buffer, sz);
    // A regular file's size is where its end lies; the descriptor is still
    // at the start.
    if (static_cast<uint64_t>(st.st_size) > max_size) {
        message_too_large(err, path);
        return 1;
    }
    const auto size = static_cast<uint32_t>(st.st_size);
    auto* block = static_cast<unsigned char*>(std::malloc(size));
    if (block == nullptr && size != 0) {
        message_alloc_failed(err, size);
        return 1;
    }
    prefer_huge_pages(block, size);
    const ssize_t got = read_fully(fd, block, size);
    if (got < 0) {
        std::free(block);
        message_read_failed(err, path);
        return 1;
    }
    // A file that shrank since it was measured: only the bytes read count.
    if (static_cast<size_t>(got) == size) {
        // A file may hold more than its size says: procfs and sysfs report 0
        // or a page, and a file may grow. One more read, which at the end of
        // an ordinary file returns 0, tells; then the rest is read as from a
        // pipe.
        unsigned char extra;
        const ssize_t more = read_fully(fd, &extra, 1);
        if (more < 0) {
            std::free(block);
            message_read_failed(err, path);
            return 1;
        }
        if (more > 0) return read_rest(fd, path, err, block, size, size, &extra, buffer, sz);
    }
    *buffer = block;
    *sz = static_cast<uint32_t>(got);
    return loaded;
}
