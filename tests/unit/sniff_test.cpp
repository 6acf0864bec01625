/*
 * Tests the sniffer that reads the first bytes a client sends and answers with a host name, a
 * request for more bytes, or a final verdict that no name can be read. An HTTP request is
 * recognised by an upper-case method token and gives its first Host header, normalised. A TLS
 * record is read as a ClientHello and gives its server_name, lowercased. client_hello_sni reports
 * the three outcomes of a hello: a name, no name, or an entry cut off. site_key shortens a host to
 * a suffix of the same text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "engine/sniff.hpp"

namespace qm::engine::sniff {

// Failure messages show the name as text.
void PrintTo(const Host& h, std::ostream* os) { *os << "\"" << h.name << "\""; }
// Found by argument-dependent lookup in the sniff namespace, so failing comparisons print the
// names rather than raw bytes.
void PrintTo(const hello::Name& h, std::ostream* os) { *os << "\"" << h.host << "\""; }

}  // namespace qm::engine::sniff

namespace {

using namespace qm::engine::sniff;

// Shorthands for the three alternatives of SniffResult, which compare as variants.
const SniffResult kNeedMore = NeedMore{};
const SniffResult kNotSniffable = NotSniffable{};
SniffResult host(std::string name) { return Host{std::move(name)}; }

// ---------------------------------------------------------------- HTTP

TEST(SniffHttp, MethodPrefixesAndOtherProtocols) {
    // A strict prefix of a method token, the bare token without its space included, needs more. A
    // byte that no method can continue is final, and methods must be upper case. A first byte of
    // 0x16 is taken as the start of a TLS record, which needs more bytes.
    struct Case {
        std::string in;
        SniffResult want;
    } cases[] = {
        {"", kNeedMore},
        {"G", kNeedMore},
        {"PU", kNeedMore},
        {"PO", kNeedMore},
        {"OPTIO", kNeedMore},
        {"DELETE", kNeedMore},   // the token needs its space
        {"CONNECT", kNeedMore},
        {"GET", kNeedMore},
        {"GX", kNotSniffable},
        {"get / HTTP/1.1\r\nHost: example.com\r\n\r\n", kNotSniffable},  // upper case only
        {"SSH-2.0-OpenSSH_9.2\r\n", kNotSniffable},
        {"GETX / HTTP/1.1\r\n", kNotSniffable},
        {"\x16", kNeedMore},  // a handshake record is never taken as HTTP
    };
    for (const auto& c : cases) EXPECT_EQ(sniff(c.in), c.want) << c.in;
}

TEST(SniffHttp, HostHeaderValues) {
    struct Case {
        std::string value;
        std::string want;
    } cases[] = {
        {"Example.COM:8080", "example.com"},
        {"[2001:db8::1]:443", "2001:db8::1"},
        {"[2001:DB8::1]", "2001:db8::1"},
        {"fe80::1", "fe80::1"},   // the last ':' follows another ':'
        {"::1", "::1"},
        {"example.com:", "example.com"},  // a port of no digits
        {"example.com:80a", "example.com:80a"},
        {":443", ""},             // a colon at the start
        {"[[a]]", "a"},
        {"]a[", "a"},
        {"  \t example.org \u00A0", "example.org"},
        {"B\u00DCCHER.Example", "b\u00FCcher.example"},
        {"a\xFF" "b", "a\uFFFDb"},  // invalid bytes become U+FFFD
        {"", ""},
    };
    for (const auto& c : cases) {
        // Each value sits in a complete request. It is trimmed of Unicode white space, bracket
        // characters are stripped from both ends, and it is lowercased beyond ASCII too. A port is
        // removed only when digits, or nothing, follow a last colon that is not preceded by
        // another colon. An empty value still gives a Host, with an empty name.
        EXPECT_EQ(sniff("GET / HTTP/1.1\r\nHost: " + c.value + "\r\n\r\n"), host(c.want)) << c.value;
    }
}

TEST(SniffHttp, HeaderBlocks) {
    // A block is complete once a blank CRLF line ends it. Only a complete block is checked for
    // "HTTP/" and may be judged to have no Host. A Host line cut short already yields its partial
    // value, while a cut header name needs more.
    const std::string req = "GET / HTTP/1.1\r\n";
    struct Case {
        const char* what;
        std::string in;
        SniffResult want;
    } cases[] = {
        {"complete, no Host", req + "Accept: */*\r\n\r\n", kNotSniffable},
        {"incomplete, no Host", req + "Accept: */*\r\n", kNeedMore},
        {"request line only", req, kNeedMore},
        {"complete block lacks HTTP/", "GET /\r\n\r\nHost: example.com\r\n", kNotSniffable},
        {"incomplete block: request line not examined", "GET /\r\nHost: example.com\r\n", host("example.com")},
        {"cut inside the Host line", req + "Host: exa", host("exa")},
        {"cut right after the colon", req + "Host:", host("")},
        {"cut inside the name", req + "Hos", kNeedMore},
        {"two Host headers: the first wins", req + "Host: one.example\r\nHost: two.example\r\n\r\n", host("one.example")},
        {"name trimmed and compared without case", req + "HOST : example.net\r\n\r\n", host("example.net")},
        {"name trimmed of Unicode white space", req + "\u00A0hoST\t: a.example\r\n\r\n", host("a.example")},
        {"longer names do not match", req + "X-Host: no\r\nHosts: no\r\n\r\n", kNotSniffable},
        {"Kelvin sign is not an ASCII k", req + "Host\u212A: no\r\n\r\n", kNotSniffable},
        {"lines without a colon are skipped", req + "junk\r\nHost: a.example\r\n\r\n", host("a.example")},
        {"the body is not searched", "POST / HTTP/1.1\r\nContent-Length: 16\r\n\r\nHost: b.example\r\n", kNotSniffable},
        {"bare LF does not split lines", "GET / HTTP/1.1\nHost: a.example\n\n", kNeedMore},
        {"first colon splits", req + "Host:a.example:b:80\r\n\r\n", host("a.example:b")},
        {"other methods", "PATCH /x HTTP/1.1\r\nhost: c.example\r\n\r\n", host("c.example")},
    };
    // Only CRLF ends a line, the first colon splits name from value, the first Host wins, and
    // nothing after the blank line is searched.
    for (const auto& c : cases) EXPECT_EQ(sniff(c.in), c.want) << c.what;
}

