#include "record_writer.hpp"

namespace writer_slow {

char* take(sink& s, char* pos, size_t n) {
    if (pos != nullptr) s.commit(pos);
    return s.reserve(n);
}

void release(sink& s, char* pos) {
    if (pos != nullptr) s.commit(pos);
    s.flush();
}

bool put_long(sink& s, char* pos, const char* label, const unsigned char* p, size_t n) {
    if (pos != nullptr) s.commit(pos);
    s.append(label, 3);
    s.append(p, n);
    s.append("\n", 1);
    return !s.failed();
}

}  // namespace writer_slow
