// An LD_PRELOAD library that makes one call of the C library fail, for the
// fault-injection suite. Every call of malloc, realloc, open, fstat, read,
// write and fcntl is counted from 1; the one numbered FAULT_AT fails the way
// FAULT_KIND says, if that way can happen there (so do openat, getrandom,
// fchown, fchmod, fsync, close, renameat, renameat2, linkat and unlinkat):
//   ENOMEM EIO ENOSPC EPIPE EACCES EMFILE EBUSY EPERM ...  the call fails with that errno
//   short   a read or write moves half of what was asked for
//   eintr   the call fails with EINTR, as if a signal had come
//   stop    the process stops (SIGSTOP) before the call, which then goes
//           through: the suite does something meanwhile, and continues it
// Each counted call is appended to the file FAULT_TRACE, one line
// "N function fd ways [kind]": the descriptor (-1 where there is none), the
// ways it can be made to fail, comma-separated, and the way it failed, if it
// did. It is written with write(2) straight to the kernel, so that the record
// survives whatever the program does next.
// FAULT_LACKING, a comma-separated list, plays a file system or a kernel
// without some calls, which then always fail, uncounted and untraced:
//   renameat2  EINVAL, as NFS gives for a rename that must not replace
//   linkat     EPERM, as a file system without hard links gives
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {

long fault_at = -1;
char kind[16];
int trace_fd = -1;
long calls = 0;
bool ready = false;

using open_fn = int (*)(const char*, int, ...);
using fstat_fn = int (*)(int, struct stat*);
using read_fn = ssize_t (*)(int, void*, size_t);
using write_fn = ssize_t (*)(int, const void*, size_t);
using fcntl_fn = int (*)(int, int, ...);
using openat_fn = int (*)(int, const char*, int, ...);
using getrandom_fn = ssize_t (*)(void*, size_t, unsigned);
using fchmod_fn = int (*)(int, mode_t);
using fd_fn = int (*)(int);
using renameat_fn = int (*)(int, const char*, int, const char*);
using renameat2_fn = int (*)(int, const char*, int, const char*, unsigned);
using fchown_fn = int (*)(int, uid_t, gid_t);
using linkat_fn = int (*)(int, const char*, int, const char*, int);
using unlinkat_fn = int (*)(int, const char*, int);
open_fn real_open;
fstat_fn real_fstat;
read_fn real_read;
write_fn real_write;
fcntl_fn real_fcntl;
openat_fn real_openat;
getrandom_fn real_getrandom;
fchmod_fn real_fchmod;
fd_fn real_fsync;
fd_fn real_close;
renameat_fn real_renameat;
renameat2_fn real_renameat2;
fchown_fn real_fchown;
linkat_fn real_linkat;
unlinkat_fn real_unlinkat;
bool lacks_renameat2 = false;
bool lacks_linkat = false;

__attribute__((constructor)) void start() {
    real_open = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open"));
    real_fstat = reinterpret_cast<fstat_fn>(dlsym(RTLD_NEXT, "fstat"));
    real_read = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
    real_write = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
    real_fcntl = reinterpret_cast<fcntl_fn>(dlsym(RTLD_NEXT, "fcntl"));
    real_openat = reinterpret_cast<openat_fn>(dlsym(RTLD_NEXT, "openat"));
    real_getrandom = reinterpret_cast<getrandom_fn>(dlsym(RTLD_NEXT, "getrandom"));
    real_fchmod = reinterpret_cast<fchmod_fn>(dlsym(RTLD_NEXT, "fchmod"));
    real_fsync = reinterpret_cast<fd_fn>(dlsym(RTLD_NEXT, "fsync"));
    real_close = reinterpret_cast<fd_fn>(dlsym(RTLD_NEXT, "close"));
    real_renameat = reinterpret_cast<renameat_fn>(dlsym(RTLD_NEXT, "renameat"));
    real_renameat2 = reinterpret_cast<renameat2_fn>(dlsym(RTLD_NEXT, "renameat2"));
    real_fchown = reinterpret_cast<fchown_fn>(dlsym(RTLD_NEXT, "fchown"));
    real_linkat = reinterpret_cast<linkat_fn>(dlsym(RTLD_NEXT, "linkat"));
    real_unlinkat = reinterpret_cast<unlinkat_fn>(dlsym(RTLD_NEXT, "unlinkat"));
    if (const char* at = std::getenv("FAULT_AT")) fault_at = std::strtol(at, nullptr, 10);
    if (const char* k = std::getenv("FAULT_KIND")) std::snprintf(kind, sizeof kind, "%s", k);
    if (const char* lacking = std::getenv("FAULT_LACKING")) {
        char list[64];
        std::snprintf(list, sizeof list, ",%s,", lacking);
        lacks_renameat2 = std::strstr(list, ",renameat2,") != nullptr;
        lacks_linkat = std::strstr(list, ",linkat,") != nullptr;
    }
    if (const char* path = std::getenv("FAULT_TRACE"))
        trace_fd =
            static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    ready = true;
}

// A way a call can fail: its name in FAULT_KIND, and the errno it sets, or
// -1 for a short transfer.
struct way {
    const char* name;
    int error;
};
constexpr int short_transfer = -1;

// The errno this call fails with, 0 to let it through, -1 for a short
// transfer. `ways`, ended by a null name, are those of the calling function;
// the trace lists them, so that the suite learns them from here.
int decide(const char* function, int fd, const way* ways) {
    if (!ready) return 0;
    const long n = ++calls;
    if (n == fault_at && std::strcmp(kind, "stop") == 0) syscall(SYS_kill, syscall(SYS_getpid), SIGSTOP);
    int inject = 0;
    char names[96] = "";
    for (const way* w = ways; w->name != nullptr; ++w) {
        if (n == fault_at && std::strcmp(w->name, kind) == 0) inject = w->error;
        std::snprintf(names + std::strlen(names), sizeof names - std::strlen(names), "%s%s", w == ways ? "" : ",",
                      w->name);
    }
    if (trace_fd >= 0) {
        char line[192];
        const int len =
            std::snprintf(line, sizeof line, "%ld %s %d %s %s\n", n, function, fd, names, inject != 0 ? kind : "");
        if (len > 0) syscall(SYS_write, trace_fd, line, static_cast<size_t>(len));
    }
    return inject;
}

// Whether this call is to fail; if so, errno is set to its error.
bool failed(const char* function, int fd, const way* ways) {
    const int e = decide(function, fd, ways);
    if (e > 0) errno = e;
    return e > 0;
}

const way allocation[] = {{"ENOMEM", ENOMEM}, {nullptr, 0}};
const way opening[] = {{"EACCES", EACCES}, {"EMFILE", EMFILE}, {"ENOMEM", ENOMEM}, {"eintr", EINTR}, {nullptr, 0}};
const way status[] = {{"EIO", EIO}, {"ENOMEM", ENOMEM}, {nullptr, 0}};
const way reading[] = {{"EIO", EIO}, {"short", short_transfer}, {"eintr", EINTR}, {nullptr, 0}};
const way writing[] = {{"EIO", EIO},     {"ENOSPC", ENOSPC}, {"EPIPE", EPIPE}, {"short", short_transfer},
                       {"eintr", EINTR}, {nullptr, 0}};
const way control[] = {{"EBUSY", EBUSY}, {"EPERM", EPERM}, {nullptr, 0}};
// An openat that creates can also find the name taken, or run out of room.
const way making[] = {{"EACCES", EACCES}, {"EMFILE", EMFILE}, {"ENOSPC", ENOSPC},
                      {"EEXIST", EEXIST}, {"eintr", EINTR},   {nullptr, 0}};
// ENOSYS: a kernel without it; EAGAIN: its pool not ready yet.
const way randomness[] = {{"ENOSYS", ENOSYS}, {"EAGAIN", EAGAIN}, {"eintr", EINTR}, {nullptr, 0}};
const way permissions[] = {{"EPERM", EPERM}, {"EIO", EIO}, {nullptr, 0}};
// EPERM: an owner the process may not give; EINVAL: one that has no mapping
// in its user namespace.
const way ownership[] = {{"EPERM", EPERM}, {"EINVAL", EINVAL}, {"EIO", EIO}, {nullptr, 0}};
// EINVAL: a file system that cannot rename without replacing; ENOSYS: a
// kernel without renameat2.
const way renaming_new[] = {{"EACCES", EACCES}, {"EEXIST", EEXIST}, {"EINVAL", EINVAL},
                            {"ENOSYS", ENOSYS}, {"ENOSPC", ENOSPC}, {nullptr, 0}};
const way syncing[] = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {nullptr, 0}};
// A close that fails still releases the descriptor on Linux, as here.
const way closing[] = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {nullptr, 0}};
const way renaming[] = {{"EACCES", EACCES}, {"EBUSY", EBUSY}, {"EXDEV", EXDEV}, {"ENOSPC", ENOSPC}, {nullptr, 0}};
// EEXIST: the name taken meanwhile; EPERM, EOPNOTSUPP, ENOSYS (FUSE on
// older kernels): a file system without hard links.
const way linking[] = {{"EEXIST", EEXIST}, {"EPERM", EPERM},   {"EOPNOTSUPP", EOPNOTSUPP},
                       {"ENOSYS", ENOSYS}, {"ENOSPC", ENOSPC}, {"EIO", EIO},
                       {nullptr, 0}};
