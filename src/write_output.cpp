#include "write_output.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

bool fail(const std::string& what, const std::string& path, int error) {
    std::fprintf(stderr, "recasm: %s '%s': %s\n", what.c_str(), path.c_str(), std::strerror(error));
    return false;
}

// The directory part of a path, its slash included; empty where there is none.
std::string directory_of(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

// Follows `path` through symbolic links to the name a write lands on, as
// open(2) would, but stops at a link that dangles, so that its target can be
// made. `exists` tells whether that name exists, `st` what it is.
bool follow_links(std::string& path, struct stat& st, bool& exists) {
    for (int hops = 0;; ++hops) {
        if (::lstat(path.c_str(), &st) != 0) {
            exists = false;
            return errno == ENOENT;
        }
        exists = true;
        if (!S_ISLNK(st.st_mode)) return true;
        if (hops == 40) {  // the kernel's own limit
            errno = ELOOP;
            return false;
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        if (n < 0) return false;
        if (static_cast<size_t>(n) == sizeof target) {
            errno = ENAMETOOLONG;
            return false;
        }
        const std::string next(target, static_cast<size_t>(n));
        path = next.front() == '/' ? next : directory_of(path).append(next);
    }
}

// The temporary file beside the output: removed unless it was renamed into
// place, however the function that made it is left.
struct temporary_file {
    std::string path;
    bool kept = false;
    temporary_file() = default;
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;
    ~temporary_file() {
        if (!path.empty() && !kept) ::unlink(path.c_str());
    }
};

// Writes `target`, a regular file or a name that does not exist yet, through
// a temporary file in its directory and a rename, with `mode`. `named` is the
// name as the user gave it, for messages.
bool replace_file(const std::string& target, mode_t mode, const std::string& named,
                  const std::function<bool(int)>& write) {
    // ".name.recasm-XXXXXX" in the same directory, so that the rename stays
    // on one file system. mkstemp fills the name in where it stands, so that
    // no allocation, which may throw, comes between making the file and
    // owning it.
    const size_t cut = target.rfind('/') + 1;  // 0 where there is no slash
    temporary_file tmp;
    tmp.path = target.substr(0, cut) + "." + target.substr(cut) + ".recasm-XXXXXX";
    const int fd = ::mkstemp(tmp.path.data());
    if (fd < 0) {
        tmp.path.clear();
        return fail("cannot write", named, errno);
    }
    const bool ok = write(fd) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    const int saved = errno;
    if (::close(fd) != 0 || !ok) return fail("cannot write", named, ok ? errno : saved);
    if (::rename(tmp.path.c_str(), target.c_str()) != 0) return fail("cannot replace", named, errno);
    tmp.kept = true;  // cppcheck-suppress unreadVariable ; read by its destructor
    return true;
}

// A socket takes no open(2): it is connected to, as a stream.
int connect_socket(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int r;
    do r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Writes a device, a FIFO or a socket where it is: nothing of it changes but
// what flows through it.
bool write_in_place(const std::string& target, bool socket, const std::string& named,
                    const std::function<bool(int)>& write) {
    int fd;
    if (socket) {
        fd = connect_socket(target);
    } else {
        do fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) return fail("cannot open", named, errno);
    const bool ok = write(fd);
    const int saved = errno;
    // Linux releases the descriptor even when close is interrupted.
    const bool closed = ::close(fd) == 0 || errno == EINTR;
    if (!ok) return fail("cannot write", named, saved);
    return closed || fail("cannot write", named, errno);
}

}  // namespace

bool write_output(const std::string& path, const std::function<bool(int fd)>& write) {
    std::string target = path;
    struct stat st;
    bool exists;
    if (!follow_links(target, st, exists)) return fail("cannot write", path, errno);
    if (!exists) {
        // A new file gets what open(2) would give it.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return replace_file(target, 0666 & ~mask, path, write);
    }
    if (S_ISREG(st.st_mode)) return replace_file(target, st.st_mode & 07777, path, write);
    if (S_ISDIR(st.st_mode)) return fail("cannot write", path, EISDIR);
    return write_in_place(target, S_ISSOCK(st.st_mode), path, write);
}
