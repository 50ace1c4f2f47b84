#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A mutator that works on the record stream's records rather than on its
// bytes, for AFL++ (as a custom mutator library, record_mutator.so) and
// libFuzzer (recdump_structured_fuzzer). The same source serves both.
namespace record_mutator {

enum class kind : uint8_t { integer, character, string, text, end, unknown, tail };

// One record as the decoder frames it. It is written back as its type byte,
// a string's length field, `value`, and a text's zero when `terminated`; a
// tail is `value` alone. Mutations may set `type` and `len` apart from what
// `what` and `value` would make, which is how framing errors are made.
struct record {
    kind what = kind::tail;
    unsigned char type = 0;
    // A string's length field; parse sets it to value.size().
    uint32_t len = 0;
    // A text's zero byte.
    bool terminated = true;
    // An integer's 4 bytes, a char's byte, a string's field, a text's bytes
    // before its zero, or a tail's bytes.
    std::string value;
};

// The records of an input, as the decoder reads them: integer 01 + 4 bytes,
// char 02 + 1, string 03 + 32-bit length + a field of that length, text 04 +
// bytes + 00, end ff, any other byte a record of its own. Records after an end
// are parsed too (a mutation may remove the end). Where a record's bytes are
// not all there, the rest of the input is one tail, so that writing the
// records back gives the input byte for byte.
std::vector<record> parse(const unsigned char* data, size_t size);

size_t serialised_size(const record& r);

// The most a case of `length` bytes may grow to in one step under
// libFuzzer: a quarter more, at least 32 bytes, and never past ceiling. libFuzzer grows its own
// cases step by step (-len_control) but hands a custom mutator its whole
// maximum from the start; cases of kilobytes, each run slower, took the
// structured target four times as long to shallow faults.
size_t growth_limit(size_t length, size_t ceiling);

// Writes the records to out and returns the size written, never more than
// max_size: a record that does not fit is cut where out ends.
size_t serialise(const std::vector<record>& records, unsigned char* out, size_t max_size);

// An engine's byte mutator: mutates data[0, size) in place within max_size
// (max_size >= 1) and returns the new size. LLVMFuzzerMutate is one.
using byte_mutator = size_t (*)(unsigned char* data, size_t size, size_t max_size);

// A small random number generator (splitmix64): cheap to seed once per
// mutation, as libFuzzer's seed-per-call interface wants.
class random {
public:
    explicit random(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n); 0 when n is 0.
    size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
    bool one_in(size_t n) { return below(n) == 0; }

private:
    uint64_t state_;
};

class mutator {
public:
    // Without an engine's byte mutator, values are mutated by a small one of
    // this file's own. The same seed and inputs give the same results.
    // With an engine's byte mutator, whole_input_share percent of the calls
    // to mutate and to cross_over hand the whole (first) case to it instead.
    explicit mutator(uint64_t seed, byte_mutator bytes = nullptr, unsigned whole_input_share = 0)
        : random_(seed), bytes_(bytes), whole_input_share_(std::min(whole_input_share, 100u)) {}

    // A stack of record-level mutations of data, or (see the constructor)
    // the engine's byte mutator on all of it, written to out (which may be
    // data itself) within max_size; returns the size written. `other`, if
    // not empty, is the input that records are spliced in from.
    size_t mutate(const unsigned char* data, size_t size, const unsigned char* other, size_t other_size,
                  unsigned char* out, size_t max_size);

    // The records of a up to some point, a run of b's, then the rest of a;
    // or (see the constructor) the engine's byte mutator on a. out may be a
    // or b.
    size_t cross_over(const unsigned char* a, size_t a_size, const unsigned char* b, size_t b_size, unsigned char* out,
                      size_t max_size);

    // The last mutation's operations, for AFL++'s file names: [a-z-] only.
    const std::string& description() const { return description_; }

private:
    bool engine_pass_taken(size_t max_size);
    size_t engine_pass(const unsigned char* data, size_t size, unsigned char* out, size_t max_size);
    size_t mutate_bytes(std::string& value, size_t max_size);
    size_t own_byte_mutation(std::string& value, size_t max_size);
    bool apply_one(std::vector<record>& records, const unsigned char* other, size_t other_size, size_t max_size);
    record fresh_record(const std::vector<record>& records);
    uint32_t interesting_32();

    random random_;
    byte_mutator bytes_;
    unsigned whole_input_share_;
    std::string description_;
};

// Record-level trimming, as AFL++'s init_trim, trim and post_trim drive it:
// runs of records are removed, halving the run down to one record; a removal
// that keeps the input's coverage stays. Every candidate is the input's own
// records, in order, so it never breaks one.
class trimmer {
public:
    // Starts on an input; returns how many steps it expects (0: nothing to
    // trim, fewer than two records).
    size_t start(const unsigned char* data, size_t size);
    // The current candidate: the records without the run under test.
    const std::string& candidate();
    // The candidate kept coverage or not; returns the steps done, and
    // start's count once done.
    size_t finish_step(bool kept);
    bool done() const { return done_; }

private:
    void settle();

    std::vector<record> records_;
    std::string candidate_;
    size_t run_ = 0, at_ = 0, least_run_ = 1, steps_ = 0, taken_ = 0;
    bool done_ = true;
};

// How many mutations afl-fuzz asks of the mutator for each queue entry it
// fuzzes (afl_custom_fuzz_count): many on the first entries, where a
// record-level change reaches in a fraction of a second the structure that
// byte changes take minutes to; few after. At AFL++'s own count on every
// entry, the mutations of each entry delay afl-fuzz's round of its growing
// queue, and with it each entry's CMPLOG stage: a 32-bit compare took
// CMPLOG 7.2 s beside the mutator at AFL++'s count and 1.6 s at this one,
// the structural faults as fast as before (fuzz/doc/instance-mix.md).
class fuzz_schedule {
public:
    static constexpr unsigned burst_entries = 4;
    static constexpr unsigned burst_count = 4096;
    static constexpr unsigned steady_count = 32;

    unsigned next() { return entries_ < burst_entries ? (++entries_, burst_count) : steady_count; }

private:
    unsigned entries_ = 0;
};

}  // namespace record_mutator
