#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

// What reading a case's file came to, and the errno of a step that failed.
struct read_result {
    enum kind { whole, cannot_open, cannot_read } outcome;
    int error;
};

// The whole file at PATH into BYTES, for the drivers that run the entry
// point over files. A directory opens, and then fails to read: it is no
// empty case.
inline read_result read_case(const char* path, std::vector<uint8_t>& bytes) {
    bytes.clear();
    FILE* fp = std::fopen(path, "rb");
    if (fp == nullptr) return {read_result::cannot_open, errno};
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, fp)) != 0) bytes.insert(bytes.end(), chunk, chunk + n);
    const bool unread = std::ferror(fp) != 0;
    const int error = errno;
    std::fclose(fp);
    return unread ? read_result{read_result::cannot_read, error} : read_result{read_result::whole, 0};
}
