// The record-aware mutator, and its AFL++ custom mutator interface. Built as
// a shared library for AFL++ with the plain system compiler (afl-fuzz loads
// it; it must not carry AFL++'s instrumentation), and as a static library for
// the libFuzzer target and the tests.
#include "record_mutator.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace record_mutator {

namespace {

constexpr unsigned char type_integer = 0x01;
constexpr unsigned char type_char = 0x02;
constexpr unsigned char type_string = 0x03;
constexpr unsigned char type_text = 0x04;
constexpr unsigned char type_end = 0xff;

uint32_t load_le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint32_t value_le32(const std::string& v) {
    std::array<unsigned char, 4> b{};
    std::memcpy(b.data(), v.data(), std::min(v.size(), b.size()));
    return load_le32(b.data());
}

std::string le32(uint32_t v) {
    return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>((v >> 16) & 0xff),
            static_cast<char>(v >> 24)};
}

unsigned char type_of(kind k) {
    switch (k) {
    case kind::integer:
        return type_integer;
    case kind::character:
        return type_char;
    case kind::string:
        return type_string;
    case kind::text:
        return type_text;
    case kind::end:
        return type_end;
    default:
        return 0x07;
    }
}

bool has_value(const record& r) { return r.what != kind::end && r.what != kind::unknown; }

// The length a string's field holds up to its zero (the whole field without one).
size_t string_length(const std::string& field) {
    const size_t zero = field.find('\0');
    return zero == std::string::npos ? field.size() : zero;
}

// A 32-bit number that a record shows: what a length field or an integer
// could be set to, to tie one record to another.
uint32_t field_number(const record& r, random& rnd) {
    switch (r.what) {
    case kind::integer:
        return value_le32(r.value);
    case kind::character:
        return static_cast<unsigned char>(r.value[0]);
    case kind::string:
        return rnd.one_in(2) ? r.len : static_cast<uint32_t>(string_length(r.value));
    case kind::text:
        return static_cast<uint32_t>(r.value.size() + (rnd.one_in(2) ? 1 : 0));
    default:
        return static_cast<uint32_t>(r.value.size());
    }
}

size_t total_size(const std::vector<record>& records) {
    size_t n = 0;
    for (const record& r : records) n += serialised_size(r);
    return n;
}

// Fixed-width values stay their width whatever a byte mutator made of them.
void fit_width(record& r) {
    if (r.what == kind::integer) r.value.resize(4, '\0');
    if (r.what == kind::character) r.value.resize(1, '\0');
}

// A record of another kind made from r's value, well framed.
void convert(record& r, kind to, random& rnd) {
    const bool had_value = has_value(r);
    if (!had_value) r.value.clear();
    r.what = to;
    r.type = type_of(to);
    switch (to) {
    case kind::integer:
    case kind::character:
        fit_width(r);
        break;
    case kind::string:
        if (r.value.find('\0') == std::string::npos) r.value.push_back('\0');
        r.len = static_cast<uint32_t>(r.value.size());
        break;
    case kind::text:
        std::replace(r.value.begin(), r.value.end(), '\0', 'z');
        r.terminated = true;
        break;
    case kind::unknown:
        r.value.clear();
        do r.type = static_cast<unsigned char>(rnd.next());
        while ((r.type >= type_integer && r.type <= type_text) || r.type == type_end);
        break;
    default:
        r.value.clear();
        break;
    }
}