const way unlinking[] = {{"EIO", EIO}, {"EROFS", EROFS}, {nullptr, 0}};

}  // namespace

extern "C" {

void* malloc(size_t n) {  // NOLINT(readability-inconsistent-declaration-parameter-name): the C library names them with
                          // reserved identifiers
    if (failed("malloc", -1, allocation)) return nullptr;
    return __libc_malloc(n);
}

void* realloc(void* p, size_t n) {  // NOLINT(readability-inconsistent-declaration-parameter-name): the C library names
                                    // them with reserved identifiers
    if (failed("realloc", -1, allocation)) return nullptr;
    return __libc_realloc(p, n);
}

int open(const char* path, int flags, ...) {  // NOLINT(readability-inconsistent-declaration-parameter-name): the C
                                              // library names them with reserved identifiers
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (failed("open", -1, opening)) return -1;
    return real_open(path, flags, mode);
}

int fstat(int fd, struct stat* st) {  // NOLINT(readability-inconsistent-declaration-parameter-name): the C library
                                      // names them with reserved identifiers
    if (failed("fstat", fd, status)) return -1;
    return real_fstat(fd, st);
}

ssize_t read(int fd, void* p, size_t n) {  // NOLINT(readability-inconsistent-declaration-parameter-name): the C library
                                           // names them with reserved identifiers
    const int e = decide("read", fd, reading);
    if (e > 0) {
        errno = e;
        return -1;
    }
    return real_read(fd, p, e < 0 && n > 1 ? n / 2 : n);
}

ssize_t write(int fd, const void* p, size_t n) {  // NOLINT(readability-inconsistent-declaration-parameter-name): the C
                                                  // library names them with reserved identifiers
    const int e = decide("write", fd, writing);
    if (e > 0) {
        errno = e;
        return -1;
    }
    return real_write(fd, p, e < 0 && n > 1 ? n / 2 : n);
}

int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    const long arg = va_arg(ap, long);
    va_end(ap);
    if (failed("fcntl", fd, control)) return -1;
    return real_fcntl(fd, cmd, arg);
}

