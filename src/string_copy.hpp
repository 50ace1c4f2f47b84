#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RECDUMP_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define RECDUMP_ASAN 1
#endif
#if defined(RECDUMP_ASAN)
#include <sanitizer/asan_interface.h>
#endif

// Where a string record's copy comes from: a block of exactly `len` bytes.
// A request above `limit` fails at once, without asking the heap, and takes
// the decoder's allocation-failure path as a heap that had no room would.
// The program sets no limit, and its copies come from the heap. Fuzz
// harnesses set one far beyond any case they make, so that a fuzzed `len`
// near 2^32 whose string ends early costs no mmap and no sanitizer shadow,
// and carve their copies from an `arena`, 8-aligned, of `limit` bytes
// rounded up to 8, poisoned at first, with poisoned bytes before it, where
// ASan sees each copy as a block of exactly `len` bytes (see copy_store).
struct string_copies {
    uint32_t limit = UINT32_MAX;
    char* arena = nullptr;
};

// One decode's copies. From the heap, one block serves every record whose
// `len` it can hold and is replaced by one of exactly `len` bytes when a
// record needs more, so that a `len` that cannot be had fails with that
// `len`; the first holds at least `min_block` bytes, so that a short string
// is copied as one block of fixed size (see room). From an arena, each copy is its first `len` bytes, made addressable
// for ASan while the copy lives and poisoned again when it is given back, so
// that a copy that overflows its block is reported as it would be on the heap.
class copy_store {
public:
    explicit copy_store(string_copies c) : c_(c) {}
    ~copy_store() {
        if (c_.arena == nullptr) std::free(block_);
    }
    copy_store(const copy_store&) = delete;
    copy_store& operator=(const copy_store&) = delete;

    static constexpr uint32_t min_block = 64;

    // A block of `len` bytes, or null.
    char* take(uint32_t len) {
        if (len > c_.limit) return nullptr;
        if (c_.arena != nullptr) {
            unpoison(c_.arena, len);
            room_ = len;
            return c_.arena;
        }
        if (len > room_) {
            std::free(block_);
            const uint32_t size = len > min_block ? len : min_block;
            block_ = static_cast<char*>(std::malloc(size));
            room_ = block_ != nullptr ? size : 0;
        }
        return block_;
    }
    // How many bytes the block that `take` returned may be written: at least
    // `len`; exactly `len` in an arena.
    uint32_t room() const { return room_; }
    // ASan tracks addressability in granules of 8 bytes: poisoning whole
    // granules leaves none of a copy's bytes addressable, and the arena has
    // room for the last granule.
    void give_back(uint32_t len) const {
        if (c_.arena != nullptr) poison(c_.arena, (size_t{len} + 7) & ~size_t{7});
    }

    static void poison(const char* p, size_t n) {
#if defined(RECDUMP_ASAN)
        __asan_poison_memory_region(p, n);
#else
        (void)p;
        (void)n;
#endif
    }
    static void unpoison(const char* p, size_t n) {
#if defined(RECDUMP_ASAN)
        __asan_unpoison_memory_region(p, n);
#else
        (void)p;
        (void)n;
#endif
    }

private:
    string_copies c_;
    char* block_ = nullptr;
    uint32_t room_ = 0;
};
