// Every fault, in turn: recdump and recasm run under fault_inject.so, which
// makes the Nth call of malloc, realloc, open, openat, getrandom, fstat,
// read, write, fcntl, fchown, fchmod, fsync, close, renameat, renameat2,
// linkat or unlinkat fail, for N = 1, 2, ... and every way that call can
// fail, then return short, then be interrupted. Whatever happens, the
// program ends by itself, with 0 and the output of a fault-free run, or with
// 1, a prefix of that output (for recasm: OUTPUT as it was) and one of its
// documented messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "bytes.hpp"
#include "process.hpp"
#include "recasm_temporaries.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

const std::string recdump = RECDUMP_BINARY;
const std::string recasm = RECASM_BINARY;
const std::string library = FAULT_LIBRARY;
const fs::path source_dir = SOURCE_DIR;

struct call {
    std::string function;
    int fd = -1;
    std::vector<std::string> ways;  // how it can be made to fail, as fault_inject.so knows it
    std::string injected;           // the way it failed, or empty
};

std::vector<call> read_trace(const std::string& path) {
    std::vector<call> calls;
    std::istringstream in(slurp(path));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        long n;
        call c;
        std::string ways;
        words >> n >> c.function >> c.fd >> ways >> c.injected;
        std::istringstream list(ways);
        for (std::string w; std::getline(list, w, ',');) c.ways.push_back(w);
        calls.push_back(c);
    }
    return calls;
}

bool harmless(const std::string& way) { return way == "short" || way == "eintr"; }

// Faults that recasm has a way around, so that its run must still succeed:
// a kernel or a file system that cannot rename without replacing, one
// without hard links, no random numbers for a temporary name, a temporary
// name that is taken, an owner or a group that cannot be kept.
bool worked_around(const std::string& function, const std::string& way) {
    return (function == "renameat2" && (way == "EINVAL" || way == "ENOSYS")) ||
           (function == "linkat" && (way == "EPERM" || way == "EOPNOTSUPP" || way == "ENOSYS")) ||
           function == "getrandom" || (function == "openat" && way == "EEXIST") ||
           (function == "fchown" && (way == "EPERM" || way == "EINVAL"));
}

// recdump's messages that end a run with status 1.
bool failure_message(const std::string& line) {
    static const std::regex documented(
        "Failed to open '.*'|Failed to read '.*'|File '.*' is larger than 4294967295 bytes|"
        "Failed to allocate [0-9]+ bytes of memory|Truncated (integer|char|string|text) record at offset [0-9]+|"
        "String record at offset [0-9]+ overflows its [0-9]+-byte field|Failed to write to standard output");
    return std::regex_match(line, documented);
}

bool diagnostic(const std::string& line) {
    return failure_message(line) ||
           (line.size() == 21 && line.compare(0, 19, "Unknown data type '") == 0 && line[20] == '\'');
}

// Whether `got` is `want` with some of its diagnostic lines left out. With
// `prefix`, `got` may stop anywhere, even inside a line.
bool matches_dropping_diagnostics(const std::string& got, const std::string& want, bool prefix) {
    size_t at = 0;
    size_t from = 0;
    while (from < want.size()) {
        const size_t nl = want.find('\n', from);
        const size_t end = nl == std::string::npos ? want.size() : nl + 1;
        const std::string line = want.substr(from, end - from);
        from = end;
        if (got.compare(at, line.size(), line) == 0) {
            at += line.size();
            continue;
        }
        if (at == got.size() && prefix) return true;
        if (diagnostic(line.substr(0, line.size() - 1))) continue;
        // The last line got may be cut short.
        return prefix && line.compare(0, got.size() - at, got, at, got.size() - at) == 0;
    }
    return at == got.size();
}

