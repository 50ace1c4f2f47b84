// The zero-byte scans against a byte-at-a-time search, on the byte values
// that break word tricks (0x01 and 0x80 next to a zero, 0x7f, 0xff), for the
// vector and the portable path alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "byte_scan.hpp"
#include "zero_mask_portable.hpp"

namespace {

uint64_t naive_mask(const unsigned char* p) {
    uint64_t m = 0;
    for (int i = 0; i < 64; ++i)
        if (p[i] == 0) m |= uint64_t{1} << i;
    return m;
}

// Blocks of 64 bytes drawn from the awkward values, zeros at every density.
std::vector<std::vector<unsigned char>> blocks() {
    static const unsigned char values[] = {0x00, 0x01, 0x7f, 0x80, 0x81, 0xfe, 0xff, 0x41};
    std::mt19937 rng(12345);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same cases on every run
    std::vector<std::vector<unsigned char>> out;
    for (int density = 0; density <= 8; ++density) {
        for (int n = 0; n < 200; ++n) {
            std::vector<unsigned char> b(64);
            std::generate(b.begin(), b.end(),
                          [&] { return rng() % 8 < static_cast<unsigned>(density) ? 0 : values[1 + rng() % 7]; });
            out.push_back(b);
        }
    }
    for (int i = 0; i < 64; ++i) {  // one zero at each position
        std::vector<unsigned char> b(64, 0x80);
        b[static_cast<size_t>(i)] = 0;
        out.push_back(b);
    }
    return out;
}

TEST(byte_scan, zero_masks_mark_exactly_the_zero_bytes) {
    for (const auto& b : blocks()) {
        ASSERT_EQ(zero_mask64(b.data()), naive_mask(b.data()));
        ASSERT_EQ(zero_mask64_portable(b.data()), naive_mask(b.data()));
    }
}

TEST(byte_scan, zero_in_window_finds_the_first_zero_inside_n) {
    for (const auto& b : blocks()) {
        // Every bound n up to past the window; 64 means none inside it.
        for (size_t n = 0; n <= 70; ++n) {
            size_t want = 64;
            for (size_t i = 0; i < n && i < 64; ++i)
                if (b[i] == 0) {
                    want = i;
                    break;
                }
            ASSERT_EQ(zero_in_window(b.data(), n), want) << "n " << n;
        }
    }
}

}  // namespace
