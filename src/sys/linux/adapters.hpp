// Adapter facts the enumerator does not give: the kind from sysfs and the
// interface name, a readable description from the udev database, and whether
// a device sits behind the interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sys/linux/sys_roots.hpp"

namespace qm::sys::linux::adapters {

// One of "ethernet", "wifi", "cellular", "phone", "other", or none.
std::optional<std::string_view> adapter_kind(std::string_view name, const SysRoots& roots = SysRoots::system());

// "<vendor> <model>" (or the model alone) from the udev database entry of the index.
std::optional<std::string> adapter_description(uint32_t index, const SysRoots& roots = SysRoots::system());

// The value of "E:<key>=" on the first line that begins with it.
std::optional<std::string_view> udev_description(std::string_view text, std::string_view key);

// Whether /sys/class/net/<name>/device exists for the interface of the index.
bool has_connector(uint32_t index, const SysRoots& roots = SysRoots::system());

// The interface's current name (if_indextoname), invalid UTF-8 replaced.
std::optional<std::string> interface_name(uint32_t index, const SysRoots& roots = SysRoots::system());

}  // namespace qm::sys::linux::adapters