// Cuts a final failure message off `s`, also one glued to a line cut short;
// false when there is none.
bool cut_failure_message(std::string& s) {
    if (s.empty() || s.back() != '\n') return false;
    const size_t start = s.rfind('\n', s.size() - 2);
    const size_t line = start == std::string::npos ? 0 : start + 1;
    for (size_t p = line; p + 1 < s.size(); ++p) {
        if (failure_message(s.substr(p, s.size() - 1 - p))) {
            s.erase(p);
            return true;
        }
    }
    return false;
}

enum class output { file, pipe, shared };

struct outcome {
    process_result r;
    std::string out;  // standard output, wherever it went
    std::vector<call> trace;
};

class fault_test : public temp_dir_test {
protected:
    // `lacking`: the calls that the file system of the run lacks, for
    // FAULT_LACKING. `while_running` as for run_process.
    outcome run(const std::vector<std::string>& argv, output mode, long at, const std::string& way,
                const std::string& lacking = "", const std::function<void(pid_t)>& while_running = {}) {
        const std::string trace = dir + "/trace";
        fs::remove(trace);
        process_options opts;
        opts.env = {"LD_PRELOAD=" + library, "FAULT_TRACE=" + trace, "FAULT_AT=" + std::to_string(at),
                    "FAULT_KIND=" + way, "FAULT_LACKING=" + lacking};
        opts.timeout_seconds = 30;
        opts.while_running = while_running;
        if (mode == output::file) opts.stdout_path = dir + "/stdout";
        opts.merge_stderr = mode == output::shared;
        outcome o;
        o.r = run_process(argv, opts);
        o.out = mode == output::file ? slurp(dir + "/stdout") : o.r.out;
        o.trace = read_trace(trace);
        return o;
    }

    // The injected call of a run, if any.
    static const call* injected(const outcome& o) {
        for (const call& c : o.trace)
            if (!c.injected.empty()) return &c;
        return nullptr;
    }

    // Every fault of every call of a fault-free run of recdump on `input`.
    void every_fault_of_recdump(const std::string& input, output mode) {
        const std::vector<std::string> argv = {recdump, input};
        const outcome clean = run(argv, mode, 0, "");
        ASSERT_EQ(clean.r.signal, 0);
        for (long n = 1;; ++n) {
            const size_t index = static_cast<size_t>(n - 1);
            if (index >= clean.trace.size()) {
                // Past the last call: nothing is injected and nothing changes.
                const outcome o = run(argv, mode, n, "EIO");
                EXPECT_EQ(injected(o), nullptr);
                EXPECT_EQ(o.out, clean.out);
                EXPECT_EQ(o.r.status, clean.r.status);
                break;
            }
            for (const std::string& way : clean.trace[index].ways) {
                const outcome o = run(argv, mode, n, way);
                const call* c = injected(o);
                ASSERT_NE(c, nullptr) << "call " << n << " was not " << clean.trace[index].function;
                ++faults;
                std::ostringstream what;
                what << "call " << n << " " << c->function << " fd " << c->fd << " " << way << " on " << input;
                check_recdump(clean, o, *c, mode, what.str());
                if (HasFailure()) return;
            }
        }
    }

