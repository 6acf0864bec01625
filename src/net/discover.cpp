/*
 * Turns enumerated interfaces into the links the program may use, keyed by interface name.
 * Loopback and tun devices are dropped. Each remaining interface gets at most one IPv4 and one
 * global IPv6 address, an online flag, a kind and a description. An offline interface is kept only
 * when it has a connector and is neither of kind other nor described as bluetooth.
 */
#include "net/discover.hpp"

#include <algorithm>
#include <cctype>

#include "engine/identity.hpp"
#include "sys/linux/adapters.hpp"

namespace qm::net::links {

namespace {

std::string ascii_lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool contains(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

}  // namespace

Discovered discover(std::vector<sys::linux::Interface> interfaces, const sys::linux::SysRoots& roots) {
    using namespace sys::linux;
    Discovered out;
    for (auto& itf : interfaces) {
        if (itf.flags & kIffLoopback) continue;
        if (engine::is_tun(itf)) continue;

        std::optional<Ipv4Addr> gw4;
        std::optional<Ipv6Addr> gw6;
        if (itf.gateway) {
            for (const auto& g : itf.gateway->ipv4) {
                if (!g.is_unspecified()) {
                    gw4 = g;
                    break;
                }
            }
            for (const auto& g : itf.gateway->ipv6) {
                if (!g.is_unspecified()) {
                    gw6 = g;
                    break;
                }
            }
        }

        LinkInfo info;
        for (const auto& a : itf.ipv4) {
            auto b = a.addr.to_bytes();
            // Link-local 169.254.x.x and unspecified addresses are skipped. The first other
            // address is kept only if there is an IPv4 gateway, and the loop stops at that address
            // either way, so a later one is never tried.
            if ((b[0] == 169 && b[1] == 254) || a.addr.is_unspecified()) continue;
            if (gw4) info.ipv4 = a.addr;
            break;
        }
        for (const auto& a : itf.ipv6) {
            // Only addresses whose first three bits are 001 (2000::/3) qualify. As for IPv4, only
            // the first of them is considered, and it is kept only with an IPv6 gateway.
            if ((a.addr.to_bytes()[0] & 0xE0) != 0x20) continue;
            if (gw6) info.ipv6 = a.addr;
            break;
        }

        // An Unknown operational state counts as up only when the up and running flags are both
        // set.
        bool up = itf.oper_state == OperState::Up ||
                  (itf.oper_state == OperState::Unknown && (itf.flags & kIffUp) && (itf.flags & kIffRunning));
        info.online = up && (info.ipv4 || info.ipv6);

        if (auto k = adapters::adapter_kind(itf.name, roots)) {
            info.kind = std::string(*k);
        } else {
            // Without a kind from the system roots, a description that names a tethering driver or
            // a phone makes the kind phone. This check comes before the interface type.
            auto d = ascii_lower(itf.description.value_or(""));
            bool phone = false;
            for (auto word : {"remote ndis", "rndis", "apple mobile device", "iphone", "android", "usb ethernet/rndis"}) {
                if (contains(d, word)) phone = true;
            }
            if (phone) {
                info.kind = "phone";
            } else if (itf.type == InterfaceType::Ethernet) {
                info.kind = "ethernet";
            } else if (itf.type == InterfaceType::Ieee80211) {
                info.kind = "wifi";
            } else {
                info.kind = "other";
            }
        }

        if (itf.description) {
            info.description = *itf.description;
        } else {
            info.description = adapters::adapter_description(itf.index, roots).value_or("");
        }

        bool keep;
        // Links of kind other and bluetooth links are kept only while online. Any other link is
        // also kept while offline when has_connector reports a connector for its index.
        if (info.kind == "other" || contains(ascii_lower(info.description), "bluetooth")) {
            keep = info.online;
        } else {
            keep = info.online || adapters::has_connector(itf.index, roots);
        }
        if (!keep) continue;

        info.name = itf.friendly_name.value_or(itf.name);
        // The IPv4 gateway is shown in preference to the IPv6 one.
        if (gw4) {
            info.gateway = to_text(*gw4);
        } else if (gw6) {
            info.gateway = to_text(*gw6);
        }
        // The transmit speed is used only when the receive speed is not set.
        info.speed = itf.receive_speed ? itf.receive_speed : itf.transmit_speed;
        info.index = itf.index;
        info.device = itf.name;
        out.emplace_back(itf.name, std::move(info));
    }
    return out;
}

}  // namespace qm::net::links
