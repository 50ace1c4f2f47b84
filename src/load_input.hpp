#pragma once

#include <cstdint>

#include "sink.hpp"

// Opens path read-only, as a descriptor that exec does not pass on, trying
// again when a signal interrupts the call; -1 with errno set on failure.
int open_input(const char* path);

// What load_input returns when the input is in memory.
inline constexpr int loaded = -1;

// Loads the whole input from fd: where it is a regular file, measured,
// allocated exactly and read in one request, then read on should it hold more
// than its size said (procfs, sysfs, a growing file); otherwise read to its
// end.
// Returns `loaded`, with the block (the caller's to free) in *buffer and its
// size in *sz, or the exit status of a failure, reported to `err` with `path`.
int load_input(int fd, const char* path, sink& err, unsigned char** buffer, uint32_t* sz);
