#include "sys/linux/tun_link.hpp"

#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/fd.hpp"
#include "common/text.hpp"
#include "sys/linux/routes.hpp"

namespace qm::sys::linux {

namespace {

constexpr size_t kHeaderLen = 16;     // nlmsghdr
constexpr size_t kLinkBodyLen = 16;   // ifinfomsg
// A link message carries statistics and more; far below this.
constexpr size_t kLinkReplyRoom = 64 * 1024;

template <class T>
T read_at(std::span<const uint8_t> bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// Calls `visit(type, payload)` for each attribute of the area, stopping at
// the first one that does not fit.
template <class Visit>
void each_attribute(std::span<const uint8_t> area, Visit visit) {
    size_t at = 0;
    while (at + 4 <= area.size()) {
        const auto len = read_at<uint16_t>(area, at);
        const auto type = static_cast<uint16_t>(read_at<uint16_t>(area, at + 2) & NLA_TYPE_MASK);
        if (len < 4 || at + len > area.size()) return;
        visit(type, area.subspan(at + 4, len - 4u));
        at += (len + 3u) & ~size_t{3};
    }
}

uint8_t byte_of(std::span<const uint8_t> payload) { return payload.empty() ? 0 : payload[0]; }
std::optional<uint32_t> u32_of(std::span<const uint8_t> payload) {
    if (payload.size() < 4) return std::nullopt;
    return read_at<uint32_t>(payload, 0);
}

}  // namespace

std::optional<TunLink> parse_tun_link(std::span<const uint8_t> message) {
    if (message.size() < kHeaderLen + kLinkBodyLen || read_at<uint16_t>(message, 4) != RTM_NEWLINK) {
        return std::nullopt;
    }
    const size_t length = std::min<size_t>(read_at<uint32_t>(message, 0), message.size());
    if (length < kHeaderLen + kLinkBodyLen) return std::nullopt;

    bool is_tun = false;
    bool carrier = false;
    TunLink link;
    std::optional<uint32_t> queues, disabled;
    each_attribute(message.subspan(kHeaderLen + kLinkBodyLen, length - kHeaderLen - kLinkBodyLen),
                   [&](uint16_t type, std::span<const uint8_t> payload) {
                       if (type == IFLA_CARRIER) carrier = byte_of(payload) != 0;
                       if (type != IFLA_LINKINFO) return;
                       each_attribute(payload, [&](uint16_t info, std::span<const uint8_t> value) {
                           if (info == IFLA_INFO_KIND) {
                               std::string_view kind(reinterpret_cast<const char*>(value.data()), value.size());
                               is_tun = kind.substr(0, kind.find('\0')) == "tun";
                           }
                           if (info != IFLA_INFO_DATA) return;
                           each_attribute(value, [&](uint16_t tun, std::span<const uint8_t> v) {
                               switch (tun) {
                                   case IFLA_TUN_TYPE: link.tap = byte_of(v) == IFF_TAP; break;
                                   case IFLA_TUN_PERSIST: link.persistent = byte_of(v) != 0; break;
                                   case IFLA_TUN_MULTI_QUEUE: link.multi_queue = byte_of(v) != 0; break;
                                   case IFLA_TUN_NUM_QUEUES: queues = u32_of(v); break;
                                   case IFLA_TUN_NUM_DISABLED_QUEUES: disabled = u32_of(v); break;
                                   default: break;
                               }
                           });
                       });
                   });
    if (!is_tun) return std::nullopt;
    if (queues) {
        link.attached = *queues + disabled.value_or(0);
    } else {
        // The kernel removes a device that is not persistent with its last
        // descriptor, and turns the carrier off when the last queue goes.
        link.attached = (!link.persistent || carrier) ? 1 : 0;
    }
    return link;
}

Result<std::optional<TunLink>> tun_link(uint32_t index) {
    std::vector<uint8_t> body(kLinkBodyLen, 0);  // ifinfomsg: any family, the index
    const auto signed_index = static_cast<int32_t>(index);
    std::memcpy(body.data() + 4, &signed_index, sizeof signed_index);
    std::vector<uint8_t> reply(kLinkReplyRoom);
    auto n = routes::exchange(RTM_GETLINK, 0, body, reply);
    if (!n) return std::move(n).error();
    std::span<const uint8_t> message(reply.data(), *n);
    if (auto link = parse_tun_link(message)) return std::optional<TunLink>(*link);
    // An error message instead of the link: the interface is gone, say.
    if (auto st = routes::reply_status(message); !st) return st.error();
    return std::optional<TunLink>();
}

Status remove_unheld_tun(const std::string& name, const TunLink& link) {
    if (name.empty() || name.size() >= IFNAMSIZ) {
        return Error(ErrorKind::InvalidInput, format("\"{}\" is not an interface name", name));
    }
    UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return Error::last_os();
    ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    int flags = (link.tap ? IFF_TAP : IFF_TUN) | IFF_NO_PI | (link.multi_queue ? IFF_MULTI_QUEUE : 0);
    ifr.ifr_flags = static_cast<short>(flags);
    // A single-queue device that a process holds refuses this with EBUSY.
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) return Error::last_os();
    // A multi-queue device takes one more queue instead: only when ours is
    // the only one may the device go.
    const unsigned index = ::if_nametoindex(name.c_str());
    auto now = index ? tun_link(index) : Result<std::optional<TunLink>>(Error::last_os());
    if (!now) return std::move(now).error();
    if (!now.value() || now.value()->attached != 1) {
        return Error(ErrorKind::AlreadyExists, format("the device \"{}\" is in use by another process", name));
    }
    if (::ioctl(fd.get(), TUNSETPERSIST, 0L) < 0) return Error::last_os();
    return {};  // closing the descriptor deletes the device
}

}  // namespace qm::sys::linux
