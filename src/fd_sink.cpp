#include "fd_sink.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool fd_sink::drain(const char* p, size_t n) {
    while (n != 0) {
        const ssize_t w = ::write(fd_, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

size_t output_block_size(int fd, const struct stat& st, size_t largest) {
    // Blocks of a quarter of what the pipe holds, between 64 KiB and
    // `largest`: blocks as large as the pipe, or larger, were measured
    // slower, because each write then waits for the reader. A pipe that holds
    // 1 MiB instead of the default 64 KiB lets the writer run ahead of the
    // reader: measured a quarter faster into `| cat`; 4 MiB was slower again.
    // Advice only; where the kernel refuses, the pipe stays as it is.
    if (!S_ISFIFO(st.st_mode)) return largest;
    ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    const int pipe_size = ::fcntl(fd, F_GETPIPE_SZ);
    if (pipe_size <= 0) return largest;
    return std::clamp(static_cast<size_t>(pipe_size) / 4, std::min(size_t{64} << 10, largest), largest);
}