TEST(SniffHttp, SizeLimitAppliesOnlyToUnfinishedBlocksWithoutHost) {
    const std::string head = "GET / HTTP/1.1\r\nX-Pad: ";
    // Builds a request of exactly total bytes whose header block has no Host and never ends.
    auto padded = [&](size_t total) { return head + std::string(total - head.size(), 'a'); };
    EXPECT_EQ(sniff(padded(kLimit - 1)), kNeedMore);
    // At kLimit bytes and beyond, an unfinished block without Host is final; one byte less still
    // needs more.
    EXPECT_EQ(sniff(padded(kLimit)), kNotSniffable);
    EXPECT_EQ(sniff(padded(kLimit + 100)), kNotSniffable);
    // A Host line is still found past the limit, and a block that ends past
    // the limit is still complete.
    EXPECT_EQ(sniff(padded(kLimit + 100) + "\r\nHost: late.example"), host("late.example"));
    // Past the limit a Host line is still found, whether or not the block has ended.
    EXPECT_EQ(sniff(padded(kLimit + 100) + "\r\nHost: late.example\r\n\r\n"), host("late.example"));
}

// ---------------------------------------------------------------- TLS

std::string fixture(const std::string& name) {
    // QM_SOURCE_DIR is supplied by the build; a file that fails to open is reported and read as
    // empty.
    auto path = std::filesystem::path(QM_SOURCE_DIR) / "tests/fixtures/tls" / name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t record_size(const std::string& rec) {
    // The 5-byte record header plus the big-endian length in bytes 3 and 4; a length of 0x01 0x00
    // gives 5 + 256 = 261.
    return 5 + ((size_t{static_cast<uint8_t>(rec[3])} << 8) | static_cast<uint8_t>(rec[4]));
}

// Real ClientHellos (see tools/make_client_hellos.py), fed at every length.
// The server name is known as soon as its extension is complete; before that
// every prefix needs more.
TEST(SniffTls, RealClientHellosAtEveryLength) {
    struct Case {
        const char* file;
        std::optional<std::string> raw_name;  // as sent
        std::optional<std::string> want;
    } cases[] = {
        {"python_sni.bin", "CDN.Example.com", "cdn.example.com"},
        {"openssl_tls12_sni.bin", "WWW.Example.co.uk", "www.example.co.uk"},
        {"python_no_sni.bin", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string rec = fixture(c.file);
        ASSERT_GT(rec.size(), 5u);
        ASSERT_EQ(rec.size(), record_size(rec)) << "a fixture holds exactly one record";

        // With no name sent, only the complete record decides, and the verdict is no name.
        size_t decided = rec.size();
        SniffResult full = kNotSniffable;
        if (c.raw_name) {
            size_t at = rec.find(*c.raw_name);
            ASSERT_NE(at, std::string::npos);
            // The answer is known from the byte that ends the raw name; every shorter prefix must
            // ask for more.
            decided = at + c.raw_name->size();
            full = host(*c.want);
        }
        for (size_t n = 0; n <= rec.size(); ++n) {
            SniffResult got = sniff(std::string_view(rec).substr(0, n));
            EXPECT_EQ(got, n < decided ? kNeedMore : full) << "prefix of " << n << " bytes";
        }
        // Bytes of a following record are never looked at.
        EXPECT_EQ(sniff(rec + "\x17\x03\x03\x00\x10" + std::string(16, '\0')), full);

        std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(rec.data()), rec.size());
        HelloSni sni = client_hello_sni(bytes);
        if (c.want) EXPECT_EQ(sni, HelloSni{hello::Name{*c.want}});
        else EXPECT_EQ(sni, HelloSni{hello::NoName{}});
        // One byte short, a hello whose name came earlier still gives that name, but without a
        // name the answer becomes Incomplete.
        EXPECT_EQ(client_hello_sni(bytes.first(bytes.size() - 1)),
                  c.want ? sni : HelloSni{hello::Incomplete{}});
    }
}

TEST(SniffTls, RealClientHelloVariants) {
    std::string rec = fixture("python_sni.bin");
    size_t name_at = rec.find("CDN.Example.com");
    ASSERT_NE(name_at, std::string::npos);

    std::string bad_utf8 = rec;
    // The first name byte becomes 0xFF, which is not UTF-8.
    bad_utf8[name_at] = '\xFF';
    EXPECT_EQ(sniff(bad_utf8), kNotSniffable);
    // No name is final even before the record is complete.
    EXPECT_EQ(sniff(std::string_view(bad_utf8).substr(0, name_at + 15)), kNotSniffable);

    std::string server_hello = rec;
    // Byte 5 is the handshake type; any type other than a ClientHello is final once that byte has
    // arrived.
    server_hello[5] = 2;
    EXPECT_EQ(sniff(server_hello), kNotSniffable);
    EXPECT_EQ(sniff(std::string_view(server_hello).substr(0, 6)), kNotSniffable);

    // The same hello split over two records: the name lies in the second
    // one, which is not followed.
    std::string split = rec;
    split[3] = 0;
    // The record now claims 40 bytes, so it ends after 45 bytes, before the name; the 44-byte
    // prefix still needs more.
    split[4] = 40;
    EXPECT_EQ(sniff(std::string_view(split).substr(0, 44)), kNeedMore);
    EXPECT_EQ(sniff(std::string_view(split).substr(0, 45)), kNotSniffable);
    EXPECT_EQ(sniff(split), kNotSniffable);
}

// Hand-made hellos for the odd cases.
struct Entry {
    uint8_t type;
    std::string name;
    // Overrides the entry length written, so an entry can claim to be longer or shorter than its
    // name.
    std::optional<uint16_t> declared = std::nullopt;  // a length other than the name's
};

// Two bytes big-endian; only the low 16 bits of v are kept.
std::string u16(size_t v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }

std::string sni_body(const std::vector<Entry>& entries) {
    std::string list;
    // Each entry is a type byte, a 2-byte length and the name bytes, and the list is prefixed with
    // its total length.
    for (const auto& e : entries) list += static_cast<char>(e.type) + u16(e.declared.value_or(e.name.size())) + e.name;
    return u16(list.size()) + list;
}

// An extension is its 2-byte type, 2-byte body length and body.
std::string ext(uint16_t type, const std::string& body) { return u16(type) + u16(body.size()) + body; }

struct Hello {
    std::string extensions;
    uint8_t type = 1;
    size_t session_id = 32;
    std::optional<size_t> extensions_len = std::nullopt;
    std::optional<size_t> record_len = std::nullopt;

    // Builds one record holding a ClientHello: version 0x0303, 32 random bytes, a session id, two
    // cipher suites, one compression method and the extensions. The optional lengths replace the
    // true ones so cases can lie about sizes. The 3-byte handshake length is written with a zero
    // first byte, so bodies stay under 64 KiB.
    std::string bytes() const {
        std::string body = "\x03\x03" + std::string(32, 'r');
        body += static_cast<char>(session_id) + std::string(session_id, 's');
        body += u16(4) + "\x13\x01\x13\x02";       // two cipher suites
        body += std::string("\x01\x00", 2);         // one compression method
        body += u16(extensions_len.value_or(extensions.size())) + extensions;
        std::string hs = static_cast<char>(type) + std::string("\x00", 1) + u16(body.size()) + body;
        return "\x16\x03\x01" + u16(record_len.value_or(hs.size())) + hs;
    }
};

TEST(SniffTls, HandMadeHellos) {
    // An extension of another type with a small valid body, placed so the name is not first.
    const std::string other = ext(0x000A, std::string("\x00\x02\x00\x1D", 4));
    struct Case {
        const char* what;
        std::string in;
        SniffResult want;
    } cases[] = {
        {"3 bytes", "\x16\x03\x01", kNeedMore},
        {"4 bytes", "\x16\x03\x01\x02", kNeedMore},
        {"record length 0", std::string("\x16\x03\x01\x00\x00", 5), kNotSniffable},
        {"record length 0 with more bytes", std::string("\x16\x03\x01\x00\x00\x01\x00", 7), kNotSniffable},
        {"name after another extension", Hello{other + ext(0, sni_body({{0, "A.Example"}}))}.bytes(), host("a.example")},
        {"no session id", Hello{ext(0, sni_body({{0, "c.example"}})), 1, 0}.bytes(), host("c.example")},
        {"no extensions", Hello{"", 1, 32, 0}.bytes(), kNotSniffable},
        {"extensions length 0 hides the name", Hello{ext(0, sni_body({{0, "d.example"}})), 1, 32, 0}.bytes(), kNotSniffable},
        {"extensions length past the record",
         Hello{ext(0x000A, std::string("\x00\x02\x00\x1D", 4)), 1, 32, 100}.bytes(), kNotSniffable},
    };
    for (const auto& c : cases) EXPECT_EQ(sniff(c.in), c.want) << c.what;
}

// The server_name body decides between a name, no name and a body that
// runs past its extension. Each body is tried in a complete hello and in the
// same hello cut short after the server_name extension (another extension
// follows it): no name is final at once, the overrun only once the record is
// complete.
TEST(SniffTls, ServerNameBodies) {
    const HelloSni no_name = hello::NoName{};
    const HelloSni incomplete = hello::Incomplete{};
    auto name = [](std::string h) { return HelloSni{hello::Name{std::move(h)}}; };
    struct Case {
        const char* what;
        std::string body;
        HelloSni want;
    } cases[] = {
        {"one name", sni_body({{0, "CDN.Example.com"}}), name("cdn.example.com")},
        {"name entry of length 0", sni_body({{0, ""}}), name("")},
        {"other entry types are skipped", sni_body({{1, "xx"}, {0, "b.example"}}), name("b.example")},
        {"only other entry types", sni_body({{1, "xx"}}), no_name},
        {"empty body", "", no_name},
        {"body shorter than its list length", std::string("\x00", 1), no_name},
        {"list length not checked", std::string("\xFF\xFF\x00\x00\x01g", 6), name("g")},
        {"entry header cut by the extension", std::string("\x00\x03\x00\x00", 4), no_name},
        {"entry running past the extension", sni_body({{0, "f.example", 20}}), incomplete},
        {"first entry running past the extension", sni_body({{1, "xx", 40}, {0, "g.example"}}), incomplete},
        {"invalid UTF-8 name", sni_body({{0, "e\xC3(.example"}}), no_name},
        {"surrogate in the name", sni_body({{0, "\xED\xA0\x80.example"}}), no_name},
        {"Unicode name", sni_body({{0, "\u00C9COLE.Example"}}), name("\u00E9cole.example")},
    };
    const std::string trailer = ext(0x000A, std::string("\x00\x02\x00\x1D", 4));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The server_name extension comes first and the trailer extension follows it, so cut
        // prefixes end after the name data.
        std::string rec = Hello{ext(0, c.body) + trailer}.bytes();
        ASSERT_EQ(rec.size(), record_size(rec));
        std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(rec.data()), rec.size());
        EXPECT_EQ(client_hello_sni(bytes), c.want);

        SniffResult complete = kNotSniffable, cut = kNotSniffable;
        if (auto* n = std::get_if<hello::Name>(&c.want)) complete = cut = host(n->host);
        // Derives the expected sniff results: a name is returned complete or cut; an overrun needs
        // more while cut but is final once whole; no name is final in both.
        if (std::holds_alternative<hello::Incomplete>(c.want)) cut = kNeedMore;
        EXPECT_EQ(sniff(rec), complete);
        // Every prefix from the end of the server_name extension up to one byte short of the
        // record.
        for (size_t n = rec.size() - trailer.size(); n < rec.size(); ++n)
            EXPECT_EQ(sniff(std::string_view(rec).substr(0, n)), cut) << n << " bytes";
    }
}

