#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hex.hpp"
#include "sink.hpp"

// Where the two streams lead: to two places, or to one (a terminal, `2>&1`),
// where their lines must leave in the order they were made.
enum class streams { apart, one_place };

// The slow paths, out of line. They take a write position by value and
// return the new one, so that a writer's own positions never leave the
// function that holds it and can stay in registers.
namespace writer_slow {
// Commits the bytes up to `pos` (null: none) and takes room for n bytes;
// the room ends at s.limit().
char* take(sink& s, char* pos, size_t n);
// Commits up to `pos` and drains the buffer: the stream gives up the place.
void release(sink& s, char* pos);
// After committing up to `pos`, a label, n bytes and a line feed through the
// sink's own calls; false once `s` has failed.
bool put_long(sink& s, char* pos, const char* label, const unsigned char* p, size_t n);
}  // namespace writer_slow

// The decoder's one way of writing: record lines to `out`, diagnostics to
// `err`, built straight into the sinks' buffers at a cursor per stream. A
// writer lives in the decoding function, and every call is inlined there
// (always_inline: a single call left out of line takes the writer's address
// and puts its positions on the stack), so that each record's line costs
// one read and one write of its cursor, in registers.
//
// The order of lines lives here alone. When the streams lead to one place,
// one of them holds the place at a time: the one whose cursor is set, or,
// with neither set, whichever may hold committed bytes. Taking room on the
// other stream first releases the holder (commits its cursor and drains its
// buffer), so that a call that finds room at a cursor writes to the holder.
class record_writer {
public:
    // The longest string or text value built in place; longer ones go
    // through the sink's own calls.
    static constexpr size_t short_value = 60;
    // A value whose zero byte lies in the first `window` bytes is copied as
    // one block of that many bytes, when they are all readable.
    static constexpr size_t window = 64;
    static_assert(3 + window <= sink::max_reserve && short_value + 4 <= sink::max_reserve);

    record_writer(sink& out, sink& err, streams how) : out_(out), err_(err), one_place_(how == streams::one_place) {}
    [[gnu::always_inline]] ~record_writer() { finish(); }
    record_writer(const record_writer&) = delete;
    record_writer& operator=(const record_writer&) = delete;

    // Each put of a record line returns false once standard output has failed.
    [[gnu::always_inline]] bool put_integer(uint32_t v) {
        char* w = out_room(14);
        if (w == nullptr) return false;
        std::memcpy(w, "i: 0x", 5);
        w = put_hex32(w + 5, v);
        *w = '\n';
        o_pos_ = w + 1;
        return true;
    }
    [[gnu::always_inline]] bool put_char(unsigned char c) {
        char* w = out_room(8);
        if (w == nullptr) return false;
        std::memcpy(w, "c: 0x", 5);
        w = put_hex8(w + 5, c);
        *w = '\n';
        o_pos_ = w + 1;
        return true;
    }
    // "s: " or "#: " and the n bytes at p. A value whose zero byte the
    // decoder found in the first `window` bytes from p, all of them readable,
    // is copied as that window, with the bytes after the value, which the
    // line feed and the next line overwrite.
    [[gnu::always_inline]] bool put_string(const unsigned char* p, size_t n) { return put_value("s: ", p, n); }
    [[gnu::always_inline]] bool put_text(const unsigned char* p, size_t n) { return put_value("#: ", p, n); }
    [[gnu::always_inline]] bool put_string_window(const unsigned char* p, size_t n) { return put_window("s: ", p, n); }
    [[gnu::always_inline]] bool put_text_window(const unsigned char* p, size_t n) { return put_window("#: ", p, n); }

    // "Unknown data type '%c'" with the raw byte. Diagnostics are written
    // whether or not standard error still works.
    [[gnu::always_inline]] void put_unknown_type(unsigned char type) {
        char* e = err_room(22);
        std::memcpy(e, "Unknown data type '", 19);
        e[19] = static_cast<char>(type);
        e[20] = '\'';
        e[21] = '\n';
        e_pos_ = e + 22;
    }

    // Standard error, holding the place, for a message written through the
    // sink's own calls.
    [[gnu::always_inline]] sink& message() {
        if (one_place_) release_out();
        if (e_pos_ != nullptr) err_.commit(e_pos_);
        e_pos_ = e_end_ = nullptr;
        return err_;
    }

    // Hands the cursors back to the sinks, whose callers flush them.
    [[gnu::always_inline]] void finish() {
        if (o_pos_ != nullptr) out_.commit(o_pos_);
        if (e_pos_ != nullptr) err_.commit(e_pos_);
        o_pos_ = o_end_ = e_pos_ = e_end_ = nullptr;
    }

private:
    [[gnu::always_inline]] char* out_room(size_t n) {
        if (static_cast<size_t>(o_end_ - o_pos_) >= n) return o_pos_;
        if (one_place_) release_err();
        o_pos_ = writer_slow::take(out_, o_pos_, n);
        o_end_ = out_.failed() ? o_pos_ = nullptr : out_.limit();
        return o_pos_;
    }
    [[gnu::always_inline]] char* err_room(size_t n) {
        if (static_cast<size_t>(e_end_ - e_pos_) >= n) return e_pos_;
        if (one_place_) release_out();
        e_pos_ = writer_slow::take(err_, e_pos_, n);
        e_end_ = err_.limit();
        return e_pos_;
    }
    [[gnu::always_inline]] void release_out() {
        writer_slow::release(out_, o_pos_);
        o_pos_ = o_end_ = nullptr;
    }
    [[gnu::always_inline]] void release_err() {
        writer_slow::release(err_, e_pos_);
        e_pos_ = e_end_ = nullptr;
    }

    [[gnu::always_inline]] bool put_window(const char* label, const unsigned char* p, size_t n) {
        char* w = out_room(3 + window);
        if (w == nullptr) return false;
        std::memcpy(w, label, 3);
        std::memcpy(w + 3, p, window);
        w[n + 3] = '\n';
        o_pos_ = w + n + 4;
        return true;
    }
    [[gnu::always_inline]] bool put_value(const char* label, const unsigned char* p, size_t n) {
        if (n <= short_value) {
            char* w = out_room(n + 4);
            if (w == nullptr) return false;
            std::memcpy(w, label, 3);
            std::memcpy(w + 3, p, n);
            w[n + 3] = '\n';
            o_pos_ = w + n + 4;
            return true;
        }
        if (one_place_) release_err();
        const bool ok = writer_slow::put_long(out_, o_pos_, label, p, n);
        o_pos_ = o_end_ = nullptr;
        return ok;
    }

    sink& out_;
    sink& err_;
    const bool one_place_;
    // Each stream's write position in its sink's buffer and the end of the
    // room there; both null when the stream holds no room.
    char* o_pos_ = nullptr;
    char* o_end_ = nullptr;
    char* e_pos_ = nullptr;
    char* e_end_ = nullptr;
};
