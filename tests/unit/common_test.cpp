/*
 * Unit checks of the shared helpers: canonical address text and socket-address parsing, slot
 * filling in format, SipHash-1-3 against fixed vectors, errno mapping in Error, lazy formatting in
 * the log macros, UTF-8 checks with lossy replacement, and compact JSON output. The tests are
 * independent of each other, except that the log test installs and then removes a process-wide
 * sink. It removes any sink first, so it does not depend on what ran before it.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "common/addr.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/siphash.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace {

using namespace qm;

TEST(AddrText, Ipv6UsesRfc5952Form) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},  // longest run wins
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of equal runs
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero stays
        {"0:0:0:0:0:0:0:0", "::"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"1:0:0:0:0:0:0:0", "1::"},
        {"FD77:6D70::1", "fd77:6d70::1"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"::192.0.2.1", "::c000:201"},
        {"2606:4700:4700::1111", "2606:4700:4700::1111"},
    };
    // Each input must parse before its text form is compared. ASSERT stops the test at the first
    // input that fails to parse.
    for (const auto& c : cases) {
        auto ip = parse_ip(c.in);
        ASSERT_TRUE(ip) << c.in;
        EXPECT_EQ(to_text(*ip), c.out) << c.in;
    }
}

TEST(AddrText, SocketAddressesRoundTrip) {
    // Each of these texts is already in canonical form, so text to address and back gives the same
    // text.
    for (const char* s : {"1.1.1.1:443", "[2606:4700:4700::1111]:443", "[::1]:0", "10.77.0.1:65535"}) {
        auto a = parse_socket_addr(s);
        ASSERT_TRUE(a) << s;
        EXPECT_EQ(to_text(*a), s);
    }
    // Rejected: no port, a port above 65535, IPv6 without brackets, IPv4 in brackets, an empty
    // port, a zone id, a non-digit port and a leading space.
    for (const char* s : {"1.1.1.1", "1.1.1.1:65536", "[::1]", "::1:80", "[1.1.1.1]:80", "1.1.1.1:", "[fe80::1%eth0]:80",
                          "1.1.1.1:8a", " 1.1.1.1:80"}) {
        EXPECT_FALSE(parse_socket_addr(s)) << s;
    }
    EXPECT_FALSE(parse_ip("fe80::1%eth0"));
    EXPECT_FALSE(parse_ip("1.2.3.4."));
    EXPECT_FALSE(parse_ip(""));
}

TEST(Text, FillsSlotsInOrder) {
    // A socket address in a slot is formatted like its own text, with IPv6 in brackets.
    EXPECT_EQ(format("{} via {}: {}", SocketAddr(*parse_ip("::1"), 80), "eth0", std::string("refused")),
              "[::1]:80 via eth0: refused");
    EXPECT_EQ(format("closed {} flows", 5u), "closed 5 flows");
    // Doubled braces write literal braces and do not take an argument.
    EXPECT_EQ(format("{{}} {}", 1), "{} 1");
    EXPECT_EQ(format("no slots"), "no slots");
    // A slot left without an argument stays as written.
    EXPECT_EQ(format("{} and {}", 1), "1 and {}");
}

// SipHash-1-3 under the key 00 01 .. 0f of the messages 00 01 02 .. of 0,
// 1, 2 and 5 words. The values come from a separate implementation that
// gives the published SipHash-2-4 vectors with two and four rounds, and
// Python's own hash of bytes (SipHash-1-3, zero key) with one and three.
TEST(SipHash, MatchesTheReferenceFunction) {
    struct Case {
        size_t words;
        uint64_t hash;
    } cases[] = {
        {0, 0xabac0158050fc4dcull},
        {1, 0x369095118d299a8eull},
        {2, 0xcc4fdd1a7d908b66ull},
        {5, 0xc1d2363299e41531ull},
    };
    // The key's 16 bytes 00 .. 0f, read little-endian as two 64-bit words.
    const SipKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
    uint64_t message[5];
    for (uint64_t i = 0; i < 5; ++i) {
        // Bytes 8i .. 8i+7, little-endian.
        message[i] = 0;
        // For example, word 1 holds bytes 8 .. 15, which gives 0x0f0e0d0c0b0a0908.
        for (uint64_t b = 0; b < 8; ++b) message[i] |= (8 * i + b) << (8 * b);
    }
    // The length is in 64-bit words, so 5 words hash 40 bytes.
    for (const auto& c : cases) EXPECT_EQ(siphash13(key, message, c.words), c.hash) << c.words << " words";
}

TEST(Error, SystemErrorsCarryMessageAndNumber) {
    auto e = Error::os(ECONNREFUSED);
    EXPECT_EQ(e.kind, ErrorKind::ConnectionRefused);
    EXPECT_EQ(e.text, "Connection refused (os error 111)");
    EXPECT_EQ(e.os_code, ECONNREFUSED);
    // wrapped replaces the text but keeps the kind and the os_code of the inner error.
    auto w = Error::os(EEXIST).wrapped("adding a route failed: " + Error::os(EEXIST).text);
    EXPECT_EQ(w.kind, ErrorKind::AlreadyExists);
    EXPECT_EQ(w.os_code, EEXIST);
    EXPECT_EQ(Error::os(EPERM).kind, ErrorKind::PermissionDenied);
    EXPECT_EQ(Error::os(ENETUNREACH).kind, ErrorKind::NetworkUnreachable);
}

// Counts to_text calls, so the test can see whether a log macro formatted its arguments.
struct Counted {
    static inline int formatted = 0;
};
// The formatter uses this overload for Counted. Each call raises the count.
std::string to_text(const Counted&) {
    ++Counted::formatted;
    return "counted";
}

struct Capture : log::Sink {
    std::vector<std::string> lines;
    // Records each line as level, target and message separated by spaces.
    void write(log::Level l, std::string_view target, std::string_view msg) override {
        lines.push_back(std::string(log::level_name(l)) + " " + std::string(target) + " " + std::string(msg));
    }
};

TEST(Log, NothingIsFormattedWithoutASink) {
    // Removes any sink left installed, so the first macro below has none.
    log::uninstall();
    Counted::formatted = 0;
    // With no sink installed, the argument is never turned into text.
    QM_ERROR("quillmarrow_lib::engine", "x {}", Counted{});
    EXPECT_EQ(Counted::formatted, 0);

    auto sink = std::make_shared<Capture>();
    log::install(sink, log::Level::Info);
    QM_INFO("quillmarrow_lib::engine", "engine {}", "started");
    // Debug is below the Info threshold, so this line is dropped without formatting its argument.
    QM_DEBUG("quillmarrow_lib::engine", "{}", Counted{});
    log::uninstall();
    EXPECT_EQ(Counted::formatted, 0);
    ASSERT_EQ(sink->lines.size(), 1u);
    // Only the Info line arrives, with its slot filled.
    EXPECT_EQ(sink->lines[0], "INFO quillmarrow_lib::engine engine started");
}

TEST(Utf8, ValidatesAndReplaces) {
    EXPECT_TRUE(utf8::valid("caf\xC3\xA9"));
    EXPECT_FALSE(utf8::valid("\xC0\xAF"));          // overlong
    EXPECT_FALSE(utf8::valid("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(utf8::valid("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(utf8::valid("\xE2\x82"));          // cut short
    // An invalid byte is replaced by EF BF BD.
    EXPECT_EQ(utf8::lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8::lossy("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");  // one replacement for the cut sequence
}

TEST(Json, CompactKeepsKeyOrder) {
    Json j;
    // Keys come out in insertion order, not sorted: zeta before alpha.
    j["zeta"] = 1;
    j["alpha"] = nullptr;
    j["name"] = "bad \xFF byte";
    // The invalid byte inside the string is replaced in the output, as utf8::lossy does.
    EXPECT_EQ(compact(j), "{\"zeta\":1,\"alpha\":null,\"name\":\"bad \xEF\xBF\xBD byte\"}");
}

}  // namespace