    static void check_recdump(const outcome& clean, const outcome& o, const call& c, output mode,
                              const std::string& what) {
        ASSERT_EQ(o.r.signal, 0) << what;
        if (harmless(c.injected)) {
            EXPECT_EQ(o.out, clean.out) << what;
            EXPECT_EQ(o.r.err, clean.r.err) << what;
            EXPECT_EQ(o.r.status, clean.r.status) << what;
            return;
        }
        ASSERT_TRUE(o.r.status == 0 || o.r.status == 1) << what;
        // A diagnostic may be lost only when its own write failed.
        const bool err_write = c.function == "write" && (c.fd == 2 || mode == output::shared);
        if (o.r.status == 0) {
            EXPECT_EQ(clean.r.status, 0) << what;
            // Where the diagnostics are: in their own stream, or among the lines.
            const bool shared = mode == output::shared;
            const std::string& got = shared ? o.out : o.r.err;
            const std::string& want = shared ? clean.out : clean.r.err;
            if (!shared) { EXPECT_EQ(o.out, clean.out) << what; }
            EXPECT_TRUE(matches_dropping_diagnostics(got, want, false)) << what << "\n" << got;
            if (!err_write) { EXPECT_EQ(got, want) << what; }
            return;
        }
        if (mode == output::shared) {
            std::string got = o.out;
            EXPECT_TRUE(cut_failure_message(got) || err_write) << what << ": no message at the end of\n" << o.out;
            // After a failed write of standard output only diagnostics follow,
            // behind the lines that write lost.
            while (c.function == "write" && c.fd == 1 && !got.empty()) {
                const size_t nl = got.size() < 2 ? std::string::npos : got.rfind('\n', got.size() - 2);
                const size_t start = nl == std::string::npos ? 0 : nl + 1;
                if (!diagnostic(got.substr(start, got.size() - 1 - start))) break;
                got.erase(start);
            }
            EXPECT_TRUE(matches_dropping_diagnostics(got, clean.out, true)) << what << "\n" << o.out;
        } else {
            EXPECT_EQ(clean.out.compare(0, o.out.size(), o.out), 0) << what << ": not a prefix";
            std::string err = o.r.err;
            EXPECT_TRUE(cut_failure_message(err) || err_write) << what << ": no message at the end of\n" << o.r.err;
            EXPECT_TRUE(matches_dropping_diagnostics(err, clean.r.err, true)) << what << "\n" << o.r.err;
        }
    }

    long faults = 0;
};

// A stream of several MiB of integers, chars and texts: the output goes out
// in many blocks, each a write that can fail or fall short.
std::string large_stream() {
    std::string s;
    uint32_t x = 12345;
    while (s.size() < (3u << 20)) {
        x = x * 1103515245u + 12345u;
        switch (x >> 30) {
        case 0:
            s += {'\x01', static_cast<char>(x), static_cast<char>(x >> 8), 'a', 'b'};
            break;
        case 1:
            s += {'\x02', static_cast<char>(x >> 16)};
            break;
        default:
            s += '\x04' + std::string(x >> 26, 't') + std::string(1, '\0');
            break;
        }
    }
    return s;
}

class recdump_faults : public fault_test, public testing::WithParamInterface<output> {};

TEST_P(recdump_faults, every_call_fails_in_turn) {
    std::vector<std::string> inputs;
    for (const char* seed : {"all-kinds", "string-huge-field", "truncated-text", "many-unknown-types"}) {
        // A seed that is missing would test nothing but the open failure.
        const auto path = source_dir / "fuzz" / "data" / "corpus" / seed;
        ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path;
        inputs.push_back(path.string());
    }
    inputs.push_back(file("unknown-then-records", std::string("\x41\x02\x42\x05\xfe\x04hi\0\x01\x01\x02\x03\x04", 14)));
    inputs.push_back(file("large", large_stream()));
    for (const std::string& input : inputs) {
        every_fault_of_recdump(input, GetParam());
        if (HasFailure()) return;
    }
    std::printf("faults: %ld injected\n", faults);
}

INSTANTIATE_TEST_SUITE_P(output, recdump_faults, testing::Values(output::file, output::pipe, output::shared),
                         [](const testing::TestParamInfo<output>& i) {
                             return std::string(i.param == output::file   ? "to_a_file"
                                                : i.param == output::pipe ? "to_a_pipe"
                                                                          : "shared_with_stderr");
                         });