// The operations, and how often each is picked: a value's bytes most, as
// most of the decoder's branches are on values; ties between a length and
// another record's field next, as no byte mutation makes them but by luck.
// The measurement these weights gave is in fuzz/doc/instance-mix.md ("The record-aware
// mutator").
enum class operation : uint8_t {
    insert,
    erase,
    duplicate,
    repeat,
    swap,
    splice,
    retype,
    length_boundary,
    length_from_field,
    integer_from_length,
    value_bytes,
    zero_byte,
};
struct weighted {
    operation op;
    unsigned weight;
    const char* name;
};
constexpr std::array<weighted, 12> operations{{
    {operation::insert, 3, "ins"},
    {operation::erase, 2, "del"},
    {operation::duplicate, 2, "dup"},
    {operation::repeat, 2, "rep"},
    {operation::swap, 2, "swap"},
    {operation::splice, 2, "splice"},
    {operation::retype, 2, "type"},
    {operation::length_boundary, 3, "len"},
    {operation::length_from_field, 3, "lenof"},
    {operation::integer_from_length, 3, "intof"},
    {operation::value_bytes, 5, "bytes"},
    {operation::zero_byte, 1, "zero"},
}};
constexpr unsigned total_weight() {
    unsigned n = 0;
    for (const weighted& w : operations) n += w.weight;
    return n;
}

const weighted& pick_operation(random& rnd) {
    size_t x = rnd.below(total_weight());
    for (const weighted& w : operations) {
        if (x < w.weight) return w;
        x -= w.weight;
    }
    return operations.back();
}

}  // namespace

namespace {

// Where the record that starts at `at` ends, as the decoder frames it; npos
// when its bytes are not all there, which makes the rest of the input a tail.
constexpr size_t npos = SIZE_MAX;
size_t record_end(const unsigned char* data, size_t size, size_t at) {
    const size_t p = at + 1;
    const size_t avail = size - p;
    switch (data[at]) {
    case type_integer:
        return avail >= 4 ? p + 4 : npos;
    case type_char:
        return avail >= 1 ? p + 1 : npos;
    case type_string:
        return avail >= 4 && load_le32(data + p) <= avail - 4 ? p + 4 + load_le32(data + p) : npos;
    case type_text: {
        const void* zero = std::memchr(data + p, 0, avail);
        return zero == nullptr ? npos : static_cast<size_t>(static_cast<const unsigned char*>(zero) - data) + 1;
    }
    default:
        return p;
    }
}

// The offsets at which the input's records begin (a tail counting as one),
// and its size last.
std::vector<size_t> record_starts(const unsigned char* data, size_t size) {
    std::vector<size_t> starts;
    for (size_t p = 0; p < size; p = std::min(record_end(data, size, p), size)) starts.push_back(p);
    starts.push_back(size);
    return starts;
}

}  // namespace

std::vector<record> parse(const unsigned char* data, size_t size) {
    std::vector<record> records;
    size_t count = 0;
    for (size_t p = 0; p < size; p = std::min(record_end(data, size, p), size)) ++count;
    records.reserve(count);
    const auto* bytes = reinterpret_cast<const char*>(data);
    for (size_t p = 0; p < size;) {
        const size_t end = record_end(data, size, p);
        record r;
        if (end == npos) {
            r.value.assign(bytes + p, size - p);
            records.push_back(std::move(r));
            break;
        }
        r.type = data[p];
        switch (r.type) {
        case type_integer:
        case type_char:
            r.what = r.type == type_integer ? kind::integer : kind::character;
            r.value.assign(bytes + p + 1, end - p - 1);
            break;
        case type_string:
            r.what = kind::string;
            r.len = load_le32(data + p + 1);
            r.value.assign(bytes + p + 5, r.len);
            break;
        case type_text:
            r.what = kind::text;
            r.value.assign(bytes + p + 1, end - p - 2);
            break;
        case type_end:
            r.what = kind::end;
            break;
        default:
            r.what = kind::unknown;
            break;
        }
        records.push_back(std::move(r));
        p = end;
    }
    return records;
}

size_t growth_limit(size_t length, size_t ceiling) {
    return std::min(ceiling, length + std::max<size_t>(length / 4, 32));
}

size_t serialised_size(const record& r) {
    switch (r.what) {
    case kind::tail:
        return r.value.size();
    case kind::string:
        return 5 + r.value.size();
    case kind::text:
        return 1 + r.value.size() + (r.terminated ? 1 : 0);
    case kind::end:
    case kind::unknown:
        return 1;
    default:
        return 1 + r.value.size();
    }
}

