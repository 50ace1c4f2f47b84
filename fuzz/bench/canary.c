/* The bug benchmark's canary runtime (see canary.h), compiled by the
 * benchmark with the system's cc and no fuzzer's instrumentation.
 *
 * The record is a file of the trial's, mapped MAP_SHARED, so that every
 * process of the trial writes into the one record: fork servers and their
 * children, persistent loops, forked jobs. It is written without locks:
 * each slot keeps the earliest CLOCK_REALTIME time in ns written to it,
 * through compare-and-swap, so that concurrent writers never tear it and
 * the first in time wins. A trigger also writes its time into the reached
 * slot, so reached <= triggered whichever process got there. The hot path
 * does two loads once both times are in: no allocation, no output, no
 * lock, nothing that is not async-signal-safe. Without BUGBENCH_CANARY_RECORD,
 * or with a file that is not a record, it records nothing and the fault
 * behaves as it does without the canary.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* The layout fuzz/fuzzkit/bench/canary.py writes and reads. */
#define CANARY_MAGIC "bugbench-canary1"
struct canary_record {
    char magic[16];
    uint64_t reached_ns;
    uint64_t triggered_ns;
};

/* Set once, before main (and so before any fork server forks). */
static struct canary_record* record;

__attribute__((constructor)) static void canary_open(void) {
    const int saved = errno;
    const char* path = getenv("BUGBENCH_CANARY_RECORD");
    if (path != NULL && path[0] != '\0') {
        const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            struct stat st;
            /* Only a regular file at least a record long: a shorter one
             * would fault (SIGBUS) on a write past its end. */
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= (off_t)sizeof(struct canary_record)) {
                void* p = mmap(NULL, sizeof(struct canary_record), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (p != MAP_FAILED) {
                    if (memcmp(p, CANARY_MAGIC, sizeof CANARY_MAGIC - 1) == 0) record = p;
                    else munmap(p, sizeof(struct canary_record));
                }
            }
            close(fd);
        }
    }
    errno = saved;
}

static void keep_earliest(uint64_t* slot, uint64_t t) {
    uint64_t seen = __atomic_load_n(slot, __ATOMIC_RELAXED);
    /* A failed exchange loads what another wrote: try again only while t is earlier. */
    while ((seen == 0 || t < seen) &&
           !__atomic_compare_exchange_n(slot, &seen, t, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {}
}

bool bugbench_canary(bool triggered) {
    struct canary_record* r = record;
    if (r == NULL) return triggered;
    if (__atomic_load_n(&r->reached_ns, __ATOMIC_RELAXED) == 0 ||
        (triggered && __atomic_load_n(&r->triggered_ns, __ATOMIC_RELAXED) == 0)) {
        struct timespec ts;
        if (clock_gettime(CLOCK_REALTIME, &ts) == 0) {
            const uint64_t now = (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
            keep_earliest(&r->reached_ns, now);
            if (triggered) keep_earliest(&r->triggered_ns, now);
        }
    }
    return triggered;
}