// The calls of a clean run of recasm that replace OUTPUT: from the making
// of the temporary file on, the writes and the close of its descriptor, the
// owner, the mode, the sync, and the rename or link into place. recasm may
// get round some of their faults (worked_around), and must fail on every
// other; it is elsewhere that a fault may go unnoticed, as in a close of the
// listing.
std::vector<bool> replacement_steps(const std::vector<call>& trace) {
    std::vector<bool> steps(trace.size(), false);
    const auto made = std::find_if(trace.begin(), trace.end(), [](const call& c) {
        return c.function == "openat" && std::find(c.ways.begin(), c.ways.end(), "EEXIST") != c.ways.end();
    });
    const auto sync = std::find_if(trace.begin(), trace.end(), [](const call& c) { return c.function == "fsync"; });
    if (made == trace.end() || sync == trace.end()) return steps;
    static const std::vector<std::string> of_the_file = {"fchown",    "fchmod", "fsync",   "renameat",
                                                         "renameat2", "linkat", "unlinkat"};
    for (auto c = made; c != trace.end(); ++c)
        steps[static_cast<size_t>(c - trace.begin())] =
            c == made || std::find(of_the_file.begin(), of_the_file.end(), c->function) != of_the_file.end() ||
            ((c->function == "write" || c->function == "close") && c->fd == sync->fd);
    return steps;
}

// recasm on a listing whose padding takes many blocks, over an OUTPUT that
// exists and one that does not yet, on file systems that lack ways of making
// a name that must still be free: either OUTPUT is the whole stream, or it
// is as it was (or still missing), and no temporary file is left beside it.
TEST_F(fault_test, recasm_every_call_fails_in_turn) {
    const std::string listing = file("in.lst", "c: 0x41\ns[300000]: padded\n#: text\ni: 0x01020304\nend\n");
    const std::string output_path = dir + "/out.rec";
    const std::string old = "old bytes";
    auto temporaries = [&] { return recasm_temporaries(dir); };
    const std::vector<std::string> argv = {recasm, listing, output_path};
    // What the file system lacks (see fault_inject.cpp), and the calls that
    // must then be in the trace, besides those of every replacement.
    const struct {
        bool exists;
        const char* lacking;
        std::vector<const char*> steps;
    } cases[] = {
        {true, "", {"fchown", "renameat"}},
        {false, "", {"renameat2"}},
        {false, "renameat2", {"linkat", "unlinkat"}},  // as NFS
        {false, "renameat2,linkat", {"renameat"}},
    };
    for (const auto& k : cases) {
        const bool exists = k.exists;
        auto reset = [&] {
            fs::remove(output_path);
            if (exists) std::ofstream(output_path, std::ios::binary) << old;
        };
        auto as_it_was = [&] { return exists ? slurp(output_path) == old : !fs::exists(output_path); };
        const std::string config = std::string(exists ? "existing" : "new") + " output" +
                                   (*k.lacking != '\0' ? std::string(", lacking ") + k.lacking : "");
        reset();
        const outcome clean = run(argv, output::pipe, 0, "", k.lacking);
        ASSERT_EQ(clean.r.status, 0) << config << ": " << clean.r.err;
        const std::string complete = slurp(output_path);
        ASSERT_GT(complete.size(), 300000u);
        // Every step of replacing OUTPUT is among the calls that fail in turn.
        std::vector<const char*> steps = {"open", "openat", "getrandom", "write", "fchmod", "fsync", "close"};
        steps.insert(steps.end(), k.steps.begin(), k.steps.end());
        for (const char* step : steps)
            EXPECT_TRUE(
                std::any_of(clean.trace.begin(), clean.trace.end(), [&](const call& c) { return c.function == step; }))
                << config << ": " << step << " is not in the trace";
        const std::vector<bool> replacing = replacement_steps(clean.trace);
        for (long n = 1;; ++n) {
            const size_t index = static_cast<size_t>(n - 1);
            if (index >= clean.trace.size()) break;
            for (const std::string& way : clean.trace[index].ways) {
                reset();
                const outcome o = run(argv, output::pipe, n, way, k.lacking);
                const call* c = injected(o);
                ASSERT_NE(c, nullptr);
                ++faults;
                std::string what = config;
                what.append(": call ")
                    .append(std::to_string(n))
                    .append(" ")
                    .append(c->function)
                    .append(" ")
                    .append(way);
                ASSERT_EQ(o.r.signal, 0) << what;
                if (c->function == "unlinkat" && replacing[index]) {
                    // OUTPUT has its new name already, and the temporary file
                    // stays as a second one: said, and a failure.
                    EXPECT_EQ(o.r.status, 1) << what;
                    EXPECT_EQ(slurp(output_path), complete) << what;
                    const auto left = temporaries();
                    ASSERT_EQ(left.size(), 1u) << what;
                    const std::string said = "recasm: wrote '" + output_path + "', but its temporary name '" +
                                             left[0].filename().string() + "' stays beside it: ";
                    EXPECT_EQ(o.r.err.rfind(said, 0), 0u) << what << ": " << o.r.err;
                    fs::remove(left[0]);
                } else if (harmless(way) || worked_around(c->function, way) || (!replacing[index] && o.r.status == 0)) {
                    EXPECT_EQ(o.r.status, 0) << what << ": " << o.r.err;
                    EXPECT_EQ(slurp(output_path), complete) << what;
                } else {
                    EXPECT_EQ(o.r.status, 1) << what;
                    EXPECT_TRUE(as_it_was()) << what;
                    const bool err_write = c->function == "write" && c->fd == 2;
                    EXPECT_TRUE(o.r.err.rfind("recasm: ", 0) == 0 || err_write) << what << ": " << o.r.err;
                }
                EXPECT_TRUE(temporaries().empty()) << what;
                if (HasFailure()) return;
            }
        }
    }
    std::printf("faults: %ld injected\n", faults);
}

