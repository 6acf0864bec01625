// Socket addresses from text, shared by the benchmark's load tools.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>

namespace qmbench {

// Holds either an IPv4 or an IPv6 socket address in one storage block; length is the byte size of
// the variant actually filled in, and stays 0 when nothing was parsed.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Tries IPv4 text first, then IPv6, writing straight into the value-initialized storage so that
// fields not set here, such as the IPv6 flow info and scope id, stay zero.
inline std::optional<Address> parse_address(const char* text, int port) {
    Address out;
    auto* a4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    // inet_pton returns 1 only on a valid address of that family, so text like "::1" fails here
    // and falls through to the IPv6 attempt.
    if (::inet_pton(AF_INET, text, &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        // The port is stored in network byte order, so 8080 (0x1F90) lands as the bytes 0x1F then
        // 0x90.
        a4->sin_port = htons(static_cast<uint16_t>(port));
        out.length = sizeof *a4;
    } else if (::inet_pton(AF_INET6, text, &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        out.length = sizeof *a6;
    } else {
        return std::nullopt;
    }
    return out;
}

// The wildcard address of a family on a port, for listening.
inline Address any_address(int family, int port) {
    // Any family other than AF_INET gets an IPv6 address; the address bytes are left at zero from
    // the value-initialized storage, which is the IPv4 and IPv6 wildcard.
    Address out;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        out.length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        out.length = sizeof *a;
    }
    return out;
}

}  // namespace qmbench