namespace {

// One record's bytes, cut at room; returns how many were written.
size_t write_record(const record& r, unsigned char* out, size_t room) {
    size_t n = 0;
    auto put = [&](const void* bytes, size_t size) {
        const size_t take = std::min(size, room - n);
        if (take != 0) std::memcpy(out + n, bytes, take);
        n += take;
        return take == size;
    };
    if (r.what != kind::tail && !put(&r.type, 1)) return n;
    if (r.what == kind::string && !put(le32(r.len).data(), 4)) return n;
    if (has_value(r) && !put(r.value.data(), r.value.size())) return n;
    if (r.what == kind::text && r.terminated) {
        const unsigned char zero = 0;
        put(&zero, 1);
    }
    return n;
}

}  // namespace

size_t serialise(const std::vector<record>& records, unsigned char* out, size_t max_size) {
    size_t n = 0;
    for (const record& r : records) {
        if (n == max_size) break;
        n += write_record(r, out + n, max_size - n);
    }
    return n;
}

uint32_t mutator::interesting_32() {
    static constexpr std::array<uint32_t, 10> values{0,          1,          2,          0x7f,       0x80,
                                                     0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff, 0x10000};
    if (random_.one_in(4)) return static_cast<uint32_t>(random_.next());
    if (random_.one_in(3)) return static_cast<uint32_t>(random_.below(65));
    return values[random_.below(values.size())];
}

// The mutator's own, for engines that offer none to a custom mutator: bits,
// bytes, 32-bit boundaries, and inserted runs, long ones too, so that a value
// can grow past the sizes the decoder treats apart.
size_t mutator::own_byte_mutation(std::string& v, size_t max_size) {
    const size_t room = max_size > v.size() ? max_size - v.size() : 0;
    const size_t choice = v.empty() ? 6 + random_.below(2) : random_.below(9);
    switch (choice) {
    case 0: {
        auto& c = reinterpret_cast<unsigned char&>(v[random_.below(v.size())]);
        c = static_cast<unsigned char>(c ^ (1u << random_.below(8)));
        break;
    }
    case 1:
        v[random_.below(v.size())] = static_cast<char>(random_.next());
        break;
    case 2: {
        static constexpr std::array<unsigned char, 8> bytes{0x00, 0x01, 0x0a, 0x7f, 0x80, 0xfe, 0xff, 0x41};
        v[random_.below(v.size())] = static_cast<char>(bytes[random_.below(bytes.size())]);
        break;
    }
    case 3: {
        const size_t at = random_.below(v.size());
        const auto delta = static_cast<unsigned char>(1 + random_.below(16));
        auto& c = reinterpret_cast<unsigned char&>(v[at]);
        c = static_cast<unsigned char>(random_.one_in(2) ? c + delta : c - delta);
        break;
    }
    case 4: {
        if (v.size() < 4) return v.size();
        const std::string b = le32(interesting_32());
        v.replace(random_.below(v.size() - 3), 4, b);
        break;
    }
    case 5: {
        const size_t at = random_.below(v.size());
        v.erase(at, 1 + random_.below(std::min<size_t>(v.size() - at, 16)));
        break;
    }
    case 6:
    case 7: {
        if (room == 0) return v.size();
        // Mostly short; one in four up to 512, past the 256 bytes of a long value.
        const size_t want = random_.one_in(4) ? 1 + random_.below(512) : 1 + random_.below(8);
        const size_t n = std::min(want, room);
        std::string run(n, static_cast<char>(random_.next()));
        if (choice == 7)
            for (char& c : run) c = static_cast<char>(random_.next());
        v.insert(random_.below(v.size() + 1), run);
        break;
    }
    default: {
        if (room == 0) return v.size();
        const size_t from = random_.below(v.size());
        const size_t n = std::min({v.size() - from, room, size_t{64}});
        v.insert(random_.below(v.size() + 1), v.substr(from, n));
        break;
    }
    }
    return v.size();
}

