/*
 * Classifies network interfaces and describes them by reading sysfs and the udev data directory
 * under the roots in SysRoots, which lets other roots stand in for the system ones. adapter_kind
 * tests the driver name, name prefixes and wireless markers in a fixed order, and the first match
 * wins. adapter_description reads the udev entry "n<index>". has_connector first resolves the
 * index to a name through interface_name, which prefers the roots' name_of hook over
 * if_indextoname.
 */
#include "sys/linux/adapters.hpp"

#include <net/if.h>

#include <filesystem>
#include <system_error>

#include "common/utf8.hpp"
#include "sys/linux/fs_read.hpp"

namespace qm::sys::linux::adapters {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The driver is the last part of the target of the device/driver link. A missing link or a
// non-UTF-8 name gives none.
std::optional<std::string> driver_of(const std::filesystem::path& dir) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(dir / "device/driver", ec);
    if (ec) return std::nullopt;
    auto last = target.filename().string();
    if (last.empty() || !utf8::valid(last)) return std::nullopt;
    return last;
}

}  // namespace

std::optional<std::string_view> adapter_kind(std::string_view name, const SysRoots& roots) {
    auto dir = roots.sys / "class/net" / std::string(name);
    auto driver = driver_of(dir);
    auto driver_is = [&](std::initializer_list<std::string_view> names) {
        if (!driver) return false;
        for (auto n : names) {
            if (*driver == n) return true;
        }
        return false;
    };
    // These checks come before the name prefixes, so a tethering driver on an interface named like
    // "enx0011" is reported as "phone", not "ethernet".
    if (driver_is({"ipheth", "cdc_ncm", "cdc_ether", "rndis_host"})) return "phone";
    if (starts_with(name, "usb")) return "phone";
    if (driver_is({"qmi_wwan", "cdc_mbim"})) return "cellular";
    if (starts_with(name, "wwan")) return "cellular";
    // These entries mark wifi even when the name does not start with "wl".
    if (path_exists(dir / "wireless") || path_exists(dir / "phy80211")) return "wifi";
    if (starts_with(name, "wl")) return "wifi";
    if (starts_with(name, "bnep")) return "other";
    if (starts_with(name, "en") || starts_with(name, "eth")) return "ethernet";
    return std::nullopt;
}

std::optional<std::string_view> udev_description(std::string_view text, std::string_view key) {
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        bool last = end == std::string_view::npos;
        std::string_view line = text.substr(pos, last ? std::string_view::npos : end - pos);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A match needs "E:", the key and "=", which is key.size() + 3 characters. So "E:KEY="
        // gives an empty value, while "E:KEYX=1" is skipped.
        if (line.size() >= key.size() + 3 && starts_with(line, "E:") && line.substr(2, key.size()) == key &&
            line[2 + key.size()] == '=') {
            // The view points into text and is valid only while text lives.
            return line.substr(3 + key.size());
        }
        if (last) break;
        pos = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> adapter_description(uint32_t index, const SysRoots& roots) {
    auto text = read_file(roots.udev / ("n" + std::to_string(index)));
    if (!text) return std::nullopt;
    auto model = udev_description(*text, "ID_MODEL_FROM_DATABASE");
    if (!model) return std::nullopt;
    auto vendor = udev_description(*text, "ID_VENDOR_FROM_DATABASE");
    // A vendor "V" and a model "M" give "V M". Without a model the result is none, even when a
    // vendor exists.
    if (vendor) return std::string(*vendor) + " " + std::string(*model);
    return std::string(*model);
}

std::optional<std::string> interface_name(uint32_t index, const SysRoots& roots) {
    if (roots.name_of) return roots.name_of(index);
    // The buffer is zeroed, so the name is always terminated.
    char buf[IF_NAMESIZE + 1] = {};
    if (!::if_indextoname(index, buf)) return std::nullopt;
    return utf8::lossy(buf);
}

bool has_connector(uint32_t index, const SysRoots& roots) {
    auto name = interface_name(index, roots);
    if (!name) return false;
    return path_exists(roots.sys / "class/net" / *name / "device");
}

}  // namespace qm::sys::linux::adapters
