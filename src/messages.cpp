#include "messages.hpp"

void message_usage(sink& err, const char* program) {
    err.append("Usage: ");
    err.append(program);
    err.append(" <inputfile>\n");
}

void message_open_failed(sink& err, const char* path) {
    err.append("Failed to open '");
    err.append(path);
    err.append("'\n");
}

void message_read_failed(sink& err, const char* path) {
    err.append("Failed to read '");
    err.append(path);
    err.append("'\n");
}

void message_too_large(sink& err, const char* path) {
    err.append("File '");
    err.append(path);
    err.append("' is larger than 4294967295 bytes\n");
}

void message_alloc_failed(sink& err, uint32_t bytes) {
    err.append("Failed to allocate ");
    err.append_decimal(bytes);
    err.append(" bytes of memory\n");
}

void message_write_failed(sink& err) { err.append("Failed to write to standard output\n"); }

void message_truncated(sink& err, malformed kind, uint32_t offset) {
    static constexpr const char* names[] = {"integer", "char", "string", "text"};
    err.append("Truncated ");
    err.append(names[static_cast<int>(kind)]);
    err.append(" record at offset ");
    err.append_decimal(offset);
    err.append("\n");
}

void message_string_overflow(sink& err, uint32_t offset, uint32_t len) {
    err.append("String record at offset ");
    err.append_decimal(offset);
    err.append(" overflows its ");
    err.append_decimal(len);
    err.append("-byte field\n");
}
