/*
 * Builds the interface list in two passes: the getifaddrs entries are grouped by name into one
 * Interface each, collecting the index from the packet entry and each IPv4 and IPv6 address with
 * its prefix length, then annotate adds what sysfs and the procfs routing tables say. The routing
 * tables are read as text, and their parsers keep only default routes that are up and not
 * rejecting. Both annotate and default_interface read those tables under the given SysRoots. A
 * file that is missing or unreadable reads as empty text and adds nothing.
 */
#include "sys/linux/interfaces.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <map>
#include <sstream>

#include "sys/linux/fs_read.hpp"

namespace qm::sys::linux {

namespace {

// Strips trailing whitespace first, then skips leading whitespace, so a sysfs value such as "up\n"
// compares equal to "up".
std::string trimmed(std::string s) {
    auto issp = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && issp(s.back())) s.pop_back();
    size_t i = 0;
    while (i < s.size() && issp(s[i])) ++i;
    return s.substr(i);
}

// Accepts only when the whole string is hexadecimal digits that fit in T. A trailing character, an
// empty string or an overflow fails the parse.
template <class T>
bool parse_hex(std::string_view s, T& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
    return ec == std::errc() && p == s.data() + s.size();
}

// Splits text into lines and each line into whitespace-separated columns. Blank lines are dropped,
// so row indices count only non-empty lines.
std::vector<std::vector<std::string>> table_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::vector<std::string> cols;
        std::string c;
        while (ls >> c) cols.push_back(c);
        if (!cols.empty()) rows.push_back(std::move(cols));
    }
    return rows;
}

uint8_t prefix_of(const sockaddr* mask) {
    if (!mask) return 0;
    int bits = 0;
    if (mask->sa_family == AF_INET) {
        auto* m = reinterpret_cast<const sockaddr_in*>(mask);
        bits = std::popcount(m->sin_addr.s_addr);
    } else if (mask->sa_family == AF_INET6) {
        auto* m = reinterpret_cast<const sockaddr_in6*>(mask);
        for (unsigned char b : m->sin6_addr.s6_addr) bits += std::popcount(b);
    }
    return static_cast<uint8_t>(bits);
}

constexpr uint32_t kRtfUp = 0x1;
constexpr uint32_t kRtfReject = 0x200;

}  // namespace

// Row 0 is the column header and is skipped. Rows with fewer than 8 columns, or with a field that
// does not parse, are skipped rather than failing the whole text.
std::vector<DefaultRoute> parse_ipv4_default_routes(const std::string& text) {
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
    std::vector<DefaultRoute> out;
    auto rows = table_rows(text);
    for (size_t i = 1; i < rows.size(); ++i) {
        const auto& r = rows[i];
        if (r.size() < 8) continue;
        uint32_t dest, gw, flags, metric, mask;
        if (!parse_hex(r[1], dest) || !parse_hex(r[2], gw) || !parse_hex(r[3], flags) ||
            !parse_hex(r[7], mask)) {
            continue;
        }
        // Unlike the other fields, the metric column is decimal.
        auto [p, ec] = std::from_chars(r[6].data(), r[6].data() + r[6].size(), metric);
        if (ec != std::errc()) continue;
        // A default route has both destination and mask zero. It must carry kRtfUp and must not
        // carry kRtfReject.
        if (dest != 0 || mask != 0 || !(flags & kRtfUp) || (flags & kRtfReject)) continue;
        // The kernel prints the address as it lies in memory, read as a native integer.
        Ipv4Addr::bytes_type b;
        // Copying the native integer back reproduces the bytes in network order. On a
        // little-endian host, "0101A8C0" parses to 0x0101A8C0, whose bytes C0 A8 01 01 are
        // 192.168.1.1.
        std::memcpy(b.data(), &gw, 4);
        out.push_back({r[0], Ipv4Addr(b), metric});
    }
    return out;
}

std::vector<DefaultRoute> parse_ipv6_default_routes(const std::string& text) {
    // dest plen src plen nexthop metric refcnt use flags device
    std::vector<DefaultRoute> out;
    // This table has no header row. Each address column is 32 hex characters, and every numeric
    // field, the metric included, is hexadecimal.
    for (const auto& r : table_rows(text)) {
        if (r.size() < 10 || r[0].size() != 32 || r[4].size() != 32) continue;
        uint32_t plen, metric, flags;
        if (!parse_hex(r[1], plen) || !parse_hex(r[5], metric) || !parse_hex(r[8], flags)) continue;
        // Only the all-zero destination with prefix length 0 (::/0) is a default route.
        if (r[0] != std::string(32, '0') || plen != 0) continue;
        if (!(flags & kRtfUp) || (flags & kRtfReject) || r[9] == "lo") continue;
        Ipv6Addr::bytes_type b;
        bool ok = true;
        // The next hop is read as 16 bytes, two hex characters each, in the order they appear.
        for (int i = 0; i < 16 && ok; ++i) ok = parse_hex(std::string_view(r[4]).substr(2 * i, 2), b[i]);
        if (!ok) continue;
        out.push_back({r[9], Ipv6Addr(b), metric});
    }
    return out;
}

