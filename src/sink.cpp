#include "sink.hpp"

bool sink::flush() {
    if (used_ != 0 && !failed_ && !drain(buf_, used_)) failed_ = true;
    used_ = 0;
    return !failed_;
}

void sink::append_long(const char* p, size_t n) {
    // Top the buffer up and drain it; what is left over either fits or,
    // being larger than the whole buffer, goes out in one piece.
    const size_t room = cap_ - used_;
    std::memcpy(buf_ + used_, p, room);
    used_ = cap_;
    flush();
    p += room;
    n -= room;
    if (n < cap_) {
        std::memcpy(buf_, p, n);
        used_ = n;
    } else if (!failed_ && !drain(p, n)) {
        failed_ = true;
    }
}

void sink::append_decimal(uint64_t v) {
    char digits[20];
    char* end = digits + sizeof digits;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    append(p, static_cast<size_t>(end - p));
}
