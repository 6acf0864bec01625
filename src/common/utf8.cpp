#include "common/utf8.hpp"

#include <cstdint>

namespace qm::utf8 {

namespace {

// Length of the valid sequence at s[i], or 0 when the bytes there are not one.
// Follows the well-formed byte table of the Unicode standard (no overlongs,
// no surrogates, nothing above U+10FFFF).
size_t sequence_at(std::string_view s, size_t i) {
    auto b = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
    unsigned c = b(i);
    size_t n = s.size();
    if (c < 0x80) return 1;
    auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return k < n && b(k) >= lo && b(k) <= hi; };
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
    if (c == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
    if (c == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    return 0;
}

// How many bytes an invalid sequence at s[i] covers: the longest prefix of a
// well-formed sequence, at least one byte (the "maximal subpart" rule).
size_t invalid_span(std::string_view s, size_t i) {
    auto b = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
    unsigned c = b(i);
    size_t n = s.size();
    unsigned lo = 0x80, hi = 0xBF;
    size_t need;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else return 1;
    size_t k = i + 1;
    for (size_t j = 0; j < need && k < n; ++j, ++k) {
        unsigned x = b(k);
        if (j == 0 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) break;
    }
    return k - i;
}

}  // namespace

bool valid(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        size_t len = sequence_at(bytes, i);
        if (!len) return false;
        i += len;
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        size_t len = sequence_at(bytes, i);
        if (len) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += invalid_span(bytes, i);
        }
    }
    return out;
}

}  // namespace qm::utf8