void annotate(std::vector<Interface>& interfaces, const SysRoots& roots) {
    // Both routing tables are parsed once and matched to every interface by device name.
    auto routes4 = parse_ipv4_default_routes(read_file(roots.proc / "net/route").value_or(""));
    auto routes6 = parse_ipv6_default_routes(read_file(roots.proc / "net/ipv6_route").value_or(""));

    for (auto& itf : interfaces) {
        auto dir = roots.sys / "class/net" / itf.name;

        auto oper = trimmed(read_file(dir / "operstate").value_or(""));
        // Any operstate other than "up" or "unknown", a missing file included, becomes Other.
        itf.oper_state = oper == "up" ? OperState::Up : oper == "unknown" ? OperState::Unknown : OperState::Other;

        auto uevent = read_file(dir / "uevent").value_or("");
        // Wireless detection is checked first, so a wireless interface is never classed as
        // Ethernet even though its sysfs type also reads 1.
        bool wireless = path_exists(dir / "wireless") || path_exists(dir / "phy80211") ||
                        uevent.find("DEVTYPE=wlan") != std::string::npos;
        auto type = trimmed(read_file(dir / "type").value_or(""));
        if (wireless) {
            itf.type = InterfaceType::Ieee80211;
        } else if (type == "1") {  // ARPHRD_ETHER
            itf.type = InterfaceType::Ethernet;
        } else {
            itf.type = InterfaceType::Other;
        }

        // sysfs gives the speed in Mbit/s and the value is stored in bit/s, for example "1000"
        // becomes 1'000'000'000. A missing, unparsable, zero or negative value leaves both speeds
        // unset.
        int64_t mbits = 0;
        auto speed = trimmed(read_file(dir / "speed").value_or(""));
        auto [p, ec] = std::from_chars(speed.data(), speed.data() + speed.size(), mbits);
        if (ec == std::errc() && mbits > 0) {
            itf.receive_speed = itf.transmit_speed = static_cast<uint64_t>(mbits) * 1'000'000ULL;
        }

        Gateways gw;
        bool any = false;
        for (const auto& r : routes4) {
            if (r.device == itf.name) {
                gw.ipv4.push_back(r.gateway.to_v4());
                any = true;
            }
        }
        for (const auto& r : routes6) {
            if (r.device == itf.name) {
                gw.ipv6.push_back(r.gateway.to_v6());
                any = true;
            }
        }
        // The gateway stays unset unless at least one default route names this interface.
        if (any) itf.gateway = std::move(gw);
    }
}

std::vector<Interface> enumerate(const SysRoots& roots) {
    std::map<std::string, Interface> by_name;
    ifaddrs* list = nullptr;
    // If getifaddrs fails, the result is empty and no sysfs or procfs file is read.
    if (::getifaddrs(&list) != 0) return {};
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        auto& itf = by_name[a->ifa_name];
        itf.name = a->ifa_name;
        itf.flags = a->ifa_flags;
        // Even an entry without an address creates the interface, so it is still listed.
        if (!a->ifa_addr) continue;
        switch (a->ifa_addr->sa_family) {
            case AF_PACKET:
                itf.index = static_cast<uint32_t>(reinterpret_cast<const sockaddr_ll*>(a->ifa_addr)->sll_ifindex);
                break;
            case AF_INET: {
                auto* s = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
                Ipv4Addr::bytes_type b;
                std::memcpy(b.data(), &s->sin_addr, 4);
                itf.ipv4.push_back({Ipv4Addr(b), prefix_of(a->ifa_netmask)});
                break;
            }
            case AF_INET6: {
                auto* s = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
                Ipv6Addr::bytes_type b;
                std::memcpy(b.data(), &s->sin6_addr, 16);
                itf.ipv6.push_back({Ipv6Addr(b), prefix_of(a->ifa_netmask)});
                break;
            }
            default: break;
        }
    }
    ::freeifaddrs(list);

    std::vector<Interface> out;
    for (auto& [name, itf] : by_name) {
        // When no packet entry gave an index, it is looked up by name. An interface whose index is
        // still 0 is dropped.
        if (itf.index == 0) itf.index = ::if_nametoindex(name.c_str());
        if (itf.index == 0) continue;
        out.push_back(std::move(itf));
    }
    std::sort(out.begin(), out.end(), [](const Interface& a, const Interface& b) { return a.index < b.index; });
    annotate(out, roots);
    return out;
}

std::optional<uint32_t> default_interface(const SysRoots& roots) {
    auto pick = [](const std::vector<DefaultRoute>& routes) -> const DefaultRoute* {
        const DefaultRoute* best = nullptr;
        for (const auto& r : routes) {
            // The strict comparison keeps the earliest route in file order when metrics tie.
            if (!best || r.metric < best->metric) best = &r;
        }
        return best;
    };
    auto routes4 = parse_ipv4_default_routes(read_file(roots.proc / "net/route").value_or(""));
    const DefaultRoute* best = pick(routes4);
    std::vector<DefaultRoute> routes6;
    // IPv6 default routes are consulted only when there is no IPv4 default route at all, whatever
    // their metrics.
    if (!best) {
        routes6 = parse_ipv6_default_routes(read_file(roots.proc / "net/ipv6_route").value_or(""));
        best = pick(routes6);
    }
    if (!best) return std::nullopt;
    unsigned index = ::if_nametoindex(best->device.c_str());
    // The chosen device may no longer exist by the time its index is looked up; then there is no
    // result.
    if (index == 0) return std::nullopt;
    return index;
}

}  // namespace qm::sys::linux
