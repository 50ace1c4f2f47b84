#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// A buffer and its drain. Callers build lines straight into the buffer; the
// one virtual call, `drain`, happens once per full buffer rather than per
// record, so the decoder pays for formatting and nothing else. The order of
// two streams that lead to one place is the record writer's to keep.
class sink {
public:
    // The largest `reserve` any caller makes; every buffer holds at least this.
    static constexpr size_t max_reserve = 72;

    sink(char* buf, size_t cap) : buf_(buf), cap_(cap) { assert(cap >= max_reserve); }
    virtual ~sink() = default;
    sink(const sink&) = delete;
    sink& operator=(const sink&) = delete;

    // Contiguous room for n <= max_reserve bytes; finish with `commit`.
    char* reserve(size_t n) {
        if (cap_ - used_ < n) flush();
        return buf_ + used_;
    }
    void commit(const char* end) { used_ = static_cast<size_t>(end - buf_); }
    // The end of the room that `reserve` handed out: a caller may fill the
    // buffer up to here before it commits.
    char* limit() const { return buf_ + cap_; }

    void append(const void* p, size_t n) {
        if (cap_ - used_ >= n) {
            std::memcpy(buf_ + used_, p, n);
            used_ += n;
        } else {
            append_long(static_cast<const char*>(p), n);
        }
    }
    void append(const char* s) { append(s, std::strlen(s)); }
    void append_decimal(uint64_t v);

    // Hands the buffered bytes to `drain`. False once any drain has failed;
    // after that the sink drops what it is given.
    bool flush();
    bool failed() const { return failed_; }

protected:
    virtual bool drain(const char* p, size_t n) = 0;

private:
    void append_long(const char* p, size_t n);

    char* buf_;
    size_t cap_;
    size_t used_ = 0;
    bool failed_ = false;
};

namespace detail {
// Owns a sink's buffer; a base class so that it exists before the sink does.
struct sink_storage {
    explicit sink_storage(size_t cap)
        : cap(cap < sink::max_reserve ? sink::max_reserve : cap), block(new char[this->cap]) {}
    ~sink_storage() { delete[] block; }
    sink_storage(const sink_storage&) = delete;
    sink_storage& operator=(const sink_storage&) = delete;
    size_t cap;
    char* block;
};
}  // namespace detail

// Collects everything into a string: the sink tests compare against. A small
// capacity makes every line cross a buffer boundary somewhere.
class memory_sink final : private detail::sink_storage, public sink {
public:
    explicit memory_sink(size_t cap = 4096) : detail::sink_storage(cap), sink(block, this->cap) {}

    // Everything written so far.
    const std::string& str() {
        flush();
        return text_;
    }

protected:
    bool drain(const char* p, size_t n) override {
        text_.append(p, n);
        return true;
    }

private:
    std::string text_;
};

// Drops everything: what fuzz harnesses and benchmarks format into, over a
// buffer of the caller's, so that a fuzz case allocates no buffers of its
// own (under ASan each allocation is filled, its stack recorded and its block
// quarantined). A small capacity drains often, so that fuzzing reaches the
// sink's boundary paths.
class discard_sink final : public sink {
public:
    discard_sink(char* buf, size_t cap) : sink(buf, cap) {}

protected:
    bool drain(const char*, size_t) override { return true; }
};

// Drops everything and reports every drain as failed: standard output on a
// full disk, for tests and fuzzing.
class failing_sink final : public sink {
public:
    failing_sink() : sink(block_, sizeof block_) {}
    int drains = 0;

protected:
    bool drain(const char*, size_t) override {
        ++drains;
        return false;
    }

private:
    char block_[max_reserve]{};
};
