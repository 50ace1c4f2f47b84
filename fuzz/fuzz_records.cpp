// The fuzz entry point for every engine: libFuzzer, AFL++ (through its
// libFuzzer driver), OSS-Fuzz and ClusterFuzzLite.
#include <cstddef>
#include <cstdint>

#include "exact_copy.hpp"
#include "records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX) return -1;
    const auto buffer = exact_copy(data, size);
    const auto sz = static_cast<uint32_t>(size);

    // Each case runs in one of the three ways the program writes: two
    // streams apart, two streams to one place (a terminal, 2>&1), and a
    // standard output that fails. The case's length picks the way, so that
    // a fuzzer reaches all three without a second decode per case; replay a
    // finding with recdump as is, with 2>&1, or with > /dev/full.
    // 4 KiB buffers: long cases cross buffer boundaries at every offset.
    discard_sink err(4096);
    switch (size % 4) {
    case 2: {
        discard_sink out(4096);
        sink::keep_order(out, err);
        decode_records(buffer.get(), sz, out, err);
        break;
    }
    case 3: {
        failing_sink out;
        decode_records(buffer.get(), sz, out, err);
        break;
    }
    default: {
        discard_sink out(4096);
        decode_records(buffer.get(), sz, out, err);
        break;
    }
    }
    return 0;
}
