/*
 * Checks the lowercasing and white-space trimming. One table holds full lowercase mappings,
 * including the context-dependent final sigma, mappings to several code points and kept invalid
 * bytes. An exhaustive pass checks that every scalar value lowercases to valid, non-empty UTF-8.
 * Another table shows that trimming removes White_Space characters but not their look-alikes.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/unicode.hpp"
#include "common/utf8.hpp"

namespace {

using namespace qm;

TEST(UnicodeLower, FullMappingAndFinalSigma) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"Example.COM", "example.com"},
        {"", ""},
        {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // ΟΔΟΣ: word-final sigma
        {"\u0391\u03A3\u0391", "\u03B1\u03C3\u03B1"},              // medial
        {"\u03A3\u0391", "\u03C3\u03B1"},                          // initial: nothing cased before
        {"\u03A3", "\u03C3"},                                      // alone
        {"\u0391\u03A3.", "\u03B1\u03C2."},                        // '.' is skipped, nothing cased after
        {"\u0391\u03A3'\u0391", "\u03B1\u03C3'\u03B1"},            // apostrophe skipped, cased after
        {"\u0391'\u03A3", "\u03B1'\u03C2"},                        // apostrophe skipped before
        {"\u0391\u03A3 \u0391", "\u03B1\u03C2 \u03B1"},            // a space ends the word
        {"\u0391\u03A3\xFF", "\u03B1\u03C2\xFF"},                  // an invalid byte ends the word too
        {"\u0130STANBUL", "i\u0307stanbul"},                       // one-to-many, no Turkish rules
        {"\u212A", "k"},                                           // Kelvin sign
        {"\u2126", "\u03C9"},                                      // Ohm sign
        {"\u1E9E", "\u00DF"},                                      // capital sharp s
        {"\u0100\u0101\u0102", "\u0101\u0101\u0103"},              // alternating pairs
        {"\U00010400", "\U00010428"},                              // Deseret, outside the BMP
        {"B\u00DCCHER.\u65E5\u672C", "b\u00FCcher.\u65E5\u672C"},
        {"A\xFF" "B\xE2\x82", "a\xFF" "b\xE2\x82"},                // invalid bytes are kept
    };
    for (const auto& c : cases) EXPECT_EQ(unicode::to_lower_full(c.in), c.out) << c.in;
}

// Lowercases each Unicode scalar value on its own, skipping the surrogates, which have no valid
// UTF-8 form.
TEST(UnicodeLower, EveryCodePointGivesValidText) {
    std::string one;
    for (char32_t c = 0; c < 0x110000; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        one.clear();
        // Hand-made UTF-8: one byte below 0x80, two below 0x800, three below 0x10000, four above.
        // For example, U+00E9 gives 0xC3 0xA9.
        if (c < 0x80) {
            one += static_cast<char>(c);
        } else if (c < 0x800) {
            one += static_cast<char>(0xC0 | (c >> 6));
            one += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            one += static_cast<char>(0xE0 | (c >> 12));
            one += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            one += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            one += static_cast<char>(0xF0 | (c >> 18));
            one += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            one += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            one += static_cast<char>(0x80 | (c & 0x3F));
        }
        std::string low = unicode::to_lower_full(one);
        // Any mapping, including one to several code points, must give valid UTF-8, and no code
        // point may vanish.
        ASSERT_TRUE(utf8::valid(low)) << std::hex << static_cast<uint32_t>(c);
        ASSERT_FALSE(low.empty()) << std::hex << static_cast<uint32_t>(c);
    }
}

// Each input is checked three ways: trimmed at both ends, at the start only and at the end only.
TEST(UnicodeWhiteSpace, TrimsWhiteSpacePropertyOnly) {
    struct Case {
        std::string in;
        std::string both;
        std::string start;
        std::string end;
    } cases[] = {
        {" \t host \r\n", "host", "host \r\n", " \t host"},
        {"\u3000\u00A0h o\u2009\u205F", "h o", "h o\u2009\u205F", "\u3000\u00A0h o"},
        {"\u0085\u1680\u2028x\u2029\u202F\u000B\u000C", "x", "x\u2029\u202F\u000B\u000C", "\u0085\u1680\u2028x"},
        // Zero-width space, the information separators and U+180E are not
        // white space.
        {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},
        {"\x1Cx\x1F", "\x1Cx\x1F", "\x1Cx\x1F", "\x1Cx\x1F"},
        {"\u180Ex", "\u180Ex", "\u180Ex", "\u180Ex"},
        {"", "", "", ""},
        {" \u2003 ", "", "", ""},
        {"\u00E9 ", "\u00E9", "\u00E9 ", "\u00E9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unicode::trim_white_space(c.in), c.both) << c.in;
        EXPECT_EQ(unicode::trim_white_space_start(c.in), c.start) << c.in;
        EXPECT_EQ(unicode::trim_white_space_end(c.in), c.end) << c.in;
    }
    // 0x2000 and 0x200A are the ends of the space run that counts as white space; 0x200B just
    // after it does not, and neither does 0xFEFF.
    EXPECT_TRUE(unicode::is_white_space(0x2000));
    EXPECT_TRUE(unicode::is_white_space(0x200A));
    EXPECT_FALSE(unicode::is_white_space(0x200B));
    EXPECT_FALSE(unicode::is_white_space(0xFEFF));
}

}  // namespace
