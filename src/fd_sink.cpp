#include "fd_sink.hpp"

#include <cerrno>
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