size_t mutator::mutate_bytes(std::string& value, size_t max_size) {
    max_size = std::max<size_t>(max_size, 1);
    if (bytes_ == nullptr) return own_byte_mutation(value, max_size);
    const size_t old = value.size();
    // No byte mutation of libFuzzer's more than doubles a value or adds more
    // than 128 bytes to it in one step: room beyond that is only zero-filled.
    max_size = std::min(max_size, 2 * old + 128);
    value.resize(std::max(old, max_size));
    const size_t n = bytes_(reinterpret_cast<unsigned char*>(value.data()), old, max_size);
    value.resize(std::min(n, max_size));
    return value.size();
}

record mutator::fresh_record(const std::vector<record>& records) {
    if (!records.empty() && random_.one_in(3)) {
        record copy = records[random_.below(records.size())];
        if (copy.what != kind::tail) return copy;
    }
    record r;
    static constexpr std::array<kind, 10> kinds{kind::integer,   kind::integer, kind::integer, kind::character,
                                                kind::character, kind::string,  kind::string,  kind::string,
                                                kind::text,      kind::text};
    const kind k =
        random_.one_in(10) ? (random_.one_in(2) ? kind::end : kind::unknown) : kinds[random_.below(kinds.size())];
    switch (k) {
    case kind::integer:
        r.value = le32(interesting_32());
        break;
    case kind::character:
        r.value.assign(1, static_cast<char>(random_.next()));
        break;
    case kind::string:
    case kind::text: {
        const size_t n = random_.below(9);
        for (size_t i = 0; i < n; ++i) r.value.push_back(static_cast<char>('a' + random_.below(26)));
        break;
    }
    default:
        break;
    }
    convert(r, k, random_);
    return r;
}

