// Site names from the first bytes of a TCP flow (the server name of a TLS
// ClientHello or the Host header of a plain HTTP request) and the site key
// under which sticky routing remembers a site. Pure functions: no state, no
// locks, nothing read outside the bytes given.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace qm::engine::sniff {

// Requests whose header block has not ended within this many bytes are not
// sniffable.
inline constexpr size_t kLimit = 16384;

// The bytes so far cannot decide; ask again with a longer buffer.
struct NeedMore {
    bool operator==(const NeedMore&) const = default;
};

// Neither a ClientHello nor an HTTP request, or one without a usable name;
// more bytes will not change that.
struct NotSniffable {
    bool operator==(const NotSniffable&) const = default;
};

// The host name found, lower-cased. It may be empty and may end in dots.
struct Host {
    std::string name;
    bool operator==(const Host&) const = default;
};

using SniffResult = std::variant<NeedMore, NotSniffable, Host>;

// Looks at the bytes an application has sent on a flow so far, always from
// its first byte.
SniffResult sniff(std::span<const uint8_t> data);
SniffResult sniff(std::string_view data);

// The outcome of reading a ClientHello.
namespace hello {
struct Name {
    std::string host;  // lower-cased
    bool operator==(const Name&) const = default;
};
struct NoName {
    bool operator==(const NoName&) const = default;
};
// A field the walk needs lies beyond the first record or beyond the bytes
// given.
struct Incomplete {
    bool operator==(const Incomplete&) const = default;
};
}  // namespace hello
using HelloSni = std::variant<hello::Name, hello::NoName, hello::Incomplete>;

// Reads the server name of a TLS ClientHello held in the first record of
// data; never reads past that record.
HelloSni client_hello_sni(std::span<const uint8_t> data);

// The site key of a host name: its registrable-looking tail, or the whole
// text. The result is a view into host.
std::string_view site_key(std::string_view host);

}  // namespace qm::engine::sniff
