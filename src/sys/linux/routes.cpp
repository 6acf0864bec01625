/*
 * Builds netlink route messages byte by byte in host byte order and sends each one on its own
 * socket, reading a single reply. The message and body builders feed request, which turns the
 * kernel's acknowledgement into a Status. Route ties one added route to an object: Route::add asks
 * the kernel for the route, and release deletes it again when the armed object is moved over or
 * destroyed.
 */
#include "sys/linux/routes.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "common/text.hpp"

namespace qm::sys::linux {

namespace routes {

namespace {

constexpr uint16_t kError = 2;  // NLMSG_ERROR
constexpr size_t kHeaderLen = 16;
constexpr size_t kMinReply = 20;  // header and the error code
constexpr size_t kReplyBuffer = 4096;
// A route reply must hold at least the header and the 12-byte rtmsg before its type byte can be
// read.
constexpr size_t kRouteMessage = kHeaderLen + 12;  // header and rtmsg

constexpr uint8_t kMainTable = 254;
constexpr uint8_t kProtoStatic = 4;
constexpr uint8_t kUnicast = 1;
constexpr uint16_t kRtaDst = 1;
constexpr uint16_t kRtaOif = 4;
constexpr uint16_t kIfaAddress = 1;
constexpr uint16_t kIfaLocal = 2;
constexpr uint8_t kIfaNoDad = 0x02;

template <class T>
void put(std::vector<uint8_t>& out, T value) {
    uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));  // host byte order
    out.insert(out.end(), raw, raw + sizeof(T));
}

uint8_t family_of(const IpAddr& a) { return a.is_v4() ? AF_INET : AF_INET6; }

std::vector<uint8_t> address_bytes(const IpAddr& a) {
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        return {b.begin(), b.end()};
    }
    auto b = a.to_v6().to_bytes();
    return {b.begin(), b.end()};
}

// One attribute, padded with zero bytes to the next multiple of four.
void put_attribute(std::vector<uint8_t>& out, uint16_t type, std::span<const uint8_t> payload) {
    // The length counts the 4-byte attribute header and the payload but not the padding. An IPv4
    // address gives 8 and needs no padding; an IPv6 address gives 20.
    put<uint16_t>(out, static_cast<uint16_t>(4 + payload.size()));
    put<uint16_t>(out, type);
    out.insert(out.end(), payload.begin(), payload.end());
    while (out.size() % 4 != 0) out.push_back(0);
}