// One operation on the records; false when it did not apply (no record of
// the kind it needs), so that another is tried.
bool mutator::apply_one(std::vector<record>& records, const unsigned char* other, size_t other_size, size_t max_size) {
    const weighted& w = pick_operation(random_);
    const size_t n = records.size();
    const size_t total = total_size(records);
    const size_t room = max_size > total ? max_size - total : 0;
    auto pick_where = [&](auto&& want) -> size_t {
        // A uniform pick among the records that qualify; n when none does.
        size_t seen = 0, chosen = n;
        for (size_t i = 0; i < n; ++i)
            if (want(records[i]) && random_.one_in(++seen)) chosen = i;
        return chosen;
    };
    switch (w.op) {
    case operation::insert:
        records.insert(records.begin() + static_cast<std::ptrdiff_t>(random_.below(n + 1)), fresh_record(records));
        break;
    case operation::erase: {
        if (n == 0) return false;
        const size_t at = random_.below(n);
        const size_t count = random_.one_in(4) ? 1 + random_.below(std::min<size_t>(n - at, 8)) : 1;
        records.erase(records.begin() + static_cast<std::ptrdiff_t>(at),
                      records.begin() + static_cast<std::ptrdiff_t>(at + count));
        break;
    }
    case operation::duplicate: {
        if (n == 0) return false;
        const record copy = records[random_.below(n)];
        records.insert(records.begin() + static_cast<std::ptrdiff_t>(random_.below(n + 1)), copy);
        break;
    }
    case operation::repeat: {
        // A run of records repeated in place, to reach deep into a stream in
        // one step; as many copies as fit, up to 32.
        if (n == 0) return false;
        const size_t at = random_.below(n);
        const size_t len = 1 + random_.below(std::min<size_t>(n - at, 4));
        size_t bytes = 0;
        for (size_t i = at; i < at + len; ++i) bytes += serialised_size(records[i]);
        size_t copies = 1 + random_.below(32);
        if (bytes != 0) copies = std::min(copies, std::max<size_t>(room / bytes, 1));
        const std::vector<record> run(records.begin() + static_cast<std::ptrdiff_t>(at),
                                      records.begin() + static_cast<std::ptrdiff_t>(at + len));
        for (size_t c = 0; c < copies; ++c)
            records.insert(records.begin() + static_cast<std::ptrdiff_t>(at + len), run.begin(), run.end());
        break;
    }
    case operation::swap: {
        if (n < 2) return false;
        const size_t a = random_.below(n);
        // Mostly a neighbour: what one record means can hang on the one before.
        size_t b = random_.one_in(2) ? (a + 1 < n ? a + 1 : a - 1) : random_.below(n);
        if (b == a) b = (a + 1) % n;
        std::swap(records[a], records[b]);
        break;
    }
    case operation::splice: {
        const std::vector<record> from = other_size != 0 ? parse(other, other_size) : records;
        if (from.empty()) return false;
        const size_t at = random_.below(from.size());
        const size_t len = 1 + random_.below(std::min<size_t>(from.size() - at, 8));
        const size_t to = random_.below(n + 1);
        // Sometimes in place of as many records of this input.
        const size_t replace = random_.one_in(2) ? std::min(len, n - to) : 0;
        records.erase(records.begin() + static_cast<std::ptrdiff_t>(to),
                      records.begin() + static_cast<std::ptrdiff_t>(to + replace));
        records.insert(records.begin() + static_cast<std::ptrdiff_t>(to),
                       from.begin() + static_cast<std::ptrdiff_t>(at),
                       from.begin() + static_cast<std::ptrdiff_t>(at + len));
        break;
    }
    case operation::retype: {
        const size_t at = pick_where([](const record& r) { return r.what != kind::tail; });
        if (at == n) return false;
        record& r = records[at];
        static constexpr std::array<unsigned char, 6> types{type_integer, type_char, type_string,
                                                            type_text,    type_end,  0x00};
        if (random_.one_in(2)) {
            // The type byte alone: the record's bytes are read anew.
            r.type = types[random_.below(types.size())];
            if (r.type == 0x00) r.type = static_cast<unsigned char>(random_.next());
        } else {
            static constexpr std::array<kind, 6> kinds{kind::integer, kind::character, kind::string,
                                                       kind::text,    kind::end,       kind::unknown};
            convert(r, kinds[random_.below(kinds.size())], random_);
        }
        break;
    }
    case operation::length_boundary: {
        const size_t at = pick_where([](const record& r) { return r.what == kind::string; });
        if (at == n) return false;
        record& r = records[at];
        const size_t strlen = string_length(r.value);
        size_t rest = r.value.size();
        for (size_t i = at + 1; i < n; ++i) rest += serialised_size(records[i]);
        const std::array<uint64_t, 9> bounds{0,    strlen,   strlen + 1,  r.value.size(), r.value.size() + 1,
                                             rest, rest + 1, 0x80000000u, 0xffffffffu};
        const size_t which = random_.below(bounds.size());
        r.len = static_cast<uint32_t>(std::min<uint64_t>(bounds[which], UINT32_MAX));
        // The small ones, half the time with the field cut or padded to match.
        if (which < 5 && random_.one_in(2) && (r.len <= r.value.size() || r.len - r.value.size() <= room))
            r.value.resize(r.len, '\0');
        break;
    }
    case operation::length_from_field:
    case operation::integer_from_length: {
        const bool to_length = w.op == operation::length_from_field;
        const kind target = to_length ? kind::string : kind::integer;
        const size_t at = pick_where([&](const record& r) { return r.what == target; });
        if (at == n || n < 2) return false;
        // The neighbour half the time: the one before a length, the one after an integer.
        size_t from = to_length ? at - 1 : at + 1;
        if (from >= n || random_.one_in(2)) {
            from = random_.below(n - 1);
            if (from >= at) ++from;
        }
        if (!has_value(records[from])) return false;
        uint32_t v = field_number(records[from], random_);
        if (random_.one_in(8)) v += random_.one_in(2) ? 1u : UINT32_MAX;
        if (to_length) records[at].len = v;
        else records[at].value = le32(v);
        break;
    }
    case operation::value_bytes: {
        const size_t at = pick_where(has_value);
        if (at == n) return false;
        record& r = records[at];
        const size_t before = r.value.size();
        const bool fixed = r.what == kind::integer || r.what == kind::character;
        const bool had_zero = r.value.find('\0') != std::string::npos;
        mutate_bytes(r.value, fixed ? before : before + room);
        fit_width(r);
        // The zero byte is kept, most of the time, so that the record keeps its frame.
        const bool keep_zero = !random_.one_in(8);
        if (r.what == kind::string) {
            if (r.len == before) r.len = static_cast<uint32_t>(r.value.size());
            if (keep_zero && had_zero && !r.value.empty() && r.value.find('\0') == std::string::npos)
                r.value.back() = '\0';
        }
        if (r.what == kind::text && keep_zero) std::replace(r.value.begin(), r.value.end(), '\0', 'z');
        break;
    }
    case operation::zero_byte: {
        const size_t at = pick_where([](const record& r) { return r.what == kind::string || r.what == kind::text; });
        if (at == n) return false;
        record& r = records[at];
        if (r.what == kind::text) {
            r.terminated = !r.terminated;
        } else if (r.value.find('\0') != std::string::npos) {
            std::replace(r.value.begin(), r.value.end(), '\0', 'z');
        } else if (!r.value.empty()) {
            r.value.back() = '\0';
        } else {
            return false;
        }
        break;
    }
    }
    if (!description_.empty()) description_ += '-';
    description_ += w.name;
    return true;
}

