#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

// What reading a case's file came to: which step failed, and its errno.
struct read_result {
    enum step { read_whole, open_failed, read_failed } failed;
    int error;
};

// The whole file at PATH into BYTES, for the drivers that run the entry
// point over files. A directory opens, and then fails to read: it is no
// empty case.
inline read_result read_case(const char* path, std::vector<uint8_t>& bytes) {
    bytes.clear();
    FILE* fp = std::fopen(path, "rb");
    if (fp == nullptr) return {read_result::open_failed, errno};
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, fp)) != 0) bytes.insert(bytes.end(), chunk, chunk + n);
    const bool unread = std::ferror(fp) != 0;
    const int error = errno;
    std::fclose(fp);
    return unread ? read_result{read_result::read_failed, error} : read_result{read_result::read_whole, 0};
}
