/*
 * Finds the site name in the first bytes a flow sent, and derives a site key from a host name.
 * sniff looks at the first byte: a TLS handshake record goes to sniff_tls, which walks the
 * ClientHello only inside the first record through HelloWalk. Anything else is read as text by
 * sniff_http, which asks for more bytes while the input is still a method prefix and then scans
 * header lines for Host. site_key keeps the last two or three labels of a name, but returns names
 * with few labels and IP addresses whole.
 */
#include "engine/sniff.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <vector>

#include "common/unicode.hpp"
#include "common/utf8.hpp"

namespace qm::engine::sniff {

namespace {

constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kClientHello = 1;
constexpr uint16_t kServerNameExtension = 0;
constexpr uint8_t kHostNameEntry = 0;

// Reads a ClientHello within a window that callers have already clamped to
// the first record. Every offset is checked against the window before it is
// read.
class HelloWalk {
public:
    explicit HelloWalk(std::span<const uint8_t> window) : w_(window) {}

    HelloSni run() const {
        const size_t n = w_.size();
        // Byte 5 is the handshake type, just after the five-byte record header.
        if (n < 6) return hello::Incomplete{};
        if (w_[5] != kClientHello) return hello::NoName{};
        // 43 = 5 record header + 4 handshake header + 2 version + 32 random, so byte 43 is the
        // session id length.
        if (n < 44) return hello::Incomplete{};

        const size_t session_id_len = w_[43];
        if (46 + session_id_len > n) return hello::Incomplete{};
        // The cipher-suite length sits at 44 + session_id_len; c is the compression-methods length
        // byte after the suites. Example: session_id_len 32 and suite length 4 give c = 78 + 4 =
        // 82.
        const size_t c = 46 + session_id_len + u16(44 + session_id_len);
        if (c >= n) return hello::Incomplete{};
        // e is the extensions' two-byte length, just past the compression methods.
        const size_t e = c + 1 + w_[c];
        if (e + 2 > n) return hello::Incomplete{};

        size_t p = e + 2;
        const size_t ext_end = p + u16(e);
        // ext_end is not clamped to the window; a list running past it ends in Incomplete through
        // the check below.
        while (p < ext_end) {
            if (p + 4 > n) return hello::Incomplete{};
            const size_t len = u16(p + 2);
            if (p + 4 + len > n) return hello::Incomplete{};
            if (u16(p) == kServerNameExtension) return server_name(p + 4, len);
            p += 4 + len;
        }
        return hello::NoName{};
    }

private:
    size_t u16(size_t at) const { return (size_t{w_[at]} << 8) | w_[at + 1]; }

    // The server_name body at [body, body + len), already inside the window.
    // Its list length (two bytes) is not checked.
    HelloSni server_name(size_t body, size_t len) const {
        // Skips the two-byte list length; each entry is a type byte, a two-byte length and the
        // name.
        size_t off = 2;
        while (off < len) {
            // The whole extension body lies in the window, so a cut entry header is NoName, not
            // Incomplete.
            if (off + 3 > len) return hello::NoName{};
            const size_t name_len = u16(body + off + 1);
            if (off + 3 + name_len > len) return hello::Incomplete{};
            if (w_[body + off] == kHostNameEntry) {
                std::string_view name(reinterpret_cast<const char*>(w_.data() + body + off + 3), name_len);
                if (!utf8::valid(name)) return hello::NoName{};
                return hello::Name{unicode::to_lower_full(name)};
            }
            off += 3 + name_len;
        }
        return hello::NoName{};
    }