bool mutator::engine_pass_taken(size_t max_size) {
    return bytes_ != nullptr && whole_input_share_ != 0 && max_size != 0 && random_.below(100) < whole_input_share_;
}

// The engine's own pass over the whole case: what it knows of the target's
// comparisons (libFuzzer's tables of compared values) sets a value anywhere
// in one step, which no record-level stack matches.
size_t mutator::engine_pass(const unsigned char* data, size_t size, unsigned char* out, size_t max_size) {
    const size_t n = std::min(size, max_size);
    if (out != data && n != 0) std::memmove(out, data, n);
    description_ = "engine";
    return std::min(bytes_(out, n, max_size), max_size);
}

size_t mutator::mutate(const unsigned char* data, size_t size, const unsigned char* other, size_t other_size,
                       unsigned char* out, size_t max_size) {
    description_.clear();
    if (engine_pass_taken(max_size)) return engine_pass(data, size, out, max_size);
    std::vector<record> records = parse(data, size);
    // A stack of 1, 2, 4 or 8 operations, the smaller stacks more often.
    const size_t stack = size_t{1} << random_.below(4);
    size_t applied = 0;
    for (size_t tries = 0; applied < stack && tries < 4 * stack; ++tries)
        if (apply_one(records, other, other_size, max_size)) ++applied;
    return serialise(records, out, max_size);
}

size_t mutator::cross_over(const unsigned char* a, size_t a_size, const unsigned char* b, size_t b_size,
                           unsigned char* out, size_t max_size) {
    // On the records' bounds alone: the records' bytes are the input's own,
    // so a run of them is a run of bytes, and nothing is parsed or copied
    // but what is written.
    if (engine_pass_taken(max_size)) return engine_pass(a, a_size, out, max_size);
    const std::vector<size_t> first = record_starts(a, a_size);
    const std::vector<size_t> second = record_starts(b, b_size);
    const size_t n1 = first.size() - 1, n2 = second.size() - 1;
    description_ = "cross";
    std::array<std::pair<const unsigned char*, size_t>, 3> pieces{{{a, a_size}, {b, 0}, {a, 0}}};
    if (n2 != 0) {
        const size_t cut = random_.below(n1 + 1);
        const size_t resume = cut + random_.below(n1 - cut + 1);
        const size_t from = random_.below(n2);
        const size_t len = 1 + random_.below(n2 - from);
        pieces = {{{a, first[cut]},
                   {b + second[from], second[from + len] - second[from]},
                   {a + first[resume], a_size - first[resume]}}};
    }
    const auto write = [&](unsigned char* to) {
        size_t n = 0;
        for (const auto& [bytes, size] : pieces) {
            const size_t take = std::min(size, max_size - n);
            if (take != 0) std::memcpy(to + n, bytes, take);
            n += take;
        }
        return n;
    };
    // Assembled apart where out is one of the inputs, which it overwrites.
    const auto overlaps = [&](const unsigned char* p, size_t size) {
        return size != 0 && out < p + size && p < out + max_size;
    };
    if (max_size != 0 && (overlaps(a, a_size) || overlaps(b, b_size))) {
        std::string assembled(max_size, '\0');
        const size_t n = write(reinterpret_cast<unsigned char*>(assembled.data()));
        std::memcpy(out, assembled.data(), n);
        return n;
    }
    return write(out);
}

