#pragma once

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
