#include "records.hpp"

#include <cstdlib>
#include <cstring>

#include "hex.hpp"
#include "messages.hpp"

namespace {

uint32_t load_le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_labelled(sink& out, const char* label, const void* p, size_t n) {
    out.append(label, 3);
    out.append(p, n);
    out.append("\n", 1);
}

}  // namespace

int decode_records(const unsigned char* buffer, uint32_t sz, sink& out, sink& err) {
    uint32_t ptr = 0;
    while (ptr < sz) {
        if (out.failed()) return 1;
        const uint32_t offset = ptr;
        const unsigned char type = buffer[ptr++];
        // Everything from ptr to the end of the input; no advance may pass it.
        const uint32_t avail = sz - ptr;
        switch (type) {
        case 0x01: {
            if (avail < 4) {
                message_truncated(err, malformed::integer, offset);
                return 1;
            }
            const uint32_t tmp_int = load_le32(buffer + ptr);
            char* p = out.reserve(14);
            std::memcpy(p, "i: 0x", 5);
            p = put_hex32(p + 5, tmp_int);
            *p++ = '\n';
            out.commit(p);
            ptr += 4;
            break;
        }
        case 0x02: {
            if (avail < 1) {
                message_truncated(err, malformed::character, offset);
                return 1;
            }
            const unsigned char tmp_char = buffer[ptr];
            char* p = out.reserve(8);
            std::memcpy(p, "c: 0x", 5);
            p = put_hex8(p + 5, tmp_char);
            *p++ = '\n';
            out.commit(p);
            ptr += 1;
            break;
        }
        case 0x03: {
            if (avail < 4) {
                message_truncated(err, malformed::string, offset);
                return 1;
            }
            const uint32_t len = load_le32(buffer + ptr);
            ptr += 4;
            const uint32_t rest = avail - 4;
            // The string must end inside its field and inside the input;
            // both are checked before anything is allocated for it.
            const unsigned char* s = buffer + ptr;
            const auto* nul = static_cast<const unsigned char*>(std::memchr(s, 0, len < rest ? len : rest));
            if (nul == nullptr) {
                if (len <= rest) message_string_overflow(err, offset, len);
                else message_truncated(err, malformed::string, offset);
                return 1;
            }
            const size_t n = static_cast<size_t>(nul - s);
            char* tmp_string = static_cast<char*>(std::malloc(len));
            if (tmp_string == nullptr) {
                message_alloc_failed(err, len);
                return 1;
            }
            std::memcpy(tmp_string, s, n + 1);
            put_labelled(out, "s: ", tmp_string, n);
            std::free(tmp_string);
            // A field that runs past the end of the input ends decoding.
            if (len > rest) return 0;
            ptr += len;
            break;
        }
        case 0x04: {
            const unsigned char* s = buffer + ptr;
            const auto* nul = static_cast<const unsigned char*>(std::memchr(s, 0, avail));
            if (nul == nullptr) {
                message_truncated(err, malformed::text, offset);
                return 1;
            }
            const size_t n = static_cast<size_t>(nul - s);
            put_labelled(out, "#: ", s, n);
            ptr += static_cast<uint32_t>(n) + 1;
            break;
        }
        case 0xFF:
            return 0;
        default:
            message_unknown_type(err, type);
            break;
        }
    }
    // A failed `out` that was not drained yet is the caller's to find.
    return 0;
}