size_t trimmer::start(const unsigned char* data, size_t size) {
    records_ = parse(data, size);
    const size_t n = records_.size();
    done_ = n < 2;
    taken_ = 0;
    steps_ = 0;
    if (done_) return 0;
    // Runs from a quarter of the records down to one, or to 1/256 of them
    // on long inputs, as AFL++ bounds its own byte trimming.
    run_ = std::max<size_t>(n / 4, 1);
    least_run_ = std::max<size_t>(n / 256, 1);
    at_ = 0;
    for (size_t r = run_; r >= least_run_; r /= 2) {
        steps_ += (n + r - 1) / r;
        if (r == 1) break;
    }
    settle();
    return steps_;
}

// Moves on to the next run that can be removed without removing everything.
void trimmer::settle() {
    while (!done_) {
        const size_t n = records_.size();
        if (n >= 2 && at_ < n && std::min(run_, n - at_) < n) return;
        if (run_ <= least_run_ || n < 2) {
            done_ = true;
            return;
        }
        run_ /= 2;
        at_ = 0;
    }
}

const std::string& trimmer::candidate() {
    candidate_.clear();
    if (done_) return candidate_;
    const size_t end = std::min(at_ + run_, records_.size());
    for (size_t i = 0; i < records_.size(); ++i) {
        if (i >= at_ && i < end) continue;
        const size_t old = candidate_.size();
        const size_t size = serialised_size(records_[i]);
        candidate_.resize(old + size);
        write_record(records_[i], reinterpret_cast<unsigned char*>(candidate_.data() + old), size);
    }
    return candidate_;
}

size_t trimmer::finish_step(bool kept) {
    if (done_) return steps_;
    const size_t end = std::min(at_ + run_, records_.size());
    if (kept)
        records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(at_),
                       records_.begin() + static_cast<std::ptrdiff_t>(end));
    else at_ = end;
    ++taken_;
    settle();
    // While steps remain, an index short of the end, however many the
    // estimate was off by.
    return done_ ? steps_ : std::min(taken_, steps_ - 1);
}

}  // namespace record_mutator

// AFL++'s custom mutator interface (AFL_CUSTOM_MUTATOR_LIBRARY). afl-fuzz
// keeps its own havoc and splicing; this adds a record-level stage and
// replaces its byte trimming, which cuts records apart.
namespace {

struct afl_state {
    explicit afl_state(unsigned int seed) : mutator(seed) {}
    record_mutator::mutator mutator;
    record_mutator::trimmer trimmer;
    record_mutator::fuzz_schedule schedule;
    std::vector<unsigned char> out;
    std::string description;
};

}  // namespace

#define RECORD_MUTATOR_EXPORT extern "C" __attribute__((visibility("default")))

RECORD_MUTATOR_EXPORT void* afl_custom_init(void* /*afl*/, unsigned int seed) {
    return new (std::nothrow) afl_state(seed);
}

RECORD_MUTATOR_EXPORT void afl_custom_deinit(void* data) { delete static_cast<afl_state*>(data); }

