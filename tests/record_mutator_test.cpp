// The record-aware mutator: it frames records as the decoder does, gives
// every input back byte for byte, stays within the size it is given, repeats
// itself for a seed, reaches the structures it exists for, and trims by whole
// records; and record_mutator.so serves AFL++ without AFL++'s instrumentation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "exhaustive_inputs.hpp"
#include "record_mutator.hpp"

#ifdef RECORD_MUTATOR_LIBRARY
#include <dlfcn.h>
#endif

namespace {

namespace fs = std::filesystem;
using record_mutator::kind;
using record_mutator::record;

// The pointer borrows the string's storage, so it holds only while the string lives and is not
// resized.
const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Gives serialise a buffer of exactly max_size bytes, then cuts the string to the count it
// returns. That count must not exceed max_size, or the resize would add zeros that serialise never
// wrote.
std::string serialised(const std::vector<record>& records, size_t max_size) {
    std::string out(max_size, '\0');
    out.resize(record_mutator::serialise(records, reinterpret_cast<unsigned char*>(out.data()), max_size));
    return out;
}

// One letter per record: i c s t e u, and r for a tail.
std::string shape(const std::vector<record>& records) {
    std::string s;
    // The letter is picked by the numeric value of kind, so the letters must stand in the order of
    // its enumerators: 0 gives i, 2 gives s, 6 gives r. An enumerator added or moved there needs
    // the same change here.
    for (const record& r : records) s += "icsteur"[static_cast<int>(r.what)];
    return s;
}

// Reads each entry of the seed directory whole. Callers index the result modulo its size, so the
// directory must hold at least one file.
std::vector<std::string> corpus() {
    std::vector<std::string> inputs;
    for (const auto& entry : fs::directory_iterator(fs::path(SOURCE_DIR) / "fuzz" / "data" / "corpus"))
        inputs.push_back(slurp(entry.path().string()));
    // directory_iterator gives no fixed order. Sorting by content makes a seed number pick the
    // same entry on each machine and run.
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

// One row of the table below: the bytes in hex and the letters that shape must give for them. The
// name becomes part of the test's name, so it may hold only letters, digits and underscores.
struct framing_case {
    const char* name;
    const char* hex;
    const char* shape;
};

// GoogleTest finds this through the argument's namespace, so it must stay beside framing_case. A
// failing case then shows its input bytes instead of a dump of the struct's pointers.
void PrintTo(const framing_case& c, std::ostream* os) { *os << c.hex; }

class framing : public testing::TestWithParam<framing_case> {};

TEST_P(framing, as_the_decoder_reads_it) {
    const std::string input = from_hex(GetParam().hex);
    EXPECT_EQ(shape(record_mutator::parse(bytes_of(input), input.size())), GetParam().shape);
}

// Lengths are four bytes, low byte first. In "03 02 00 00 00 68 00 02 41" the length is 2, the
// field is 68 00, and 02 41 is left for a char, hence "sc". In "02 41 03 06 00" only two length
// bytes follow the 03, so from there on it is a tail, hence "cr".
INSTANTIATE_TEST_SUITE_P(
    records, framing,
    testing::Values(framing_case{"empty", "", ""}, framing_case{"integer", "01 78 56 34 12", "i"},
                    framing_case{"truncated_integer", "01 78 56 34", "r"}, framing_case{"char", "02 41", "c"},
                    framing_case{"truncated_char", "02", "r"},
                    framing_case{"string", "03 02 00 00 00 68 00 02 41", "sc"},
                    framing_case{"string_len_zero", "03 00 00 00 00 ff", "se"},
                    // A field without its zero is still framed: the decoder reads it whole to say so.
                    framing_case{"string_without_zero", "03 02 00 00 00 68 69 02 41", "sc"},
                    framing_case{"string_field_past_end", "03 03 00 00 00 68 00", "r"},
                    framing_case{"string_huge_field", "03 ff ff ff ff 68 00", "r"},
                    framing_case{"truncated_length", "02 41 03 06 00", "cr"},
                    framing_case{"text", "04 61 62 00 04 00", "tt"}, framing_case{"text_without_zero", "04 61 62", "r"},
                    framing_case{"unknown_types", "07 00 0a fe", "uuuu"},
                    // Records after the end are framed too: a mutation may remove the end.
                    framing_case{"after_end", "ff 02 41 01 00", "ecr"}),
    [](const testing::TestParamInfo<framing_case>& info) { return info.param.name; });

// Parsing and writing back give the input byte for byte.
bool round_trips(const unsigned char* data, size_t size) {
    const std::vector<record> records = record_mutator::parse(data, size);
    unsigned char out[4096];
    // An input larger than the buffer counts as a failure, not as a pass, so a seed added to the
    // corpus must be at most 4096 bytes.
    if (size > sizeof out) return false;
    // The capacity is the input's own size, so a result that came out longer could not be written
    // in full and accepted.
    const size_t n = record_mutator::serialise(records, out, size);
    // An empty input may come with a null pointer, which memcmp must not be given even for zero
    // bytes, so size is tested first.
    return n == size && (size == 0 || std::memcmp(out, data, size) == 0);
}

// Two lower-case digits a byte, high half first: 0x4f gives "4f". The comma keeps both appends
// inside the loop without braces.
std::string hex(const unsigned char* data, size_t size) {
    std::string s;
    for (size_t i = 0; i < size; ++i) s += "0123456789abcdef"[data[i] >> 4], s += "0123456789abcdef"[data[i] & 15];
    return s;
}

class every_small_input : public testing::TestWithParam<int> {};

TEST_P(every_small_input, round_trips) {
    // Shard 3 passes 48 and 64, and shard 15 passes 240 and 256: each starts at the bound where
    // the one before it stopped.
    const int first = GetParam() * 16;
    for_each_small_input(first, first + 16, [](const unsigned char* data, size_t size) {
        if (round_trips(data, size)) return true;
        ADD_FAILURE() << "does not round-trip: " << hex(data, size);
        return false;
    });
}

// Sixteen shards, as the decoder's exhaustive test has, so that ctest runs them side by side.
INSTANTIATE_TEST_SUITE_P(first_byte, every_small_input, testing::Range(0, 16));

// The boundary streams bring prefixes cut at awkward places, and the corpus brings whole cases as
// the fuzzer starts from them. Both go through the same check as the small inputs.
TEST(round_trip, every_boundary_stream_prefix_and_every_seed) {
    for_each_boundary_stream_prefix([](const unsigned char* data, size_t size) {
        if (round_trips(data, size)) return true;
        ADD_FAILURE() << "does not round-trip: " << hex(data, size);
        return false;
    });
    for (const std::string& seed : corpus())
        EXPECT_TRUE(round_trips(bytes_of(seed), seed.size())) << hex(bytes_of(seed), seed.size());
}

// Byte mutators as an engine might be: the mutator's own, one that always
// grows its value to the most it is allowed, and one that empties it.
size_t fill_to_max(unsigned char* data, size_t, size_t max_size) {
    // Writes to the last byte it is allowed. If the mutator passed it a maximum larger than the
    // room really left, the guard bytes after the buffer would show it.
    std::memset(data, 0x61, max_size);
    return max_size;
}
size_t empty_it(unsigned char*, size_t, size_t) { return 0; }

// One set-up of the mutator for the tests to run through. A null bytes means that the mutator uses
// its own byte mutations; the name serves only in failure messages.
struct engine {
    const char* name;
    record_mutator::byte_mutator bytes;
    // The percentage of mutations that are the engine's pass over the whole case.
    unsigned whole_input_share = 0;
};
// Other tests pick entries by position: engines[0] is the default of mutations, and engines[3] is
// the one with whole-case passes in the determinism test. New entries belong at the end.
const engine engines[] = {{"own", nullptr},
                          {"fill_to_max", fill_to_max},
                          {"empty_it", empty_it},
                          {"fill_to_max_whole", fill_to_max, 50},
                          {"empty_it_whole", empty_it, 50}};

// Differs from the 0x61 that fill_to_max writes, so an overrun by that engine changes the guard.
constexpr unsigned char guard = 0xa5;
constexpr size_t guard_size = 64;

// Looks at the bytes from max_size to the end of the buffer, which no call may touch. Bytes before
// max_size may hold anything.
bool guard_intact(const std::vector<unsigned char>& buffer, size_t max_size) {
    return std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(max_size), buffer.end(),
                       [](unsigned char c) { return c == guard; });
}

TEST(size_limit, no_mutation_writes_past_the_maximum) {
    const std::vector<std::string> inputs = corpus();
    for (const engine& e : engines) {
        for (const std::string& input : inputs) {
            const size_t size = input.size();
            // The limits run from no room at all, through ones too small for a five-byte integer
            // record, to half the input, its exact size, one byte more, and ample room. An input
            // of 19 bytes is also tried at 9, 19 and 20.
            for (size_t max_size :
                 {size_t{0}, size_t{1}, size_t{2}, size_t{5}, size / 2, size, size + 1, size_t{4096}}) {
                // Even at a maximum of 0 the guard gives the buffer storage, so out.data() points
                // at real bytes. The buffer is shared by the 60 seeds; the assertions end the test
                // at the first damaged guard, so damage cannot carry over.
                std::vector<unsigned char> out(max_size + guard_size, guard);
                for (uint64_t seed = 0; seed < 60; ++seed) {
                    record_mutator::mutator m(seed, e.bytes, e.whole_input_share);
                    // The second input walks through the corpus with the seed and is at times the
                    // input itself, so mixing a case with itself is covered too.
                    const size_t other_at = seed % inputs.size();
                    const size_t n = m.mutate(bytes_of(input), size, bytes_of(inputs[other_at]),
                                              inputs[other_at].size(), out.data(), max_size);
                    ASSERT_LE(n, max_size) << e.name << " seed " << seed << " input " << hex(bytes_of(input), size);
                    ASSERT_TRUE(guard_intact(out, max_size)) << e.name << " seed " << seed;
                    const size_t c = m.cross_over(bytes_of(input), size, bytes_of(inputs[other_at]),
                                                  inputs[other_at].size(), out.data(), max_size);
                    ASSERT_LE(c, max_size);
                    ASSERT_TRUE(guard_intact(out, max_size)) << e.name << " cross-over, seed " << seed;
                    // In place, as libFuzzer calls it, wherever the input fits.
                    if (size > max_size) continue;
                    // Clears what the earlier calls left, so that after the input, up to the end
                    // of the buffer, there are only guard bytes.
                    std::fill(out.begin(), out.end(), guard);
                    std::copy(input.begin(), input.end(), out.begin());
                    // Source and destination are the same memory here, and there is no second
                    // input: a null pointer with size 0 must be accepted. The mutator has already
                    // served two calls, so this one uses later random choices.
                    ASSERT_LE(m.mutate(out.data(), size, nullptr, 0, out.data(), max_size), max_size);
                    ASSERT_TRUE(guard_intact(out, max_size)) << e.name << " in place, seed " << seed;
                }
            }
        }
    }
}

// The limit is the size plus the larger of a quarter and 32, cut at the maximum. 128 is where both
// rules give 32, hence 160; 1000 gives 1250; 4000 would give 5000 and is cut to 4096. A case of
// 5000 already over the maximum gets 4096, less than its own size.
TEST(growth_limit, a_quarter_more_at_least_32_bytes_within_the_maximum) {
    const struct {
        size_t size, max_size, limit;
    } cases[] = {{0, 4096, 32},      {10, 4096, 42}, {128, 4096, 160},   {1000, 4096, 1250},
                 {4000, 4096, 4096}, {10, 20, 20},   {5000, 4096, 4096}, {0, 0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(record_mutator::growth_limit(c.size, c.max_size), c.limit) << c.size << " within " << c.max_size;
}

// A cross-over written over one of its own inputs, as a caller may ask, is the
// one written to a buffer of its own: the bytes it copies are read first.
TEST(cross_over, into_one_of_its_inputs_as_into_a_buffer_of_its_own) {
    const std::vector<std::string> inputs = corpus();
    for (uint64_t seed = 0; seed < 200; ++seed) {
        const std::string& a = inputs[seed % inputs.size()];
        // Steps through the corpus faster than the first input does, so the pairs vary: seed 2
        // joins entry 2 with entry 17, each modulo the corpus size.
        const std::string& b = inputs[(seed * 7 + 3) % inputs.size()];
        // The first limit can force a cut; the second has room for both inputs whole.
        for (size_t max_size : {a.size(), a.size() + b.size()}) {
            std::string apart(max_size, '\0');
            // A new mutator with the same seed is made for each call, so the calls make the same
            // choices and can differ only through where they write.
            apart.resize(record_mutator::mutator(seed).cross_over(bytes_of(a), a.size(), bytes_of(b), b.size(),
                                                                  reinterpret_cast<unsigned char*>(apart.data()),
                                                                  max_size));
            for (const bool over_a : {true, false}) {
                // Fresh copies for each direction, since the call overwrites one of them.
                std::string first = a, second = b;
                std::string& target = over_a ? first : second;
                // Never shrinks the target below its own input, which would lose bytes before they
                // are read. Resizing may move the storage, so the pointers are taken only
                // afterwards, and the lengths passed are those of a and b, not of the enlarged
                // target.
                target.resize(std::max(target.size(), max_size));
                const size_t n =
                    record_mutator::mutator(seed).cross_over(bytes_of(first), a.size(), bytes_of(second), b.size(),
                                                             reinterpret_cast<unsigned char*>(target.data()), max_size);
                EXPECT_EQ(target.substr(0, n), apart) << "seed " << seed << (over_a ? " over a" : " over b");
            }
        }
    }
}

// Runs one mutator for all of count, so each result depends on the random state left by those
// before it. Comparing two lists therefore also checks that this state advances alike.
std::vector<std::string> mutations(uint64_t seed, const std::string& input, const std::string& other, int count,
                                   const engine& e = engines[0]) {
    record_mutator::mutator m(seed, e.bytes, e.whole_input_share);
    std::vector<std::string> outs;
    std::vector<unsigned char> out(4096);
    for (int i = 0; i < count; ++i) {
        const size_t n = m.mutate(bytes_of(input), input.size(), bytes_of(other), other.size(), out.data(), out.size());
        outs.emplace_back(reinterpret_cast<const char*>(out.data()), n);
        // The description is joined to the bytes, so two runs that reach the same bytes by
        // different mutations still compare unequal.
        outs.back() += m.description();
    }
    return outs;
}

TEST(determinism, one_seed_gives_the_same_mutations) {
    const std::vector<std::string> inputs = corpus();
    std::set<std::string> distinct;
    for (uint64_t seed = 0; seed < 40; ++seed) {
        const std::string& input = inputs[seed % inputs.size()];
        const std::string& other = inputs[(seed + 1) % inputs.size()];
        const auto first = mutations(seed, input, other, 20);
        EXPECT_EQ(first, mutations(seed, input, other, 20)) << "seed " << seed;
        // With an engine's passes over the whole case among them too.
        EXPECT_EQ(mutations(seed, input, other, 20, engines[3]), mutations(seed, input, other, 20, engines[3]))
            << "seed " << seed;
        // Keeps only results made from the first corpus entry, as in the loop below. Results from
        // other inputs would differ anyway and would say nothing about the seed.
        if (seed % inputs.size() == 0) distinct.insert(first.front());
    }
    // And the seed is what picks them.
    const std::string& input = inputs.front();
    for (uint64_t seed = 0; seed < 40; ++seed) distinct.insert(mutations(seed, input, input, 1).front());
    EXPECT_GE(distinct.size(), 20u);
}

// An engine that reverses the bytes it is given, and keeps what it was given.
std::vector<std::string> reversed_calls;
// Logs the bytes before it reverses them, so the log holds what the mutator passed in. The log is
// shared by all calls and must be cleared before each mutation that is to be judged.
size_t reverse_it(unsigned char* data, size_t size, size_t) {
    reversed_calls.emplace_back(reinterpret_cast<const char*>(data), size);
    std::reverse(data, data + size);
    return size;
}

// With an engine and a share, about that share of the mutations and of the
// cross-overs is the engine's alone on the whole (first) case, whose result
// is the result; the rest are record-level, as without a share or an engine.
TEST(whole_input_pass, takes_its_share_and_only_with_an_engine) {
    // An integer, a string, a char and an end, 19 bytes in all. It does not read the same
    // backwards, so a reversed result cannot be mistaken for an untouched one.
    const std::string input = from_hex("01 55 55 55 55 03 06 00 00 00 68 65 6c 6c 6f 00 02 41 ff");
    const std::string other = from_hex("04 61 62 63 00 01 01 02 03 04");
    std::string reversed = input;
    std::reverse(reversed.begin(), reversed.end());
    const struct {
        record_mutator::byte_mutator bytes;
        unsigned share;
        // At a share of 50, about 500 of 1000 are expected with a standard deviation near 16, so
        // 430 to 570 leaves more than four deviations each way. The seeds are fixed, so the count
        // repeats from run to run. The shares 0 and 100 and the null engine allow no spread.
        int least, most;  // of 1000
    } cases[] = {{reverse_it, 50, 430, 570}, {reverse_it, 100, 1000, 1000}, {reverse_it, 0, 0, 0}, {nullptr, 50, 0, 0}};
    for (const bool crossing : {false, true}) {
        for (const auto& c : cases) {
            int whole = 0;
            for (uint64_t seed = 0; seed < 1000; ++seed) {
                record_mutator::mutator m(seed, c.bytes, c.share);
                std::vector<unsigned char> out(4096);
                reversed_calls.clear();
                const size_t n = crossing ? m.cross_over(bytes_of(input), input.size(), bytes_of(other), other.size(),
                                                         out.data(), out.size())
                                          : m.mutate(bytes_of(input), input.size(), bytes_of(other), other.size(),
                                                     out.data(), out.size());
                const std::string result(reinterpret_cast<const char*>(out.data()), n);
                // A record-level mutation may also call the engine on a part of the case, so a
                // call by itself proves nothing. Only a call with exactly the whole first input
                // counts as a whole pass.
                const bool whole_call =
                    std::find(reversed_calls.begin(), reversed_calls.end(), input) != reversed_calls.end();
                // The description "engine" marks a whole-case pass. Without it the engine must not
                // have seen the whole input; with it, the log must hold that one call and nothing
                // else.
                if (m.description() != "engine") {
                    EXPECT_FALSE(whole_call) << "seed " << seed;
                    continue;
                }
                ++whole;
                EXPECT_EQ(reversed_calls, std::vector<std::string>{input}) << "seed " << seed;
                EXPECT_EQ(result, reversed) << "seed " << seed;
            }
            EXPECT_GE(whole, c.least) << (crossing ? "cross-over" : "mutation") << ", share " << c.share;
            EXPECT_LE(whole, c.most) << (crossing ? "cross-over" : "mutation") << ", share " << c.share;
        }
    }
    // In place, as libFuzzer calls it, and cut at the maximum size.
    record_mutator::mutator m(0, fill_to_max, 100);
    // The buffer has 19 bytes of input and 8 spare zeros, and the limit allows 3 more than the
    // input. The engine thus fills 22 bytes with 'a', and the last 5 zeros must remain.
    std::string buf = input + std::string(8, '\0');
    const size_t n = m.mutate(bytes_of(buf), input.size(), nullptr, 0, reinterpret_cast<unsigned char*>(buf.data()),
                              input.size() + 3);
    EXPECT_EQ(buf.substr(0, n), std::string(input.size() + 3, 'a'));
    EXPECT_EQ(buf.substr(n), std::string(5, '\0'));
}

// What the mutator exists for, each reached from a seed of the corpus by one
// mutation in a few hundred or fewer, where byte mutations take minutes.
struct reach_case {
    // The name labels the test, the seed is a file name in the corpus directory, and reached tells
    // whether parsed records hold the structure. The seed itself must not hold it already.
    const char* name;
    const char* seed;
    std::function<bool(const std::vector<record>&)> reached;
};

bool integer_then_its_length(const std::vector<record>& r) {
    for (size_t i = 0; i + 1 < r.size(); ++i) {
        // Only an integer record's value is read as four bytes; checking the kind first keeps v[3]
        // within the value.
        if (r[i].what != kind::integer || r[i + 1].what != kind::string) continue;
        const auto* v = bytes_of(r[i].value);
        // Puts the number together low byte first, whatever the machine's own order: 06 00 00 00
        // gives 6, which matches a string whose length field is 6.
        const uint32_t n = static_cast<uint32_t>(v[0]) | static_cast<uint32_t>(v[1]) << 8 |
                           static_cast<uint32_t>(v[2]) << 16 | static_cast<uint32_t>(v[3]) << 24;
        if (n == r[i + 1].len) return true;
    }
    return false;
}

// Leaves out unknowns, ends and tails. A lone stray byte frames as an unknown record, so a run of
// junk would otherwise pass for twenty records.
bool twenty_records(const std::vector<record>& r) {
    return std::count_if(r.begin(), r.end(), [](const record& x) {
               return x.what != kind::unknown && x.what != kind::end && x.what != kind::tail;
           }) >= 20;
}

bool long_value(const std::vector<record>& r) {
    return std::any_of(r.begin(), r.end(),
                       [](const record& x) { return x.what == kind::string && x.value.size() >= 256; });
}

// A field that runs past any input leaves the rest of it a tail.
bool largest_length(const std::vector<record>& r) {
    // A tail keeps its raw bytes, type byte included, so the prefix is 03 and the four length
    // bytes. rfind from position 0 compares only at the start and does not search the rest.
    return !r.empty() && r.back().what == kind::tail && r.back().value.rfind("\x03\xff\xff\xff\xff", 0) == 0;
}

// And so does a text whose zero is gone.
bool text_without_zero(const std::vector<record>& r) {
    // The literal is split because a hex escape takes in all hex digits after it: "\x04ab" in one
    // piece would read a and b as part of the number.
    return !r.empty() && r.back().what == kind::tail &&
           r.back().value.rfind(
               "\x04"
               "ab",
               0) == 0;
}

void PrintTo(const reach_case& c, std::ostream* os) { *os << c.name; }

class reaches : public testing::TestWithParam<reach_case> {};

TEST_P(reaches, in_one_mutation_of_a_few_hundred) {
    const std::string input = slurp((fs::path(SOURCE_DIR) / "fuzz" / "data" / "corpus" / GetParam().seed).string());
    ASSERT_FALSE(input.empty());
    // If the seed already had the structure, mutations that merely left it alone would count as
    // hits.
    ASSERT_FALSE(GetParam().reached(record_mutator::parse(bytes_of(input), input.size())));
    for (const engine& e : {engines[0], engine{"fill_to_max", fill_to_max}}) {
        // An engine's byte mutator stands in for the mutator's own, which
        // alone grows a value past 256 bytes at once.
        if (e.bytes != nullptr && std::string(GetParam().name) == "long_value") continue;
        // A fixed seed makes the number of hits the same on each run, so the test cannot fail by
        // chance.
        record_mutator::mutator m(1, e.bytes);
        std::vector<unsigned char> out(4096);
        int hits = 0;
        for (int i = 0; i < 5000; ++i) {
            // Each mutation starts again from the seed, not from the last result, so a hit is
            // always the work of one mutation.
            const size_t n = m.mutate(bytes_of(input), input.size(), nullptr, 0, out.data(), out.size());
            hits += GetParam().reached(record_mutator::parse(out.data(), n)) ? 1 : 0;
        }
        // Each is reached about once in 70 or more often; by chance, a byte
        // mutation makes them once in thousands.
        EXPECT_GE(hits, 10) << e.name;
    }
}

INSTANTIATE_TEST_SUITE_P(structures, reaches,
                         testing::Values(reach_case{"integer_then_its_length", "fail-at-string",
                                                    integer_then_its_length},
                                         reach_case{"twenty_records", "all-kinds", twenty_records},
                                         reach_case{"long_value", "string", long_value},
                                         reach_case{"largest_length", "all-kinds", largest_length},
                                         reach_case{"text_without_zero", "text", text_without_zero}),
                         [](const testing::TestParamInfo<reach_case>& info) { return info.param.name; });

// Whether `part` is `whole` with some of its records left out, in order.
bool is_records_of(const std::vector<record>& whole, const std::string& part) {
    // Walks the whole list once and moves on in part whenever the next record's bytes match there.
    // For records 02 41, 07, 02 42 and the part 02 41 02 42, at goes 0, 2, 2, 4 and ends at the
    // part's size. Bytes that match no record in order leave it short.
    size_t at = 0;
    for (const record& r : whole) {
        const std::string bytes = serialised({r}, record_mutator::serialised_size(r));
        if (part.compare(at, bytes.size(), bytes) == 0) at += bytes.size();
    }
    return at == part.size();
}

// The trimming protocol as afl-fuzz drives it: a step that keeps `covers`
// is kept. Returns the trimmed input.
std::string trim(const std::string& input, const std::function<bool(const std::string&)>& covers) {
    record_mutator::trimmer t;
    const std::vector<record> whole = record_mutator::parse(bytes_of(input), input.size());
    std::string kept = input;
    // Zero steps means that there is nothing to try, and the loop is skipped with the input
    // returned as it was.
    const size_t steps = t.start(bytes_of(input), input.size());
    size_t index = 0, taken = 0;
    while (index < steps) {
        const std::string candidate = t.candidate();
        EXPECT_FALSE(candidate.empty());
        // Each candidate must be shorter than the best so far, not merely than the original. This
        // shows that the trimmer builds on the steps that were kept.
        EXPECT_LT(candidate.size(), kept.size());
        EXPECT_TRUE(is_records_of(whole, candidate)) << "candidate " << hex(bytes_of(candidate), candidate.size());
        const bool ok = covers(candidate);
        if (ok) kept = candidate;
        // The trimmer must hear the same verdict that decides kept, or its next candidate would be
        // cut from a different base than the one compared here.
        const size_t next = t.finish_step(ok);
        // Progress may skip steps but must not stand still or go back; a jump straight to the
        // total ends the trimming.
        EXPECT_TRUE(next > index || next == steps);
        index = next;
        // Bounds the loop, so a trimmer that never finishes gives a failure instead of a hang.
        if (++taken > steps) {
            ADD_FAILURE() << "more steps than the " << steps << " announced";
            break;
        }
    }
    return kept;
}

TEST(trimming, removes_whole_records_down_to_what_keeps_coverage) {
    // An integer tied to the string after it, among records that do not matter.
    const std::string needed = from_hex("01 06 00 00 00 03 06 00 00 00 68 65 6c 6c 6f 00");
    std::string input = from_hex("02 41 04 61 62 00 07");
    for (int i = 0; i < 20; ++i) input += from_hex("02 42 01 01 02 03 04");
    input += needed + from_hex("ff 02 43 04 7a");
    // True only while the integer and its string stand next to each other, so a step that drops
    // either one is refused. The full input has 48 records, of which these two must be all that is
    // left.
    const auto covers = [&](const std::string& s) { return s.find(needed) != std::string::npos; };
    EXPECT_EQ(trim(input, covers), needed);
    // Nothing can go: every step fails and the input stays.
    EXPECT_EQ(trim(input, [](const std::string&) { return false; }), input);
}

TEST(trimming, leaves_a_single_record_alone) {
    record_mutator::trimmer t;
    // No record at all, one whole integer, and two inputs that frame as a single tail. Removing
    // the only record would leave an empty case, so no steps are offered.
    for (const char* one : {"", "01 78 56 34 12", "04 61 62", "03 ff ff ff ff 00"}) {
        const std::string input = from_hex(one);
        EXPECT_EQ(t.start(bytes_of(input), input.size()), 0u) << one;
        EXPECT_TRUE(t.done());
    }
}

#ifdef RECORD_MUTATOR_LIBRARY
// record_mutator.so through afl-fuzz's calls.
class afl_library : public testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves the library's undefined functions at load, so a missing one fails here
        // and not in the middle of a test. RTLD_LOCAL keeps its symbols from serving other
        // libraries.
        handle_ = dlopen(RECORD_MUTATOR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        // The casts take their types from the members declared below, and nothing checks these
        // against the library. A changed signature there must be changed here by hand.
        init = reinterpret_cast<decltype(init)>(dlsym(handle_, "afl_custom_init"));
        fuzz = reinterpret_cast<decltype(fuzz)>(dlsym(handle_, "afl_custom_fuzz"));
        describe = reinterpret_cast<decltype(describe)>(dlsym(handle_, "afl_custom_describe"));
        init_trim = reinterpret_cast<decltype(init_trim)>(dlsym(handle_, "afl_custom_init_trim"));
        trim_step = reinterpret_cast<decltype(trim_step)>(dlsym(handle_, "afl_custom_trim"));
        post_trim = reinterpret_cast<decltype(post_trim)>(dlsym(handle_, "afl_custom_post_trim"));
        deinit = reinterpret_cast<decltype(deinit)>(dlsym(handle_, "afl_custom_deinit"));
        fuzz_count = reinterpret_cast<decltype(fuzz_count)>(dlsym(handle_, "afl_custom_fuzz_count"));
        ASSERT_TRUE(init && fuzz && describe && init_trim && trim_step && post_trim && deinit && fuzz_count);
    }
    void TearDown() override {
        // TearDown runs even when SetUp failed at dlopen, and then there is no handle to close.
        if (handle_ != nullptr) dlclose(handle_);
    }

    // Makes 50 mutations with one instance and returns them for comparison. It uses EXPECT
    // throughout because GoogleTest's ASSERT macros need a function that returns void.
    std::vector<std::string> run(unsigned seed, const std::string& input, size_t max_size) {
        void* state = init(nullptr, seed);
        std::vector<std::string> outs;
        std::string other = from_hex("01 01 00 00 00 02 41");
        for (int i = 0; i < 50; ++i) {
            unsigned char* out = nullptr;
            // The call takes a pointer it may write through, so each round gets a new copy of the
            // input.
            std::string buf = input;
            const size_t n = fuzz(state, reinterpret_cast<unsigned char*>(buf.data()), buf.size(), &out,
                                  reinterpret_cast<unsigned char*>(other.data()), other.size(), max_size);
            EXPECT_NE(out, nullptr);
            EXPECT_LE(n, max_size);
            // The bytes are copied at once, as the pointer comes from the library and need not
            // hold after the next call or after deinit.
            outs.emplace_back(reinterpret_cast<const char*>(out), n);
            // AFL++ puts the description into the names of queue files, so it must respect the
            // length asked for and hold only lower-case letters and hyphens.
            const std::string d = describe(state, 8);
            EXPECT_LE(d.size(), 8u);
            EXPECT_EQ(d.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string::npos) << d;
        }
        deinit(state);
        return outs;
    }

    void* (*init)(void*, unsigned) = nullptr;
    size_t (*fuzz)(void*, unsigned char*, size_t, unsigned char**, unsigned char*, size_t, size_t) = nullptr;
    const char* (*describe)(void*, size_t) = nullptr;
    int (*init_trim)(void*, unsigned char*, size_t) = nullptr;
    size_t (*trim_step)(void*, unsigned char**) = nullptr;
    int (*post_trim)(void*, unsigned char) = nullptr;
    void (*deinit)(void*) = nullptr;
    unsigned (*fuzz_count)(void*, const unsigned char*, size_t) = nullptr;

private:
    void* handle_ = nullptr;
};

TEST_F(afl_library, carries_no_instrumentation) {
    // The fixture's handle is private, so the test opens the library again. That only raises the
    // reference count, and the dlclose below gives it back without unloading the library under the
    // fixture.
    void* handle = dlopen(RECORD_MUTATOR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr);
    for (const char* symbol : {"__afl_area_ptr", "__afl_manual_init", "__sanitizer_cov_trace_pc_guard"})
        EXPECT_EQ(dlsym(handle, symbol), nullptr) << symbol;
    dlclose(handle);
}

TEST_F(afl_library, fuzzes_within_the_limit_and_repeats_for_a_seed) {
    const std::string input = from_hex("01 55 55 55 55 03 06 00 00 00 68 65 6c 6c 6f 00 ff");
    for (size_t max_size : {size_t{0}, size_t{3}, input.size(), size_t{4096}}) {
        const auto first = run(7, input, max_size);
        EXPECT_EQ(first, run(7, input, max_size));
        // Only the ample limit is sure to leave room for a difference: with a maximum of 0, both
        // seeds give nothing but empty results.
        if (max_size == 4096) { EXPECT_NE(first, run(8, input, max_size)); }
    }
}

TEST_F(afl_library, asks_for_many_mutations_of_the_first_entries_and_few_after) {
    using schedule = record_mutator::fuzz_schedule;
    // With equal counts the test could not tell the burst from what follows, and a steady count of
    // 0 would stop mutation of later entries.
    static_assert(schedule::burst_count > schedule::steady_count && schedule::steady_count > 0);
    unsigned char entry[] = {0x01, 0x55, 0x55, 0x55, 0x55};
    void* first = init(nullptr, 1);
    std::vector<unsigned> counts;
    for (unsigned i = 0; i < schedule::burst_entries + 3; ++i) counts.push_back(fuzz_count(first, entry, sizeof entry));
    std::vector<unsigned> expected(schedule::burst_entries, schedule::burst_count);
    // resize keeps the burst counts and appends three steady ones, to match the three calls made
    // beyond the burst.
    expected.resize(schedule::burst_entries + 3, schedule::steady_count);
    EXPECT_EQ(counts, expected);
    // Each instance (afl-fuzz calls init once) has its own.
    void* second = init(nullptr, 1);
    // The first instance is still alive and past its burst, so a counter shared between instances
    // would give the steady count here.
    EXPECT_EQ(fuzz_count(second, entry, sizeof entry), schedule::burst_count);
    deinit(second);
    deinit(first);
}

TEST_F(afl_library, trims_as_afl_fuzz_drives_it) {
    void* state = init(nullptr, 1);
    std::string input = from_hex("02 41");
    for (int i = 0; i < 30; ++i) input += from_hex("04 61 62 00");
    input += from_hex("01 07 00 00 00");
    // Coverage holds while the integer is there.
    const std::string needed = from_hex("01 07 00 00 00");
    const int steps = init_trim(state, reinterpret_cast<unsigned char*>(input.data()), input.size());
    ASSERT_GT(steps, 0);
    std::string kept = input;
    int index = 0, calls = 0;
    // The call count bounds the loop as in trim above, and the check of index after it tells a
    // finished trim from one stopped by this bound.
    while (index < steps && ++calls <= steps) {
        unsigned char* out = nullptr;
        const size_t n = trim_step(state, &out);
        ASSERT_NE(out, nullptr);
        ASSERT_GT(n, 0u);
        ASSERT_LE(n, kept.size());
        const std::string candidate(reinterpret_cast<const char*>(out), n);
        const bool ok = candidate.find(needed) != std::string::npos;
        if (ok) kept = candidate;
        // The library answers with the next step's index. The verdict must match kept, since the
        // following candidate is cut from what was accepted.
        index = post_trim(state, ok ? 1 : 0);
    }
    EXPECT_EQ(index, steps);
    // Of 32 records, the char and the 30 texts must go and the integer alone remain.
    EXPECT_EQ(kept, needed);
    deinit(state);
}
#endif

}  // namespace
