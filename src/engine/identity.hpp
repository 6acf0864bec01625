// The program's own TUN adapter: its fixed name, addresses and MTU, and the
// test that recognises it (also one left over from an earlier run) among the
// enumerated interfaces.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/addr.hpp"
#include "sys/linux/interfaces.hpp"

namespace qm::engine {

inline constexpr std::string_view kAdapterName = "QuillMarrow";
inline const Ipv4Addr kAdapterIpv4{Ipv4Addr::bytes_type{10, 77, 0, 1}};
inline constexpr uint8_t kAdapterIpv4Prefix = 24;
inline const Ipv4Addr kAdapterNetmask{Ipv4Addr::bytes_type{255, 255, 255, 0}};
inline const Ipv6Addr kAdapterIpv6{Ipv6Addr::bytes_type{0xfd, 0x77, 0x6d, 0x70, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
inline constexpr uint8_t kAdapterIpv6Prefix = 64;
inline constexpr uint32_t kAdapterMtu = 1500;

bool is_tun(const sys::linux::Interface& itf);

}  // namespace qm::engine
