// The fuzz entry point for every engine: libFuzzer, AFL++ (through its
// libFuzzer driver), OSS-Fuzz and ClusterFuzzLite.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX) return -1;
    // A block of exactly the input's size, so that ASan flags any read past it.
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
    if (size != 0) std::memcpy(buffer.get(), data, size);
    // Small buffers, so that lines straddle drains as they do in long dumps.
    discard_sink out(4096), err(4096);
    decode_records(buffer.get(), static_cast<uint32_t>(size), out, err);
    return 0;
}
