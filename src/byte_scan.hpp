#pragma once

// Finding the zero byte that ends a string or text without the calls and
// mispredicted branches that dominate when values are a few dozen bytes long.

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The word-at-a-time scans take the first byte in memory as a word's lowest.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the scans assume a little-endian machine");

// Bit i set where p[i] is zero, for the 64 bytes from p, which must all be
// readable. No branch: the branch that ends a byte-at-a-time or
// word-at-a-time scan is what mispredicts on short values.
#if defined(__SSE2__)
// Four SSE2 compares.
inline uint64_t zero_mask64(const unsigned char* p) {
    const __m128i zero = _mm_setzero_si128();
    uint64_t mask = 0;
    for (size_t i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))) << (16 * i);
    }
    return mask;
}
#else
#include "zero_mask_portable.hpp"
inline uint64_t zero_mask64(const unsigned char* p) { return zero_mask64_portable(p); }
#endif

// How far into p the first zero byte among its first n bytes lies, or 64 if
// there is none among the first min(n, 64). All 64 bytes from p must be
// readable. One load and no branch on n: the branches that end a scan are
// what mispredicts on the short values of a real stream.
inline size_t zero_in_window(const unsigned char* p, size_t n) {
    const uint64_t within = n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
    const uint64_t zeros = zero_mask64(p) & within;
    return zeros != 0 ? static_cast<size_t>(__builtin_ctzll(zeros)) : 64;
}

// The first zero byte among p[0, n), or null, past a window already searched
// (from = 64) or not (from = 0): memchr, for the values that outgrow a window
// and for the last bytes of the input.
inline const unsigned char* find_zero_from(const unsigned char* p, size_t from, size_t n) {
    if (from >= n) return nullptr;
    return static_cast<const unsigned char*>(std::memchr(p + from, 0, n - from));
}
