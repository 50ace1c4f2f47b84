// Runs the fuzz entry point over the inputs given on standard input, each
// as its size in decimal and a newline, then its bytes, all in this one
// process, so that checking an input costs microseconds and no file. It
// says "ready" once it can, then answers a line for each: "ok" once it has
// run, "exited" when the entry point called exit() (it is gone then), or
// "error: ..." for what is not an input as above (then it exits with 1). An
// input that crashes, aborts or outlives SECONDS (SIGALRM) ends the process
// as the input made it, and it is the one left unanswered.
//
//   TARGET SECONDS OUTPUT
//
// What the entry point prints goes to OUTPUT, emptied before each input, so
// that what it said of the last one is there. No core file is left: the
// input and how it ended are the finding.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int answers_fd = -1;
volatile bool in_input = false;

bool answer(const char* line) {
    const std::string text = std::string(line) + "\n";
    return ::write(answers_fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// exit() in the entry point ends the process with a status that says
// nothing of the input: it is answered for.
void exited_in_input() {
    if (in_input) answer("exited");
}

// The most one input may be: far above any queue entry, and a size line
// that is not one is an error of the caller's, not a huge input.
constexpr unsigned long long max_input = 1ULL << 30;

// The size line of the next input: false for one that is not a size.
bool parse_size(const char* line, size_t length, size_t& size) {
    if (length < 2 || line[length - 1] != '\n' || length > 12) return false;
    unsigned long long n = 0;
    for (size_t i = 0; i + 1 < length; ++i) {
        if (line[i] < '0' || line[i] > '9') return false;
        n = n * 10 + static_cast<unsigned>(line[i] - '0');
    }
    if (n > max_input) return false;
    size = static_cast<size_t>(n);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    char* end = nullptr;
    const long seconds = argc == 3 ? std::strtol(argv[1], &end, 10) : 0;
    if (argc != 3 || end == argv[1] || *end != '\0' || seconds < 1 || seconds > 86400) {
        std::fprintf(stderr, "usage: %s SECONDS OUTPUT (inputs on standard input, each SIZE\\n then its bytes)\n",
                     argv[0]);
        return 2;
    }
    // The inputs and the answers on descriptors of their own, which no
    // process the entry point starts inherits; its standard input is empty.
    const int inputs_fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    answers_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    const int output = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int empty = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    FILE* inputs = inputs_fd < 0 ? nullptr : ::fdopen(inputs_fd, "r");
    if (inputs == nullptr || answers_fd < 0 || output < 0 || empty < 0 || ::dup2(empty, 0) < 0 ||
        ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0) {
        std::perror(argv[2]);
        return 1;
    }
    // Unbuffered, so that what it printed before it died is in OUTPUT.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // A SIGALRM that the caller ignored or blocked would not end a hang.
    std::signal(SIGALRM, SIG_DFL);
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
    std::atexit(exited_in_input);
    // A process that dies before this line is no finding of an input's.
    if (!answer("ready")) return 1;
    std::vector<uint8_t> bytes;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = ::getline(&line, &capacity, inputs)) > 0) {
        size_t size = 0;
        if (!parse_size(line, static_cast<size_t>(length), size)) {
            answer("error: not a size line");
            return 1;
        }
        bytes.resize(size);
        if (size != 0 && std::fread(bytes.data(), 1, size, inputs) != size) {
            answer("error: an input cut short");
            return 1;
        }
        // 1 and 2 share OUTPUT's offset.
        if (::ftruncate(output, 0) != 0 || ::lseek(output, 0, SEEK_SET) != 0) {
            answer("error: OUTPUT cannot be emptied");
            return 1;
        }
        ::alarm(static_cast<unsigned>(seconds));
        in_input = true;
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        in_input = false;
        // Not armed while it waits for the next input.
        ::alarm(0);
        if (!answer("ok")) return 1;
    }
    std::free(line);
    return 0;
}
