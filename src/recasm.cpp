// recasm: assembles a listing in recdump's output format into a record stream.
//   recasm LISTING OUTPUT     ('-' for standard input or standard output)
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>

#include "fd_sink.hpp"
#include "listing.hpp"
#include "load_input.hpp"
#include "write_output.hpp"

namespace {

void fail(const std::string& what) { std::fprintf(stderr, "recasm: %s\n", what.c_str()); }

bool read_all(int fd, std::string& text) {
    char chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(chunk, static_cast<size_t>(n));
    }
}

// Assembles a checked listing straight into fd, through the descriptor sink
// recdump writes with (one loop for short writes and interruptions): the
// stream, padding and all, is never held in memory. False with errno set
// when a write fails.
bool write_stream(int fd, std::string_view listing) {
    static char block[64 << 10];
    fd_sink out(fd, block, sizeof block);
    listing_error unused;
    write_listing(listing, out, unused);
    return out.flush();
}

int run(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr,
                     "Usage: recasm LISTING OUTPUT\n"
                     "Assembles a listing in recdump's output format into a record stream; "
                     "'-' is standard input or output.\n");
        return 1;
    }
    const std::string listing_path = argv[1];
    const std::string output_path = argv[2];

    std::string text;
    if (listing_path == "-") {
        if (!read_all(0, text)) {
            fail(std::string("cannot read standard input: ") + std::strerror(errno));
            return 1;
        }
    } else {
        const int fd = open_input(listing_path.c_str());
        if (fd < 0 || !read_all(fd, text)) {
            fail("cannot read '" + listing_path + "': " + std::strerror(errno));
            return 1;
        }
        ::close(fd);
    }

    // Every line is checked before anything is written, so that a bad
    // listing writes nothing, to a file or to standard output.
    listing_error error;
    if (!check_listing(text, error)) {
        // The compilers' convention, so that editors jump to the line.
        std::fprintf(stderr, "%s:%zu: %s\n", listing_path == "-" ? "<stdin>" : listing_path.c_str(), error.line,
                     error.message.c_str());
        return 1;
    }

    if (output_path == "-") {
        if (!write_stream(1, text)) {
            fail(std::string("cannot write standard output: ") + std::strerror(errno));
            return 1;
        }
        return 0;
    }
    return write_output(output_path, [&text](int fd) { return write_stream(fd, text); }) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A listing larger than memory, or memory taken away, is a failure like
    // any other: one line and status 1, never an abort.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("recasm: out of memory\n", stderr);
        return 1;
    }
}
