#include "engine/capture.hpp"

#include <net/if.h>

#include <string>
#include <utility>

#include "common/log.hpp"
#include "common/text.hpp"
#include "engine/identity.hpp"
#include "sys/linux/interfaces.hpp"
#include "sys/linux/rp_filter.hpp"
#include "sys/linux/tun_link.hpp"

namespace qm::engine {

namespace {
constexpr const char* kTarget = "quillmarrow_lib::engine";
// The kernel takes an added IPv6 address into use within milliseconds.
constexpr auto kAddressReady = std::chrono::seconds(2);
}

const std::array<CaptureRoute, 4> kCaptureRoutes = {{
    {IpAddr(Ipv4Addr(Ipv4Addr::bytes_type{0, 0, 0, 0})), 1},
    {IpAddr(Ipv4Addr(Ipv4Addr::bytes_type{128, 0, 0, 0})), 1},
    {IpAddr(Ipv6Addr()), 1},
    {IpAddr(Ipv6Addr(Ipv6Addr::bytes_type{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})), 1},
}};

Result<std::vector<sys::linux::Route>> add_capture(uint32_t index, const RouteAdder& add_route) {
    auto address = sys::linux::routes::add_unicast_address(index, IpAddr(kAdapterIpv6), kAdapterIpv6Prefix);
    if (!address) return std::move(address).error();
    // Only then are the captured flows sent in: an application could pick the
    // address as its source while answers to it are still dropped.
    if (auto ready = sys::linux::routes::wait_until_local(IpAddr(kAdapterIpv6), kAddressReady); !ready) {
        QM_WARN(kTarget, "the adapter's IPv6 address is not in use yet: {}", ready.error().text);
    }

    std::vector<sys::linux::Route> guards;
    guards.reserve(kCaptureRoutes.size());
    for (const auto& route : kCaptureRoutes) {
        auto added = add_route ? add_route(index, route.dest, route.prefix)
                               : sys::linux::Route::add(index, route.dest, route.prefix);
        if (!added) {
            // Taken out one at a time, so the routes go in the order they came.
            for (auto& guard : guards) {
                sys::linux::Route gone = std::move(guard);
            }
            return std::move(added).error();
        }
        guards.push_back(std::move(added).value());
    }
    return guards;
}

Status clean_up_stale() {
    const auto interfaces = sys::linux::enumerate();
    const sys::linux::Interface* stale = nullptr;
    for (const auto& itf : interfaces) {
        if (!is_tun(itf)) continue;
        auto link = sys::linux::tun_link(itf.index);
        // Gone since the listing, or not to be asked about: left alone.
        if (!link) continue;
        // A TUN device exists only while a process holds it, or as a
        // persistent one nobody holds. Held, it belongs to a running
        // instance (another user's, another session's): its routes carry
        // that instance's traffic and its filters are loosened for it.
        if (link.value() && link.value()->held()) {
            return Error(ErrorKind::AlreadyExists, format(kRunningElsewhere, itf.name));
        }
        if (!stale) stale = &itf;
    }
    if (stale) {
        for (const auto& route : kCaptureRoutes) {
            if (sys::linux::Route::remove_stale(stale->index, route.dest, route.prefix)) {
                QM_INFO(kTarget, "removed stale route {}/{}", route.dest, route.prefix);
            }
        }
    }
    // The adapter of a process that died is gone with it, but the filters it
    // loosened are not: they are found through its record, not the adapter.
    (void)sys::linux::LooseRpFilter::restore_left_over();
    return {};
}

void free_adapter_name() {
    const std::string name(kAdapterName);
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) return;
    auto link = sys::linux::tun_link(index);
    // Not a TUN device, or held: the creation says so.
    if (!link || !link.value() || link.value()->held()) return;
    if (auto removed = sys::linux::remove_unheld_tun(name, *link.value()); !removed) {
        QM_WARN(kTarget, "couldn't remove the leftover adapter: {}", removed.error().text);
        return;
    }
    // Debug, not info: what a start reports at info level is fixed.
    QM_DEBUG(kTarget, "removed the leftover adapter {}", name);
}

}  // namespace qm::engine