template <class T>
T read_at(std::span<const uint8_t> bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// Owns one file descriptor and closes it when destroyed, so exchange closes its socket on every
// return path.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::vector<uint8_t> message(uint16_t type, uint16_t flags, std::span<const uint8_t> body) {
    std::vector<uint8_t> out;
    out.reserve(kHeaderLen + body.size());
    put<uint32_t>(out, static_cast<uint32_t>(kHeaderLen + body.size()));
    put<uint16_t>(out, type);
    // The request flag and the acknowledgement flag are always set, so the kernel answers every
    // request, success included, with a reply that exchange waits for.
    put<uint16_t>(out, static_cast<uint16_t>(flags | kRequest | kAck));
    put<uint32_t>(out, 1);  // sequence
    put<uint32_t>(out, 0);  // port id: the kernel's
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The first 12 bytes form the rtmsg: eight single bytes, then 4 bytes of flags. The destination
// and the output interface index follow as attributes.
std::vector<uint8_t> route_body(uint32_t index, const IpAddr& dest, uint8_t prefix, uint8_t scope) {
    std::vector<uint8_t> out;
    out.push_back(family_of(dest));
    out.push_back(prefix);  // destination length
    out.push_back(0);       // source length
    out.push_back(0);       // type of service
    out.push_back(kMainTable);
    out.push_back(kProtoStatic);
    out.push_back(scope);
    out.push_back(kUnicast);
    put<uint32_t>(out, 0);  // flags
    put_attribute(out, kRtaDst, address_bytes(dest));
    uint8_t oif[4];
    std::memcpy(oif, &index, 4);
    put_attribute(out, kRtaOif, oif);
    return out;
}

// The 8-byte ifaddrmsg is followed by the same address given as both the local and the interface
// address attributes.
std::vector<uint8_t> address_body(uint32_t index, const IpAddr& addr, uint8_t prefix) {
    std::vector<uint8_t> out;
    out.push_back(family_of(addr));
    out.push_back(prefix);
    out.push_back(kIfaNoDad);
    out.push_back(0);  // scope
    put<uint32_t>(out, index);
    auto bytes = address_bytes(addr);
    put_attribute(out, kIfaLocal, bytes);
    put_attribute(out, kIfaAddress, bytes);
    return out;
}

// The reply must be an error message at least 20 bytes long. Its error code sits right after the
// 16-byte header, and a code of 0 is the acknowledgement of success.
Status reply_status(std::span<const uint8_t> reply) {
    if (reply.size() < kMinReply || read_at<uint16_t>(reply, 4) != kError) {
        return Error(ErrorKind::InvalidData, "unexpected netlink reply");
    }
    int32_t code = read_at<int32_t>(reply, 16);
    if (code == 0) return {};
    // Negated without overflow, whatever the kernel put there.
    return Error::os(static_cast<int>(0u - static_cast<uint32_t>(code)));
}

// A full-length prefix asks for the route the kernel would use to reach that single address.
std::vector<uint8_t> lookup_body(const IpAddr& dest) {
    std::vector<uint8_t> out;
    out.push_back(family_of(dest));
    out.push_back(dest.is_v4() ? 32 : 128);  // destination length
    out.resize(12, 0);                       // the rest of the rtmsg: any
    put_attribute(out, kRtaDst, address_bytes(dest));
    return out;
}

std::optional<uint8_t> route_type(std::span<const uint8_t> reply) {
    if (reply.size() < kRouteMessage || read_at<uint16_t>(reply, 4) != kNewRoute) return std::nullopt;
    // The route type is byte 7 of the rtmsg that follows the header.
    return reply[kHeaderLen + 7];
}

// Makes a fresh socket for each call, sends the whole message once and reads a single reply. A
// reply longer than the buffer is cut off. Both the send and the receive are retried when a signal
// interrupts them.
Result<size_t> exchange(uint16_t type, uint16_t flags, std::span<const uint8_t> body, std::span<uint8_t> reply) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return Error::last_os();
    Socket socket(fd);

    auto msg = message(type, flags, body);
    ssize_t n;
    do {
        n = ::send(socket.fd(), msg.data(), msg.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Error::last_os();

    do {
        n = ::recv(socket.fd(), reply.data(), reply.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Error::last_os();
    return static_cast<size_t>(n);
}

Status request(uint16_t type, uint16_t flags, std::span<const uint8_t> body) {
    std::array<uint8_t, kReplyBuffer> reply{};
    auto n = exchange(type, flags, body, reply);
    if (!n) return n.error();
    return reply_status(std::span<const uint8_t>(reply.data(), *n));
}

// Polls about once per millisecond until the kernel's route to the address has type local, that
// is, the address is in use on this host. At least one lookup runs even when the limit is zero,
// and a lookup failure ends the wait at once.
Status wait_until_local(const IpAddr& addr, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::array<uint8_t, kReplyBuffer> reply{};
    for (;;) {
        auto n = exchange(kGetRoute, 0, lookup_body(addr), reply);
        if (!n) return n.error().wrapped(format("looking up the route to {} failed: {}", addr, n.error().text));
        if (route_type(std::span<const uint8_t>(reply.data(), *n)) == kRouteLocal) return {};
        if (std::chrono::steady_clock::now() >= until) {
            return Error(ErrorKind::TimedOut, format("the address {} was not in use after {} ms", addr, limit.count()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Status delete_route(uint32_t index, const IpAddr& dest, uint8_t prefix) {
    return request(kDelRoute, 0, route_body(index, dest, prefix, kScopeNowhere));
}

Status add_unicast_address(uint32_t index, const IpAddr& addr, uint8_t prefix) {
    auto r = request(kNewAddr, kCreateExclusive, address_body(index, addr, prefix));
    // An address that already exists counts as added.
    if (r.ok() || r.error().os_code == EEXIST) return {};
    return r.error().wrapped(format("adding an address failed: {}", r.error().text));
}

}  // namespace routes

Result<Route> Route::add(uint32_t index, const IpAddr& dest, uint8_t prefix) {
    auto r = routes::request(routes::kNewRoute, routes::kCreateExclusive,
                             routes::route_body(index, dest, prefix, routes::kScopeLink));
    // A route that already exists is also returned as a Route object, the same as one just
    // created.
    if (r.ok() || r.error().os_code == EEXIST) return Route(index, dest, prefix);
    return r.error().wrapped(format("adding a route failed: {}", r.error().text));
}

bool Route::remove_stale(uint32_t index, const IpAddr& dest, uint8_t prefix) {
    // The result only says whether the delete succeeded; the reason for a failure is dropped.
    return routes::delete_route(index, dest, prefix).ok();
}

Route::Route(Route&& other) noexcept
    : index_(other.index_), dest_(other.dest_), prefix_(other.prefix_), armed_(std::exchange(other.armed_, false)) {}

Route& Route::operator=(Route&& other) noexcept {
    if (this != &other) {
        // Any route this object still holds is deleted before it takes over the other's route.
        release();
        index_ = other.index_;
        dest_ = other.dest_;
        prefix_ = other.prefix_;
        armed_ = std::exchange(other.armed_, false);
    }
    return *this;
}

Route::~Route() { release(); }

void Route::release() noexcept {
    if (!armed_) return;
    // Disarming before the delete means the route is deleted at most once. A failed delete is
    // ignored.
    armed_ = false;
    (void)routes::delete_route(index_, dest_, prefix_);
}

}  // namespace qm::sys::linux
