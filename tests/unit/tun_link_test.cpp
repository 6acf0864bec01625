// Reading a TUN device's facts from a link message: whether a process holds
// it decides whether the clean-up may touch it, also on kernels that report
// no queue counts.
#include <gtest/gtest.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sys/linux/tun_link.hpp"

namespace {

using qm::sys::linux::parse_tun_link;
using qm::sys::linux::TunLink;
using Bytes = std::vector<uint8_t>;

// Builds one attribute: a 2-byte length counting the 4-byte header plus the payload, a 2-byte
// type, then the payload. For example, a 1-byte payload gives length 5.
Bytes attribute(uint16_t type, const Bytes& payload) {
    const auto len = static_cast<uint16_t>(4 + payload.size());
    // Rounds the buffer up to a multiple of 4 with zero padding, so length 5 takes 8 bytes while
    // the length field still says 5.
    Bytes out((len + 3u) & ~3u, 0);
    std::memcpy(out.data(), &len, 2);
    std::memcpy(out.data() + 2, &type, 2);
    if (!payload.empty()) std::memcpy(out.data() + 4, payload.data(), payload.size());
    return out;
}
Bytes u8(uint8_t v) { return {v}; }
Bytes u32(uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}
// Keeps the terminating NUL, so the attribute length counts it.
Bytes text(const std::string& s) { return Bytes(s.c_str(), s.c_str() + s.size() + 1); }
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A link message: netlink header, ifinfomsg, an unrelated attribute, the
// carrier and the link info of the kind with its data.
Bytes link_message(const std::string& kind, const Bytes& data, std::optional<uint8_t> carrier = std::nullopt) {
    // The nested attributes carry NLA_F_NESTED in their type.
    Bytes info = attribute(IFLA_INFO_KIND, text(kind)) + attribute(IFLA_INFO_DATA | NLA_F_NESTED, data);
    Bytes attrs = attribute(IFLA_IFNAME, text("QuillMarrow"));
    if (carrier) attrs = attrs + attribute(IFLA_CARRIER, u8(*carrier));
    attrs = attrs + attribute(IFLA_LINKINFO | NLA_F_NESTED, info);
    // 32 zero bytes fill the 16-byte nlmsghdr and the 16-byte ifinfomsg; only the length and the
    // RTM_NEWLINK type are filled in.
    Bytes msg(32, 0);
    // The header length covers the fixed part and every attribute after it.
    const uint32_t len = static_cast<uint32_t>(msg.size() + attrs.size());
    std::memcpy(msg.data(), &len, 4);
    const uint16_t type = RTM_NEWLINK;
    std::memcpy(msg.data() + 4, &type, 2);
    return msg + attrs;
}

// Queue counts are optional so that a case can leave them out, as kernels without them do. The
// type defaults to TUN and is set to TAP only for the last check.
Bytes tun_data(uint8_t persist, uint8_t multi_queue, std::optional<uint32_t> queues, std::optional<uint32_t> disabled,
               uint8_t type = IFF_TUN) {
    Bytes d = attribute(IFLA_TUN_TYPE, u8(type)) + attribute(IFLA_TUN_PERSIST, u8(persist)) +
              attribute(IFLA_TUN_MULTI_QUEUE, u8(multi_queue));
    if (queues) d = d + attribute(IFLA_TUN_NUM_QUEUES, u32(*queues));
    if (disabled) d = d + attribute(IFLA_TUN_NUM_DISABLED_QUEUES, u32(*disabled));
    return d;
}

// Used to cut a message off at 20 bytes, inside its 32-byte fixed part.
Bytes first_bytes(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

// Each case gives the holder count parse_tun_link should report, or nullopt where it should find
// no TUN device. With queue counts, enabled and disabled queues both count: 0 + 1 gives 1. Without
// them, a persistent device follows the carrier and a non-persistent one counts as held once.
TEST(TunLink, WhoHoldsTheDevice) {
    struct Case {
        const char* what;
        Bytes message;
        std::optional<uint32_t> attached;  // none: no TUN device
        bool persistent = false;
        bool multi_queue = false;
    } cases[] = {
        {"held, as made by its process", link_message("tun", tun_data(0, 1, 1, 0)), 1, false, true},
        {"persistent, nobody holds it", link_message("tun", tun_data(1, 0, 0, 0), 0), 0, true, false},
        {"a disabled queue still holds it", link_message("tun", tun_data(1, 1, 0, 1)), 1, true, true},
        {"two holders", link_message("tun", tun_data(1, 1, 2, 0)), 2, true, true},
        // Kernels without queue counts: the carrier tells.
        {"old kernel, persistent, no carrier", link_message("tun", tun_data(1, 0, {}, {}), 0), 0, true, false},
        {"old kernel, persistent, carrier on", link_message("tun", tun_data(1, 0, {}, {}), 1), 1, true, false},
        {"old kernel, not persistent", link_message("tun", tun_data(0, 0, {}, {})), 1, false, false},
        {"another kind", link_message("veth", {}, 1), std::nullopt},
        {"no link message", Bytes(40, 0), std::nullopt},
        {"cut short", first_bytes(link_message("tun", tun_data(0, 1, 1, 0)), 20), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto link = parse_tun_link(c.message);
        ASSERT_EQ(link.has_value(), c.attached.has_value());
        if (!link) continue;
        EXPECT_EQ(link->attached, *c.attached);
        EXPECT_EQ(link->held(), *c.attached > 0);
        EXPECT_EQ(link->persistent, c.persistent);
        EXPECT_EQ(link->multi_queue, c.multi_queue);
        // None of the cases above is TAP; the TAP flag is checked on its own below.
        EXPECT_FALSE(link->tap);
    }
    auto tap = parse_tun_link(link_message("tun", tun_data(1, 0, 0, 0, IFF_TAP)));
    ASSERT_TRUE(tap);
    EXPECT_TRUE(tap->tap);
}

}  // namespace
