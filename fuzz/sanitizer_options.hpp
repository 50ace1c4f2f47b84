#pragma once

// Under ASan, a request for a multi-gigabyte string copy (a `len` field near
// 2^32 whose string ends early) would cost a gigabyte of shadow memory per
// case and trip the engines' out-of-memory checks. Capping the allocation size
// and letting malloc return null sends those cases down the decoder's own
// allocation-failure path instead, which is behaviour worth fuzzing too.
// Settings given in ASAN_OPTIONS still win.
extern "C" inline const char* __asan_default_options() {
    return "max_allocation_size_mb=256:allocator_may_return_null=1";
}
