// Runs the fuzz entry point over the files named on standard input, one path
// a line. It says "ready" once it can, then answers a line for each: "ok"
// once it has run, "unreadable" for one it cannot read. An input that crashes, aborts or outlives SECONDS
// (SIGALRM) ends the process as the input made it, and its path is the one
// left unanswered. The campaign's queue check feeds it every new queue
// entry: one process for many entries, where a process per batch of entries
// cost milliseconds of the fuzzers' cores.
//
//   TARGET SECONDS OUTPUT
//
// What the entry point prints goes to OUTPUT, emptied before each input, so
// that what it said of the last one is there. No core file is left: the
// input and how it ended are the finding.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool read_file(const std::string& path, std::vector<uint8_t>& bytes) {
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr) return false;
    bytes.clear();
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, fp)) != 0) bytes.insert(bytes.end(), chunk, chunk + n);
    // A directory opens, and then fails to read: it is no empty case.
    const bool ok = std::ferror(fp) == 0;
    std::fclose(fp);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    char* end = nullptr;
    const long seconds = argc == 3 ? std::strtol(argv[1], &end, 10) : 0;
    if (argc != 3 || end == argv[1] || *end != '\0' || seconds < 1 || seconds > 86400) {
        std::fprintf(stderr, "usage: %s SECONDS OUTPUT (paths on standard input)\n", argv[0]);
        return 2;
    }
    const int output = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int answers_fd = ::dup(1);
    FILE* answers = answers_fd < 0 ? nullptr : ::fdopen(answers_fd, "w");
    if (output < 0 || answers == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    ::dup2(output, 1);
    ::dup2(output, 2);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // A process that dies before this line is no finding of an input's.
    std::fputs("ready\n", answers);
    if (std::fflush(answers) != 0) return 1;
    std::vector<uint8_t> bytes;
    std::string path;
    while (std::getline(std::cin, path)) {
        if (!read_file(path, bytes)) {
            std::fputs("unreadable\n", answers);
        } else {
            // 1 and 2 share OUTPUT's offset.
            if (::ftruncate(output, 0) != 0 || ::lseek(output, 0, SEEK_SET) != 0) {
                std::fputs("error: OUTPUT cannot be emptied\n", answers);
                std::fflush(answers);
                return 1;
            }
            ::alarm(static_cast<unsigned>(seconds));
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ::alarm(0);
            std::fflush(stdout);
            std::fputs("ok\n", answers);
        }
        if (std::fflush(answers) != 0) return 1;
    }
    return 0;
}
