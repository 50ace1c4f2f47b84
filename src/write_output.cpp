#include "write_output.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "start_signals.hpp"

namespace {

bool fail(const std::string& what, const std::string& path, int error) {
    std::fprintf(stderr, "recasm: %s '%s': %s\n", what.c_str(), path.c_str(), std::strerror(error));
    return false;
}

// The directory part of a path, its slash included; empty where there is none.
std::string directory_of(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

// The last part of a path: what its directory holds it by. A path that ends
// in a slash names its directory itself.
std::string base_of(const std::string& path) {
    const std::string base = path.substr(path.rfind('/') + 1);
    return base.empty() ? "." : base;
}

// A descriptor of this process, closed when it goes out of scope.
struct descriptor {
    int fd = -1;
    descriptor() = default;
    explicit descriptor(int d) : fd(d) {}
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The name under /proc through which `fd` opens what it refers to, the very
// inode, whatever has become of the name it was opened by.
std::string proc_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The descriptor of this process that `name` stands for, or -1: /dev/stdin,
// /dev/stdout, /dev/stderr, and N in any directory that is this process's
// table of descriptors (/dev/fd, /proc/self/fd, /proc/PID/fd,
// /proc/thread-self/fd, however reached).
int descriptor_named(const std::string& name) {
    static const char* const standard[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
    for (int fd = 0; fd < 3; ++fd)
        if (name == standard[fd]) return fd;
    const size_t cut = name.rfind('/');
    const std::string number = name.substr(cut + 1);
    // The kernel names a descriptor without leading zeros: /dev/fd/01 is no name of 1.
    if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos ||
        (number.size() > 1 && number.front() == '0'))
        return -1;
    const auto fd = static_cast<int>(std::strtol(number.c_str(), nullptr, 10));  // at most 9 digits
    const std::string dir = cut == std::string::npos ? "." : cut == 0 ? "/" : name.substr(0, cut);
    if (dir == "/dev/fd" || dir == "/proc/self/fd" || dir == "/proc/thread-self/fd") return fd;
    char real[PATH_MAX];
    if (::realpath(dir.c_str(), real) == nullptr) return -1;
    const std::string pid = "/proc/" + std::to_string(::getpid());
    const std::string r = real;
    if (r == pid + "/fd" || r == pid + "/task/" + std::to_string(::gettid()) + "/fd") return fd;
    return -1;
}

// Writes through a descriptor that the process was handed: whatever it is,
// it gets the stream where its offset stands, and appends if it was opened
// to append. It stays open; it is the caller's.
bool write_descriptor(int fd, const std::string& named, const std::function<bool(int)>& write) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return fail("cannot write", named, errno);
    // Checked here, so that an empty stream fails as a write would.
    if ((flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_RDONLY) return fail("cannot write", named, EBADF);
    return write(fd) || fail("cannot write", named, errno);
}

// The temporary file of a replacement, for the signal handler: it holds
// nothing that a handler cannot read (its name in a static buffer, the
// descriptor of the directory that holds it, and whether it is there to
// remove), and changes only while the signals that end the process are
// blocked. The directory is the one that was opened, whatever has become of
// its name since.
char temporary_name[NAME_MAX + 1];
volatile sig_atomic_t temporary_dir = -1;
volatile sig_atomic_t temporary_made = 0;

extern "C" void remove_temporary_and_die(int sig) {
    if (temporary_made != 0) ::unlinkat(temporary_dir, temporary_name, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    // Still blocked while the handler runs: delivered, now with its default
    // action, as the handler returns.
    ::raise(sig);
}

// The signals that end the process, blocked for as long as it lives.
class blocked_signals {
public:
    blocked_signals() {
        sigset_t set;
        sigemptyset(&set);
        for (const int sig : ending_signals()) sigaddset(&set, sig);
        ::sigprocmask(SIG_BLOCK, &set, &old_);
    }
    blocked_signals(const blocked_signals&) = delete;
    blocked_signals& operator=(const blocked_signals&) = delete;
    ~blocked_signals() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

private:
    sigset_t old_;
};

// A signal that ends the process while a temporary file exists removes it
// first. A signal that is ignored stays ignored.
void remove_temporary_on_signals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction sa {};
    sa.sa_handler = remove_temporary_and_die;
    sigemptyset(&sa.sa_mask);
    for (const int sig : ending_signals()) sigaddset(&sa.sa_mask, sig);
    for (const int sig : ending_signals()) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::sigaction(sig, &sa, nullptr);
    }
}

// The temporary file beside the output: removed unless it was renamed into
// place, however the function that made it is left.
struct temporary_file {
    bool kept = false;
    temporary_file() = default;
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;
    ~temporary_file() {
        const blocked_signals blocked;
        if (temporary_made != 0 && !kept) ::unlinkat(temporary_dir, temporary_name, 0);
        temporary_made = 0;
    }
};

// Gives the file on `fd` the owner and group of `old` where the process may
// set them (root may; an owner may set a group it is in), then its mode:
// changing the owner clears the set-ID bits, so the mode comes second. A
// set-user-ID bit goes with an owner that could not be kept, and a
// set-group-ID bit with a group, as `sed -i` and `cp -p` do: a program is
// never made to run as someone it did not run as. In a user namespace an
// owner with no mapping there shows as the overflow id, which cannot be set
// (EINVAL): that too is an owner that cannot be kept.
bool cannot_keep(int error) { return error == EPERM || error == EINVAL; }

bool keep_owner_and_mode(int fd, const struct stat* old, mode_t mode) {
    if (old != nullptr && ::fchown(fd, old->st_uid, old->st_gid) != 0) {
        if (!cannot_keep(errno)) return false;
        // Each on its own, so that the one that can be kept is.
        if (::fchown(fd, old->st_uid, static_cast<gid_t>(-1)) != 0 && !cannot_keep(errno)) return false;
        if (::fchown(fd, static_cast<uid_t>(-1), old->st_gid) != 0 && !cannot_keep(errno)) return false;
        struct stat now;
        if (::fstat(fd, &now) != 0) return false;
        if (now.st_uid != old->st_uid) mode &= ~static_cast<mode_t>(S_ISUID);
        if (now.st_gid != old->st_gid) mode &= ~static_cast<mode_t>(S_ISGID);
    }
    return ::fchmod(fd, mode) == 0;
}

// Six letters of a temporary name, from the kernel's random numbers or,
// where there are none to be had, from the clock and the process: O_EXCL,
// not the letters, is what keeps the name from being taken over.
std::string random_letters() {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static uint64_t counter = 0;
    uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        bits = static_cast<uint64_t>(now.tv_nsec) ^ static_cast<uint64_t>(now.tv_sec) << 30 ^
               static_cast<uint64_t>(::getpid()) << 40;
    }
    // splitmix64, so that a counter of the attempts changes every letter.
    bits += ++counter * 0x9e3779b97f4a7c15u;
    bits = (bits ^ bits >> 30) * 0xbf58476d1ce4e5b9u;
    bits = (bits ^ bits >> 27) * 0x94d049bb133111ebu;
    bits ^= bits >> 31;
    std::string s;
    for (int i = 0; i < 6; ++i, bits /= sizeof letters - 1) s += letters[bits % (sizeof letters - 1)];
    return s;
}

// Makes ".NAME.recasm-XXXXXX" in `dir`, beside NAME, and returns its
// descriptor. O_EXCL opens nothing that is there already, a link above all.
// NAME is cut short where the whole would pass NAME_MAX.
int make_temporary(int dir, const std::string& base) {
    const std::string tag = ".recasm-";
    // Appended in place: GCC 12 takes "." + a substring for an overlapping
    // copy (-Wrestrict) at -O3.
    std::string stem(1, '.');
    stem.append(base, 0, NAME_MAX - 1 - tag.size() - 6).append(tag);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = stem + random_letters();
        const blocked_signals blocked;
        std::memcpy(temporary_name, name.c_str(), name.size() + 1);
        const int fd = ::openat(dir, temporary_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                                S_IRUSR | S_IWUSR);
        if (fd >= 0) {
            temporary_dir = dir;
            temporary_made = 1;
            return fd;
        }
        if (errno != EEXIST && errno != EINTR) return -1;
    }
    errno = EEXIST;
    return -1;
}

