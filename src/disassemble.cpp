#include "disassemble.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

uint32_t le32(std::string_view s, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}

// Bytes that take `raw:` lines, sixteen to a line, gathered until the next
// record line.
class raw_bytes {
public:
    explicit raw_bytes(std::string& out) : out_(out) {}
    void add(unsigned char b) {
        if (count_ % 16 == 0) out_ += count_ == 0 ? "raw:" : "\nraw:";
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", b);
        out_ += hex;
        ++count_;
    }
    void end() {
        if (count_ != 0) out_ += '\n';
        count_ = 0;
    }

private:
    std::string& out_;
    size_t count_ = 0;
};

// The text of a string or text record, if a listing line can carry it.
bool carried(std::string_view text) { return text.find('\n') == std::string_view::npos; }

}  // namespace

std::string disassemble(std::string_view s) {
    std::string out;
    raw_bytes raw(out);
    char line[32];
    for (size_t pos = 0; pos < s.size();) {
        const auto type = static_cast<unsigned char>(s[pos]);
        const size_t after = s.size() - pos - 1;  // bytes after the data type
        if (type == 0x01 && after >= 4) {
            raw.end();
            std::snprintf(line, sizeof line, "i: 0x%08x\n", le32(s, pos + 1));
            out += line;
            pos += 5;
            continue;
        }
        if (type == 0x02 && after >= 1) {
            raw.end();
            std::snprintf(line, sizeof line, "c: 0x%02x\n", static_cast<unsigned char>(s[pos + 1]));
            out += line;
            pos += 2;
            continue;
        }
        if (type == 0x03 && after >= 4) {
            const uint32_t len = le32(s, pos + 1);
            if (len <= after - 4) {
                const std::string_view field = s.substr(pos + 5, len);
                const size_t n = field.find('\0');
                const std::string_view text = field.substr(0, n);
                if (n != std::string_view::npos && carried(text) &&
                    field.find_first_not_of('\0', n) == std::string_view::npos) {
                    raw.end();
                    out += len == n + 1 ? "s: " : "s[" + std::to_string(len) + "]: ";
                    out += text;
                    out += '\n';
                    pos += 5 + size_t{len};
                    continue;
                }
            }
        }
        if (type == 0x04) {
            const size_t n = s.find('\0', pos + 1);
            if (n != std::string_view::npos && carried(s.substr(pos + 1, n - pos - 1))) {
                raw.end();
                out += "#: ";
                out += s.substr(pos + 1, n - pos - 1);
                out += '\n';
                pos = n + 1;
                continue;
            }
        }
        if (type == 0xff) {
            raw.end();
            out += "end\n";
            ++pos;
            continue;
        }
        raw.add(type);
        ++pos;
    }
    raw.end();
    return out;
}