RECORD_MUTATOR_EXPORT size_t afl_custom_fuzz(void* data, unsigned char* buf, size_t buf_size, unsigned char** out_buf,
                                             unsigned char* add_buf, size_t add_buf_size, size_t max_size) {
    auto* state = static_cast<afl_state*>(data);
    try {
        if (state->out.size() < std::max<size_t>(max_size, 1)) state->out.resize(std::max<size_t>(max_size, 1));
        *out_buf = state->out.data();
        return state->mutator.mutate(buf, buf_size, add_buf, add_buf == nullptr ? 0 : add_buf_size, state->out.data(),
                                     max_size);
    } catch (const std::bad_alloc&) {
        // No memory for this mutation: afl-fuzz skips a case of size 0.
        *out_buf = buf;
        return 0;
    }
}

RECORD_MUTATOR_EXPORT unsigned int afl_custom_fuzz_count(void* data, const unsigned char* /*buf*/,
                                                         size_t /*buf_size*/) {
    return static_cast<afl_state*>(data)->schedule.next();
}

RECORD_MUTATOR_EXPORT const char* afl_custom_describe(void* data, size_t max_description_len) {
    auto* state = static_cast<afl_state*>(data);
    state->description = state->mutator.description().substr(0, max_description_len);
    return state->description.c_str();
}

RECORD_MUTATOR_EXPORT int afl_custom_init_trim(void* data, unsigned char* buf, size_t buf_size) {
    auto* state = static_cast<afl_state*>(data);
    try {
        return static_cast<int>(std::min<size_t>(state->trimmer.start(buf, buf_size), INT_MAX));
    } catch (const std::bad_alloc&) {
        return 0;  // untrimmed
    }
}

RECORD_MUTATOR_EXPORT size_t afl_custom_trim(void* data, unsigned char** out_buf) {
    auto* state = static_cast<afl_state*>(data);
    // Copied out, so that the buffer afl-fuzz is given stays ours and the
    // same one. A candidate is never empty while steps remain.
    const std::string& candidate = state->trimmer.candidate();
    state->out.assign(candidate.begin(), candidate.end());
    state->out.push_back(0);
    *out_buf = state->out.data();
    return candidate.size();
}

RECORD_MUTATOR_EXPORT int afl_custom_post_trim(void* data, unsigned char success) {
    auto* state = static_cast<afl_state*>(data);
    return static_cast<int>(std::min<size_t>(state->trimmer.finish_step(success != 0), INT_MAX));
}

#ifdef RECORD_MUTATOR_LIBFUZZER
// libFuzzer's hooks, for the targets that fuzz with the mutator in place of
// libFuzzer's byte mutations: each value is still mutated by libFuzzer's own
// LLVMFuzzerMutate (with -dict's tokens). It is absent under other drivers
// (AFL++'s, the replay main), where the mutator's own byte mutations stand in.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size) __attribute__((weak));

namespace {
// The share of the hooks' calls, in percent, that are libFuzzer's own
// mutation of the whole case (whose own cross-over takes the same second
// case as the custom one). With a custom mutator libFuzzer calls nothing
// else of its own, and calls the cross-over as often as the mutator. The
// measurement it comes from is in fuzz/doc/instance-mix.md ("The record-aware mutator").
constexpr unsigned libfuzzer_whole_input_share = 75;
}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
    record_mutator::mutator m(seed, LLVMFuzzerMutate, libfuzzer_whole_input_share);
    return m.mutate(data, size, nullptr, 0, data, record_mutator::growth_limit(size, max_size));
}

extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1, const uint8_t* data2, size_t size2,
                                            uint8_t* out, size_t max_out_size, unsigned int seed) {
    record_mutator::mutator m(seed, LLVMFuzzerMutate, libfuzzer_whole_input_share);
    return m.cross_over(data1, size1, data2, size2, out, record_mutator::growth_limit(size1, max_out_size));
}
#endif
