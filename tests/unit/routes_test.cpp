// The rtnetlink messages byte by byte and the reading of the kernel's reply,
// without a socket. The fixtures are in little-endian host order (x86-64).
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <optional>
#include <vector>

#include "common/addr.hpp"
#include "sys/linux/routes.hpp"

namespace {

using namespace qm;
namespace routes = qm::sys::linux::routes;
using Bytes = std::vector<uint8_t>;

IpAddr ip(const char* text) { return *parse_ip(text); }

// Each case builds a whole netlink message with message() over a route or address body and
// compares every byte with the expected buffer, whose trailing comments name the parts.
TEST(RouteMessages, BytesAsTheKernelReadsThem) {
    // The fixtures hold multi-byte fields in little-endian order, so the test only compiles for a
    // little-endian host.
    static_assert(std::endian::native == std::endian::little);
    struct Case {
        const char* what;
        Bytes got;
        Bytes want;
    } cases[] = {
        {"add 0.0.0.0/1 via index 7",
         routes::message(routes::kNewRoute, routes::kCreateExclusive, routes::route_body(7, ip("0.0.0.0"), 1, routes::kScopeLink)),
         {0x2c, 0, 0, 0, 24, 0, 0x05, 0x06, 1, 0, 0, 0, 0, 0, 0, 0,  // header: 44 bytes, flags 0x605
          2, 1, 0, 0, 254, 4, 253, 1, 0, 0, 0, 0,                     // rtmsg
          8, 0, 1, 0, 0, 0, 0, 0,                                     // RTA_DST
          8, 0, 4, 0, 7, 0, 0, 0}},                                   // RTA_OIF
        {"delete 8000::/1 via index 0x01020304",
         routes::message(routes::kDelRoute, 0, routes::route_body(0x01020304, ip("8000::"), 1, routes::kScopeNowhere)),
         {0x38, 0, 0, 0, 25, 0, 0x05, 0x00, 1, 0, 0, 0, 0, 0, 0, 0,  // header: 56 bytes, flags 0x005
          10, 1, 0, 0, 254, 4, 255, 1, 0, 0, 0, 0,
          20, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
          8, 0, 4, 0, 4, 3, 2, 1}},
        {"add fd77:6d70::1/64 on index 9",
         routes::message(routes::kNewAddr, routes::kCreateExclusive, routes::address_body(9, ip("fd77:6d70::1"), 64)),
         {0x40, 0, 0, 0, 20, 0, 0x05, 0x06, 1, 0, 0, 0, 0, 0, 0, 0,  // header: 64 bytes
          10, 64, 0x02, 0, 9, 0, 0, 0,                                // ifaddrmsg, no DAD
          20, 0, 2, 0, 0xfd, 0x77, 0x6d, 0x70, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,   // IFA_LOCAL
          20, 0, 1, 0, 0xfd, 0x77, 0x6d, 0x70, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},  // IFA_ADDRESS
        {"add 10.77.0.1/24 on index 3",
         routes::message(routes::kNewAddr, routes::kCreateExclusive, routes::address_body(3, ip("10.77.0.1"), 24)),
         {40, 0, 0, 0, 20, 0, 0x05, 0x06, 1, 0, 0, 0, 0, 0, 0, 0,
          2, 24, 0x02, 0, 3, 0, 0, 0,
          8, 0, 2, 0, 10, 77, 0, 1,
          8, 0, 1, 0, 10, 77, 0, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// lookup_body for one address is checked twice: wrapped in a full kGetRoute message for IPv6, and
// bare for IPv4.
TEST(RouteLookup, AskingAndReadingTheType) {
    EXPECT_EQ(routes::message(routes::kGetRoute, 0, routes::lookup_body(ip("fd77:6d70::1"))),
              (Bytes{0x30, 0, 0, 0, 26, 0, 0x05, 0, 1, 0, 0, 0, 0, 0, 0, 0,  // header: 48 bytes
                     10, 128, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                     // rtmsg: the one address
                     20, 0, 1, 0, 0xfd, 0x77, 0x6d, 0x70, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(routes::lookup_body(ip("10.77.0.1")), (Bytes{2, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 1, 0, 10, 77, 0, 1}));

    // A route message: rtmsg after the header, its type the eighth byte.
    auto route = [](uint8_t type, size_t size) {
        // Zero-fills size bytes and writes kNewRoute in host order as the message type at offset
        // 4. It puts the route type at offset 23 (the 16-byte header plus seven) only when the
        // buffer reaches that far.
        Bytes b(size, 0);
        uint16_t kind = routes::kNewRoute;
        std::memcpy(b.data() + 4, &kind, 2);
        if (size > 23) b[23] = type;
        return b;
    };
    // route_type reads the type only from a reply long enough to hold a route message. A 27-byte
    // reply has byte 23 set, yet it is still too short and gives no type. An error message or an
    // empty reply gives none either.
    struct Case {
        const char* what;
        Bytes reply;
        std::optional<uint8_t> type;
    } cases[] = {
        {"local", route(routes::kRouteLocal, 60), routes::kRouteLocal},
        {"unicast", route(1, 60), 1},
        {"unreachable", route(7, 60), 7},
        {"shorter than a route message", route(2, 27), std::nullopt},
        {"an error", Bytes{36, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x9b, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(routes::route_type(c.reply), c.type) << c.what;
}

// A reply of `size` bytes whose first message has the type and error code.
Bytes reply(uint16_t type, int32_t code, size_t size, uint32_t length_field = 36) {
    // Every write below ends by offset 20, so the buffer is first made at least 20 bytes. resize
    // then cuts it to size: 19 drops the code's most significant byte, and 0 leaves nothing.
    Bytes b(std::max<size_t>(size, 20), 0);
    std::memcpy(b.data(), &length_field, 4);
    std::memcpy(b.data() + 4, &type, 2);
    uint32_t seq = 99;  // not looked at
    std::memcpy(b.data() + 8, &seq, 4);
    std::memcpy(b.data() + 16, &code, 4);
    b.resize(size);
    return b;
}

// reply_status looks only at the first message. An error message with code 0 is success, even at
// exactly 20 bytes with a length field of 0. A negative code becomes that errno's kind, os code
// and text. Anything shorter, empty or of another type is InvalidData.
TEST(RouteReply, FirstMessageDecides) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool ok;
        ErrorKind kind;
        int os_code;
        const char* text;
    } cases[] = {
        {"acknowledgement", reply(2, 0, 36), true, {}, 0, ""},
        {"acknowledgement of exactly 20 bytes, wrong length field", reply(2, 0, 20, 0), true, {}, 0, ""},
        {"route exists", reply(2, -17, 36), false, ErrorKind::AlreadyExists, 17, "File exists (os error 17)"},
        {"no capability", reply(2, -1, 36), false, ErrorKind::PermissionDenied, 1, "Operation not permitted (os error 1)"},
        {"no such route", reply(2, -3, 36), false, ErrorKind::NotFound, 3, "No such process (os error 3)"},
        {"19 bytes", reply(2, 0, 19), false, ErrorKind::InvalidData, 0, "unexpected netlink reply"},
        {"nothing", {}, false, ErrorKind::InvalidData, 0, "unexpected netlink reply"},
        {"NLMSG_DONE", reply(3, 0, 20), false, ErrorKind::InvalidData, 0, "unexpected netlink reply"},
        {"a new route message", reply(24, 0, 60), false, ErrorKind::InvalidData, 0, "unexpected netlink reply"},
    };
    for (const auto& c : cases) {
        auto r = routes::reply_status(c.bytes);
        // ok() is compared first so that success cases skip the error checks, since there is no
        // error to read.
        ASSERT_EQ(r.ok(), c.ok) << c.what;
        if (c.ok) continue;
        EXPECT_EQ(r.error().kind, c.kind) << c.what;
        EXPECT_EQ(r.error().os_code, c.os_code) << c.what;
        EXPECT_EQ(r.error().text, c.text) << c.what;
    }
}

}  // namespace