    std::span<const uint8_t> w_;
};

// Five header bytes plus the record length in bytes 3 and 4. Example: 0x01, 0x00 gives 261.
size_t record_end(std::span<const uint8_t> data) { return 5 + ((size_t{data[3]} << 8) | data[4]); }

SniffResult sniff_tls(std::span<const uint8_t> data) {
    // record_end reads bytes 3 and 4, so at least five bytes are needed.
    if (data.size() <= 4) return NeedMore{};
    HelloSni r = client_hello_sni(data);
    if (auto* name = std::get_if<hello::Name>(&r)) return Host{std::move(name->host)};
    if (std::holds_alternative<hello::NoName>(r)) return NotSniffable{};
    // Incomplete with the whole record present means the name is not in the first record, and more
    // bytes cannot help.
    if (data.size() < record_end(data)) return NeedMore{};
    return NotSniffable{};
}

constexpr std::array<std::string_view, 9> kMethods = {
    "GET ", "POST ", "PUT ", "HEAD ", "DELETE ", "OPTIONS ", "PATCH ", "CONNECT ", "TRACE ",
};

bool is_host_name(std::string_view name) {
    static constexpr std::string_view kHost = "host";
    if (name.size() != kHost.size()) return false;
    for (size_t i = 0; i < kHost.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kHost[i]) return false;
    }
    return true;
}

// Removes a trailing ":digits" port, unless the colon follows another colon
// (as in the IPv6 texts "fe80::1" and "::1"); the digits may be absent.
std::string_view without_port(std::string_view value) {
    size_t i = value.rfind(':');
    if (i == std::string_view::npos) return value;
    if (i > 0 && value[i - 1] == ':') return value;
    std::string_view port = value.substr(i + 1);
    // Example: "host:" has an empty port, which passes, giving "host".
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return value;
    return value.substr(0, i);
}

std::string_view without_brackets(std::string_view value) {
    auto bracket = [](char c) { return c == '[' || c == ']'; };
    while (!value.empty() && bracket(value.front())) value.remove_prefix(1);
    while (!value.empty() && bracket(value.back())) value.remove_suffix(1);
    return value;
}

SniffResult sniff_http(std::string_view data) {
    bool method = std::any_of(kMethods.begin(), kMethods.end(), [&](std::string_view m) { return data.starts_with(m); });
    if (!method) {
        // Example: "PO" is a prefix of "POST ", so the answer is NeedMore.
        bool prefix = std::any_of(kMethods.begin(), kMethods.end(), [&](std::string_view m) { return m.starts_with(data); });
        return prefix ? SniffResult{NeedMore{}} : SniffResult{NotSniffable{}};
    }

    size_t blank = data.find("\r\n\r\n");
    const bool complete = blank != std::string_view::npos;
    // block owns the converted text, so the views taken from it below stay valid.
    const std::string block = utf8::lossy(complete ? data.substr(0, blank) : data);
    std::string_view rest = block;

    size_t eol = rest.find("\r\n");
    std::string_view request_line = rest.substr(0, eol);
    // The HTTP version is required only once the header block has ended.
    if (complete && request_line.find(" HTTP/") == std::string_view::npos) return NotSniffable{};

    // When eol is npos, line is the rest of the block, so the last line is read too.
    while (eol != std::string_view::npos) {
        rest.remove_prefix(eol + 2);
        eol = rest.find("\r\n");
        std::string_view line = rest.substr(0, eol);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!is_host_name(unicode::trim_white_space(line.substr(0, colon)))) continue;
        std::string_view value = unicode::trim_white_space(line.substr(colon + 1));
        // Example: "[::1]:443" loses ":443" (the colon follows ']'), then its brackets, giving
        // "::1"; "Example.COM:8080" gives "example.com".
        return Host{unicode::to_lower_full(without_brackets(without_port(value)))};
    }

    // An unfinished block gets more bytes until it reaches kLimit.
    if (!complete && data.size() < kLimit) return NeedMore{};
    return NotSniffable{};
}

// True when the whole text is an IPv4 address in dotted-decimal form or an
// IPv6 address (no zone, no surrounding brackets).
bool is_ip_address(std::string_view text) {
    // inet_pton reads a C string: a text with a NUL inside must not be
    // judged by its part before the NUL.
    if (text.find('\0') != std::string_view::npos) return false;
    // Copied so that inet_pton gets a terminated string.
    std::string s(text);
    // An in6_addr has room for either family's result.
    in6_addr buf{};
    return inet_pton(AF_INET, s.c_str(), &buf) == 1 || inet_pton(AF_INET6, s.c_str(), &buf) == 1;
}

}  // namespace

HelloSni client_hello_sni(std::span<const uint8_t> data) {
    if (data.size() <= 4) return hello::Incomplete{};
    // Clamps the window to the first record, or to the bytes present if fewer.
    return HelloWalk(data.first(std::min(data.size(), record_end(data)))).run();
}

SniffResult sniff(std::span<const uint8_t> data) {
    if (data.empty()) return NeedMore{};
    // No method in kMethods begins with byte 22, so the two readers never compete.
    if (data[0] == kHandshakeRecord) return sniff_tls(data);
    return sniff_http(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

SniffResult sniff(std::string_view data) {
    return sniff(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::string_view site_key(std::string_view host) {
    std::string_view t = host;
    while (!t.empty() && t.back() == '.') t.remove_suffix(1);

    std::vector<std::string_view> labels;
    for (size_t start = 0;;) {
        size_t dot = t.find('.', start);
        labels.push_back(t.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Labels count after trailing dots go, but the result is cut from the original host.
    if (labels.size() <= 2) return host;
    if (is_ip_address(host)) return host;

    std::string_view last = labels[labels.size() - 1];
    std::string_view before = labels[labels.size() - 2];
    size_t keep = last.size() == 2 && (before.size() <= 3 || before == "gouv" || before == "kommune") ? 3 : 2;

    size_t offset = 0;
    for (size_t i = 0; i + keep < labels.size(); ++i) offset += labels[i].size() + 1;
    return host.substr(offset);
}

}  // namespace qm::engine::sniff
