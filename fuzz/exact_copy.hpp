#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

// The case copied into a heap block of exactly its size, so that ASan flags
// any read past its end; fuzzers' own buffers are often larger.
inline std::unique_ptr<unsigned char[]> exact_copy(const uint8_t* data, size_t size) {
    std::unique_ptr<unsigned char[]> block(new unsigned char[size]);
    if (size != 0) std::memcpy(block.get(), data, size);
    return block;
}
