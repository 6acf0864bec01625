/*
 * Formats and parses addresses. IPv4 prints as four decimal bytes, IPv6 as eight hex groups with
 * the longest zero run shortened, and a socket address adds a port after a colon. Parsing runs its
 * own checks, then asio's make_address.
 */
#include "common/addr.hpp"

#include <charconv>

namespace qm {

std::string to_text(const Ipv4Addr& a) {
    auto b = a.to_bytes();
    std::string s;
    s.reserve(15);
    for (int i = 0; i < 4; ++i) {
        if (i) s += '.';
        s += std::to_string(b[i]);
    }
    return s;
}

std::string to_text(const Ipv6Addr& a) {
    auto b = a.to_bytes();
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);

    // IPv4-mapped addresses keep the dotted tail.
    if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff) {
        // Bytes 12 to 15 are printed as an IPv4 address, giving "::ffff:" followed by a dotted
        // quad.
        return "::ffff:" + to_text(Ipv4Addr(Ipv4Addr::bytes_type{b[12], b[13], b[14], b[15]}));
    }
    // The longest run of two or more zero groups becomes "::"; the first wins a tie.
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    // A lone zero group stays "0"; only runs of two or more collapse. For 2001:db8:0:0:1:0:0:1
    // both runs have length 2, so best is 2 and the text is 2001:db8::1:0:0:1.
    if (best_len < 2) best = -1;

    static const char hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(39);
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            s += "::";
            i += best_len - 1;
            continue;
        }
        // No colon goes before the first group or right after "::", since the "::" already
        // supplies it.
        if (i && !(best != -1 && i == best + best_len)) s += ':';
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            int d = (g[i] >> shift) & 0xf;
            // Leading zero digits are dropped but the last digit is always printed, so 0x0db8
            // gives db8 and 0 gives 0.
            if (d || started || shift == 0) {
                s += hex[d];
                started = true;
            }
        }
    }
    return s;
}

std::string to_text(const IpAddr& a) { return a.is_v4() ? to_text(a.to_v4()) : to_text(a.to_v6()); }

std::string to_text(const SocketAddr& a) {
    if (a.ip.is_v6()) return "[" + to_text(a.ip.to_v6()) + "]:" + std::to_string(a.port);
    return to_text(a.ip.to_v4()) + ":" + std::to_string(a.port);
}

std::optional<IpAddr> parse_ip(std::string_view text) {
    // Forty-five characters is the longest IPv6 text with a dotted tail, and a '%' would start a
    // zone id.
    if (text.empty() || text.size() > 45 || text.find('%') != std::string_view::npos) return std::nullopt;
    asio::error_code ec;
    auto a = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return a;
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
    std::string_view host, port;
    bool v6 = false;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        v6 = true;
    } else {
        // The last colon splits host from port, so an unbracketed "::1:80" yields host ::1. That
        // host is IPv6 and fails the v6 check below.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole port must be digits with no sign or space; 70000 passes from_chars but fails the
    // range check.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
    auto ip = parse_ip(host);
    if (!ip || ip->is_v6() != v6) return std::nullopt;
    return SocketAddr(*ip, static_cast<uint16_t>(value));
}

}  // namespace qm