// ---------------------------------------------------------------- site key

TEST(SiteKey, Rules) {
    struct Case {
        std::string host;
        std::string key;
    } cases[] = {
        {"cdn.example.com", "example.com"},
        {"a.b.example.co.uk", "example.co.uk"},
        {"shop.co.uk", "shop.co.uk"},
        {"x.paris.gouv.fr", "paris.gouv.fr"},
        {"x.oslo.kommune.no", "oslo.kommune.no"},
        {"cdn.example.de", "example.de"},
        {"a.b.c.example.com", "example.com"},
        {"a.example.com.au", "example.com.au"},
        {"1.2.3.4", "1.2.3.4"},
        {"example.com", "example.com"},
        {"localhost", "localhost"},
        {"", ""},
        {"cdn.example.com.", "example.com."},
        {"cdn.example.com..", "example.com.."},
        {"example.com.", "example.com."},
        {"1.2.3.4.", "3.4."},
        {"01.2.3.4", "3.4"},          // not an address: leading zero
        {"256.2.3.4", "3.4"},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"[::ffff:1.2.3.4]", "2.3.4]"},  // brackets are not part of an address
        {"a..b.com", "b.com"},        // empty labels count
        {"...", "..."},
        {std::string("1.2.3.4\0.x", 10), std::string("4\0.x", 4)},  // a NUL does not end the text
        {"x.y.\u00E9t\u00E9.fr", "\u00E9t\u00E9.fr"},  // lengths in bytes: 3 letters but 5 bytes
    };
    for (const auto& c : cases) {
        std::string_view key = site_key(c.host);
        EXPECT_EQ(key, c.key) << c.host;
        // A suffix of the text given, not a copy.
        EXPECT_EQ(key.data() + key.size(), c.host.data() + c.host.size()) << c.host;
    }
}

TEST(SiteKey, FromARealClientHello) {
    // Through sniff, a real hello's name reduces to a three-label key.
    SniffResult r = sniff(fixture("openssl_tls12_sni.bin"));
    ASSERT_TRUE(std::holds_alternative<Host>(r));
    EXPECT_EQ(site_key(std::get<Host>(r).name), "example.co.uk");
}

}  // namespace
