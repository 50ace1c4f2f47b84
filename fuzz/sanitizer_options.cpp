// Linked into every fuzz target.
//
// The decoder requests a block of exactly `len` bytes for a string copy, and
// a `len` near 2^32 whose string ends early is easy for a fuzzer to make.
// Under ASan such a block costs len/8 bytes of shadow written on free (half a
// gigabyte at the top) and trips the engines' out-of-memory checks. Capping
// allocations at 32 MiB (libFuzzer itself needs about 20) and letting malloc
// return null sends those cases down the decoder's own allocation-failure
// path instead. Settings given in ASAN_OPTIONS still win.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=32:allocator_may_return_null=1"; }
