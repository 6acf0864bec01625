#include "engine/capture.hpp"

#include <utility>

#include "common/log.hpp"
#include "engine/identity.hpp"
#include "sys/linux/interfaces.hpp"
#include "sys/linux/rp_filter.hpp"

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

namespace {

void remove_stale_routes() {
    const auto interfaces = sys::linux::enumerate();
    const sys::linux::Interface* stale = nullptr;
    for (const auto& itf : interfaces) {
        if (is_tun(itf)) {
            stale = &itf;
            break;
        }
    }
    if (!stale) return;
    for (const auto& route : kCaptureRoutes) {
        if (sys::linux::Route::remove_stale(stale->index, route.dest, route.prefix)) {
            QM_INFO(kTarget, "removed stale route {}/{}", route.dest, route.prefix);
        }
    }
}

}  // namespace

void clean_up_stale() {
    remove_stale_routes();
    // The adapter of a process that died is gone with it, but the filters it
    // loosened are not: they are found through its record, not the adapter.
    (void)sys::linux::LooseRpFilter::restore_left_over();
}

}  // namespace qm::engine