// Moves the temporary file to `base` in `dir`, and says why not if it
// cannot. A new name must still be free, so that what appeared there
// meanwhile is not replaced. Where the file system cannot rename so (NFS) or
// the kernel has no renameat2, the temporary file is linked to the name,
// which fails as well if the name is taken, and its own name removed; only
// where there are no hard links either does a plain rename take its place.
bool move_into_place(int dir, const std::string& base, bool replacing, const std::string& named) {
    if (!replacing) {
        if (::renameat2(dir, temporary_name, dir, base.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno != EINVAL && errno != ENOSYS) return fail("cannot replace", named, errno);
        if (::linkat(dir, temporary_name, dir, base.c_str(), 0) == 0) {
            if (::unlinkat(dir, temporary_name, 0) == 0) return true;
            const int error = errno;
            // The file is OUTPUT now: neither a signal nor the way out removes it.
            temporary_made = 0;
            std::fprintf(stderr, "recasm: wrote '%s', but its temporary name '%s' stays beside it: %s\n", named.c_str(),
                         temporary_name, std::strerror(error));
            return false;
        }
        // EPERM, EOPNOTSUPP: no hard links; ENOSYS: the same, from FUSE on older kernels.
        if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return fail("cannot replace", named, errno);
    }
    return ::renameat(dir, temporary_name, dir, base.c_str()) == 0 || fail("cannot replace", named, errno);
}

// Writes `base` in the directory open on `dir`, a regular file (`old`) or a
// name that does not exist yet (`old` null), through a temporary file in
// that directory and a rename, with `mode`. Every step is relative to `dir`,
// so that all of them happen in the one directory, the one OUTPUT was found
// in, whatever becomes of its name. `named` is the name as the user gave it,
// for messages.
bool replace_file(int dir, const std::string& base, const struct stat* old, mode_t mode, const std::string& named,
                  const std::function<bool(int)>& write) {
    remove_temporary_on_signals();
    temporary_file tmp;
    const int fd = make_temporary(dir, base);
    if (fd < 0) return fail("cannot write", named, errno);
    const bool ok = write(fd) && keep_owner_and_mode(fd, old, mode) && ::fsync(fd) == 0;
    const int saved = errno;
    if (::close(fd) != 0 || !ok) return fail("cannot write", named, ok ? errno : saved);
    // A signal now finds either the temporary file or OUTPUT replaced.
    const blocked_signals blocked;
    if (!move_into_place(dir, base, old != nullptr, named)) return false;
    temporary_made = 0;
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

// Opens for writing the device or FIFO that `at` refers to, through /proc,
// so that it is the very inode that was looked at. Where /proc is not
// mounted it is opened by name in its directory, and must then turn out to
// be that inode.
int open_for_writing(int at, const struct stat& st, int dir, const std::string& base) {
    int fd;
    do fd = ::open(proc_name(at).c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != ENOENT) return fd;
    do fd = ::openat(dir, base.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    while (fd < 0 && errno == EINTR);
    struct stat now;
    if (fd < 0 || (::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)) return fd;
    ::close(fd);
    errno = ESTALE;
    return -1;
}

// Writes a device, a FIFO or a socket where it is: nothing of it changes but
// what flows through it.
bool write_in_place(int at, const struct stat& st, int dir, const std::string& target, const std::string& named,
                    const std::function<bool(int)>& write) {
    int fd;
    if (S_ISSOCK(st.st_mode)) {
        fd = connect_socket(proc_name(at));
        if (fd < 0 && errno == ENOENT) fd = connect_socket(target);
    } else {
        fd = open_for_writing(at, st, dir, base_of(target));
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

bool write_output(const std::string& named, const std::function<bool(int fd)>& write) {
    // Each name along a chain of links is opened, without following it, in
    // its directory, opened once; what it is comes from that descriptor, and
    // what is done to it is done in that directory: nothing looks at a name
    // apart from using it.
    std::string target = named;
    for (int hops = 0;; ++hops) {
        if (const int fd = descriptor_named(target); fd >= 0) return write_descriptor(fd, named, write);
        const std::string dir_name = directory_of(target);
        const std::string base = base_of(target);
        descriptor dir;
        do dir.fd = ::open(dir_name.empty() ? "." : dir_name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        while (dir.fd < 0 && errno == EINTR);
        if (dir.fd < 0) return fail("cannot write", named, errno);
        descriptor at;
        do at.fd = ::openat(dir.fd, base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        while (at.fd < 0 && errno == EINTR);
        if (at.fd < 0) {
            if (errno != ENOENT) return fail("cannot write", named, errno);
            // A new file gets what open(2) would give it.
            const mode_t mask = ::umask(0);
            ::umask(mask);
            return replace_file(dir.fd, base, nullptr, 0666 & ~mask, named, write);
        }
        struct stat st;
        if (::fstat(at.fd, &st) != 0) return fail("cannot write", named, errno);
        if (S_ISREG(st.st_mode)) return replace_file(dir.fd, base, &st, st.st_mode & 07777, named, write);
        if (S_ISDIR(st.st_mode)) return fail("cannot write", named, EISDIR);
        if (!S_ISLNK(st.st_mode)) return write_in_place(at.fd, st, dir.fd, target, named, write);
        // A link, also one that dangles, is followed to the name it holds, so
        // that its target is written and the link stays.
        if (hops == 40) return fail("cannot write", named, ELOOP);  // the kernel's own limit
        char link[PATH_MAX];
        const ssize_t n = ::readlinkat(at.fd, "", link, sizeof link);
        if (n < 0) return fail("cannot write", named, errno);
        if (static_cast<size_t>(n) == sizeof link) return fail("cannot write", named, ENAMETOOLONG);
        const std::string next(link, static_cast<size_t>(n));
        target = next.front() == '/' ? next : dir_name + next;
    }
}
