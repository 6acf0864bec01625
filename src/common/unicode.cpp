/*
 * Lower-cases UTF-8 text by Unicode rules and trims Unicode white space from its ends.
 * to_lower_full copies pure ASCII with only A to Z changed. Any other text is decoded into units,
 * with invalid bytes kept as they are. Each code point is then mapped by the context rule for
 * capital sigma, else by the one-to-many table, else by the runs of simple mappings found by
 * binary search. The range and run tables from the included file must be sorted by first, because
 * the upper_bound lookups rely on that order.
 */
#include "common/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

namespace qm::unicode {

namespace {

// Maps each code point from first to last whose distance from first is a multiple of step by
// adding delta. A run with first 0x100, step 2 and delta 1 would map 0x102 to 0x103 and leave
// 0x101 unchanged. step must not be 0, since it is a divisor.
struct LowerRun {
    char32_t first;
    char32_t last;
    int32_t delta;
    uint8_t step;
};

// Only the first len entries of to are written out.
struct LowerSpecial {
    char32_t from;
    uint8_t len;
    char32_t to[3];
};

struct CodeRange {
    char32_t first;
    char32_t last;
};

#include "common/unicode_tables.inc"

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kSmallSigma = 0x03C3;

// Gives the last entry whose first is at most c, or null when c is below every entry. The caller
// must still check c against that entry's last.
template <class T, size_t N>
const T* last_starting_at_or_before(const T (&table)[N], char32_t c) {
    auto it = std::upper_bound(std::begin(table), std::end(table), c,
                               [](char32_t v, const T& r) { return v < r.first; });
    return it == std::begin(table) ? nullptr : std::prev(it);
}

template <size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t c) {
    const CodeRange* r = last_starting_at_or_before(table, c);
    return r && c <= r->last;
}

bool is_case_ignorable(char32_t c) { return in_ranges(kCaseIgnorable, c); }
bool is_cased(char32_t c) { return in_ranges(kCased, c); }

char32_t simple_lower(char32_t c) {
    const LowerRun* r = last_starting_at_or_before(kLowerRuns, c);
    // delta may be negative, so the sum is taken as a signed value.
    if (r && c <= r->last && (c - r->first) % r->step == 0) return static_cast<char32_t>(static_cast<int32_t>(c) + r->delta);
    return c;
}

// One decoded unit of the input: a code point, or a byte that does not start
// a valid sequence (kept as it is).
struct Unit {
    char32_t cp;
    std::string_view bytes;
    bool valid;
};

// Decodes the valid UTF-8 sequence at s[i]; nullopt when there is none.
std::optional<std::pair<char32_t, size_t>> decode_at(std::string_view s, size_t i) {
    // i must be below s.size(); each continuation byte is checked against n before it is read.
    auto b = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
    size_t n = s.size();
    unsigned c = b(i);
    auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return k < n && b(k) >= lo && b(k) <= hi; };
    if (c < 0x80) return std::pair<char32_t, size_t>{c, 1};
    // Lead bytes 0xC0 and 0xC1 are left out because they could only encode overlong forms.
    if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) return std::pair<char32_t, size_t>{((c & 0x1F) << 6) | (b(i + 1) & 0x3F), 2};
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xE0 && c <= 0xEF) {
        // 0xE0 needs a second byte of at least 0xA0, which rejects overlong forms, and 0xED stops
        // at 0x9F, which keeps out surrogates.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (cont(i + 1, lo, hi) && cont(i + 2))
            return std::pair<char32_t, size_t>{((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F), 3};
        return std::nullopt;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // 0xF0 needs a second byte of at least 0x90, which rejects overlong forms, and 0xF4 stops
        // at 0x8F, so nothing goes above U+10FFFF.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
        if (cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3))
            return std::pair<char32_t, size_t>{
                ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F), 4};
    }
    return std::nullopt;
}

std::vector<Unit> decode(std::string_view s) {
    std::vector<Unit> out;
    // Each unit takes at least one byte, so the text's size is an upper bound.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        if (auto d = decode_at(s, i)) {
            out.push_back({d->first, s.substr(i, d->second), true});
            i += d->second;
        } else {
            // A bad byte is skipped alone, so a valid sequence that starts right after it is still
            // decoded.
            out.push_back({0, s.substr(i, 1), false});
            ++i;
        }
    }
    return out;
}

// c must not exceed U+10FFFF, because four bytes hold only 21 bits.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Final_Sigma: a capital sigma preceded by a cased letter and not followed by
// one, case-ignorable code points in between skipped on both sides. An
// invalid byte ends the walk like any other code point that is neither.
bool is_final_sigma(const std::vector<Unit>& units, size_t i) {
    auto cased_beyond_ignorables = [&](auto begin, auto end) {
        for (auto it = begin; it != end; ++it) {
            if (it->valid && is_case_ignorable(it->cp)) continue;
            return it->valid && is_cased(it->cp);
        }
        return false;
    };
    // rbegin plus (size minus i) lands on unit i minus 1. With 5 units and i = 2 it is rbegin plus
    // 3, which is unit 1, and the walk then goes toward the start.
    auto before = units.rbegin() + static_cast<std::ptrdiff_t>(units.size() - i);
    auto after = units.begin() + static_cast<std::ptrdiff_t>(i + 1);
    return cased_beyond_ignorables(before, units.rend()) && !cased_beyond_ignorables(after, units.end());
}

}  // namespace

std::string to_lower_full(std::string_view utf8) {
    // Text with no byte of 0x80 or more can change only in A to Z, one byte each.
    bool ascii = std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::string out(utf8);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    std::vector<Unit> units = decode(utf8);
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < units.size(); ++i) {
        const Unit& u = units[i];
        if (!u.valid) {
            out.append(u.bytes);
            continue;
        }
        // Sigma is checked before the special table so that its context rule always applies.
        if (u.cp == kCapitalSigma) {
            append_utf8(out, is_final_sigma(units, i) ? kFinalSigma : kSmallSigma);
            continue;
        }
        // The special table is searched linearly for every non-ASCII code point.
        auto special = std::find_if(std::begin(kLowerSpecial), std::end(kLowerSpecial),
                                    [&](const LowerSpecial& s) { return s.from == u.cp; });
        if (special != std::end(kLowerSpecial)) {
            for (size_t k = 0; k < special->len; ++k) append_utf8(out, special->to[k]);
            continue;
        }
        append_utf8(out, simple_lower(u.cp));
    }
    return out;
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
        case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_white_space_start(std::string_view utf8) {
    size_t i = 0;
    while (i < utf8.size()) {
        auto d = decode_at(utf8, i);
        if (!d || !is_white_space(d->first)) break;
        i += d->second;
    }
    return utf8.substr(i);
}

// Trimming stops at the first sequence that is invalid or not white space.
std::string_view trim_white_space_end(std::string_view utf8) {
    size_t end = utf8.size();
    while (end > 0) {
        // Step back to the lead byte of the last sequence.
        size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
        auto d = decode_at(utf8, start);
        // Stray continuation bytes make the decoded sequence miss end, or fail to decode at all,
        // so trimming stops there.
        if (!d || start + d->second != end || !is_white_space(d->first)) break;
        end = start;
    }
    return utf8.substr(0, end);
}

// Both steps return views into the input, so the result must not outlive it.
std::string_view trim_white_space(std::string_view utf8) {
    return trim_white_space_end(trim_white_space_start(utf8));
}

}  // namespace qm::unicode