// A name that did not exist and appears while the stream is written is left
// to whoever made it: recasm fails as for any name that is taken. Where the
// file system cannot rename without replacing, a link stands in for the
// rename and fails the same way; only where there are no hard links either
// is the name replaced, as the manual page says.
TEST_F(fault_test, recasm_leaves_a_name_taken_meanwhile_to_its_maker) {
    const std::string listing = file("in.lst", "c: 0x41\ns[100]: padded\nend\n");
    const std::string output_path = dir + "/out.rec";
    const std::vector<std::string> argv = {recasm, listing, output_path};
    const struct {
        const char* lacking;
        bool replaced;
    } cases[] = {{"", false}, {"renameat2", false}, {"renameat2,linkat", true}};
    for (const auto& k : cases) {
        const std::string what = std::string("lacking '") + k.lacking + "'";
        fs::remove(output_path);
        const outcome clean = run(argv, output::pipe, 0, "", k.lacking);
        ASSERT_EQ(clean.r.status, 0) << what << ": " << clean.r.err;
        const std::string complete = slurp(output_path);
        const auto sync =
            std::find_if(clean.trace.begin(), clean.trace.end(), [&](const call& c) { return c.function == "fsync"; });
        ASSERT_NE(sync, clean.trace.end()) << what;
        fs::remove(output_path);
        // recasm stops itself once the stream is written, before it makes
        // the name; the name is taken meanwhile.
        bool stopped = false;
        const outcome o = run(argv, output::pipe, sync - clean.trace.begin() + 1, "stop", k.lacking, [&](pid_t pid) {
            stopped = wait_until_stopped(pid);
            if (stopped) std::ofstream(output_path, std::ios::binary) << "theirs";
            ::kill(pid, SIGCONT);
        });
        ASSERT_TRUE(stopped) << what;
        if (k.replaced) {
            EXPECT_EQ(o.r.status, 0) << what << ": " << o.r.err;
            EXPECT_EQ(slurp(output_path), complete) << what;
        } else {
            EXPECT_EQ(o.r.status, 1) << what;
            EXPECT_EQ(o.r.err, "recasm: cannot replace '" + output_path + "': " + std::strerror(EEXIST) + "\n") << what;
            EXPECT_EQ(slurp(output_path), "theirs") << what;
        }
        EXPECT_TRUE(recasm_temporaries(dir).empty()) << what;
    }
}

}  // namespace
