#pragma once

#include <sys/stat.h>

#include "sink.hpp"

// Writes to a file descriptor: standard output and standard error.
class fd_sink final : public sink {
public:
    fd_sink(int fd, char* buf, size_t cap) : sink(buf, cap), fd_(fd) {}
    ~fd_sink() override { flush(); }

protected:
    bool drain(const char* p, size_t n) override;

private:
    int fd_;
};

// Prepares fd, whose status is st, for writing and returns the block size to
// write it in, at most `largest`: where fd is a pipe it is enlarged, and
// written a quarter of it at a time.
size_t output_block_size(int fd, const struct stat& st, size_t largest);