// The C library names the parameters with reserved identifiers.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
int openat(int dir, const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (failed("openat", dir, (flags & O_CREAT) != 0 ? making : opening)) return -1;
    return real_openat(dir, path, flags, mode);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
ssize_t getrandom(void* p, size_t n, unsigned flags) {
    if (failed("getrandom", -1, randomness)) return -1;
    return real_getrandom(p, n, flags);
}

int fchmod(int fd, mode_t mode) {
    if (failed("fchmod", fd, permissions)) return -1;
    return real_fchmod(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group) {
    if (failed("fchown", fd, ownership)) return -1;
    return real_fchown(fd, owner, group);
}

int fsync(int fd) {
    if (failed("fsync", fd, syncing)) return -1;
    return real_fsync(fd);
}

int close(int fd) {
    const int e = decide("close", fd, closing);
    const int r = real_close(fd);
    if (e > 0) {
        errno = e;
        return -1;
    }
    return r;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    if (failed("renameat", from_dir, renaming)) return -1;
    return real_renameat(from_dir, from, to_dir, to);
}

// The C library names the parameters with reserved identifiers.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    if (lacks_renameat2) {
        errno = EINVAL;
        return -1;
    }
    if (failed("renameat2", from_dir, renaming_new)) return -1;
    return real_renameat2(from_dir, from, to_dir, to, flags);
}

// The C library names the parameters with reserved identifiers.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    if (lacks_linkat) {
        errno = EPERM;
        return -1;
    }
    if (failed("linkat", from_dir, linking)) return -1;
    return real_linkat(from_dir, from, to_dir, to, flags);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
int unlinkat(int dir, const char* path, int flags) {
    if (failed("unlinkat", dir, unlinking)) return -1;
    return real_unlinkat(dir, path, flags);
}

}  // extern "C"
