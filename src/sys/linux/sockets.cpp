#include "sys/linux/sockets.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <memory>

#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "sys/linux/fs_read.hpp"

namespace qm::sys::linux::sockets {

namespace {

struct Table {
    const char* name;
    bool tcp;
};

constexpr Table kTables[] = {{"tcp", true}, {"tcp6", true}, {"udp", false}, {"udp6", false}};

// Column of the local address and port, and of the inode.
constexpr size_t kLocalColumn = 1;
constexpr size_t kInodeColumn = 9;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> columns(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// The whole text as a number of the base: digits only, no sign or prefix.
template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Groups of 8 hexadecimal digits, each a 32-bit number whose bytes, least
// significant first, are the next four bytes of the address.
std::optional<IpAddr> parse_address(std::string_view hex) {
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    uint8_t bytes[16];
    for (size_t group = 0; group * 8 < hex.size(); ++group) {
        auto word = parse_number<uint32_t>(hex.substr(group * 8, 8), 16);
        if (!word) return std::nullopt;
        for (int k = 0; k < 4; ++k) bytes[group * 4 + k] = static_cast<uint8_t>(*word >> (8 * k));
    }
    if (hex.size() == 8) return IpAddr(Ipv4Addr(Ipv4Addr::bytes_type{bytes[0], bytes[1], bytes[2], bytes[3]}));
    Ipv6Addr::bytes_type b6;
    std::memcpy(b6.data(), bytes, 16);
    return IpAddr(Ipv6Addr(b6));
}

std::optional<SocketRow> parse_row(std::string_view line) {
    auto cols = columns(line);
    if (cols.size() <= kLocalColumn) return std::nullopt;
    auto local = cols[kLocalColumn];
    auto colon = local.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto address = parse_address(local.substr(0, colon));
    if (!address) return std::nullopt;
    auto port = parse_number<uint16_t>(local.substr(colon + 1), 16);
    if (!port) return std::nullopt;
    if (cols.size() <= kInodeColumn) return std::nullopt;
    auto inode = parse_number<uint64_t>(cols[kInodeColumn], 10);
    if (!inode) return std::nullopt;
    return SocketRow{*inode, *port, *address};
}

// Whether a row of a table is a socket the caller asked about.
bool wanted(const SocketRow& row, bool tcp, const Ipv4Addr& addr4, const Ipv6Addr& addr6) {
    auto v4 = [&](const Ipv4Addr& a) { return a == addr4 || (!tcp && a.is_unspecified()); };
    if (row.address.is_v4()) return v4(row.address.to_v4());
    auto a = row.address.to_v6();
    // A dual-stack application reaches an IPv4 site through an IPv6 socket:
    // the kernel sends from the IPv4 address and lists the socket in tcp6 or
    // udp6 with that address mapped (::ffff:a.b.c.d).
    if (a.is_v4_mapped()) return v4(asio::ip::make_address_v4(asio::ip::v4_mapped, a));
    return a == addr6 || (!tcp && a.is_unspecified());
}

// The inode of a descriptor link that reads "socket:[<inode>]".
std::optional<uint64_t> socket_inode(std::string_view target) {
    constexpr std::string_view kHead = "socket:[";
    if (!target.starts_with(kHead) || !target.ends_with(']')) return std::nullopt;
    return parse_number<uint64_t>(target.substr(kHead.size(), target.size() - kHead.size() - 1), 10);
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Adds the process's sockets that by_inode knows to the result, unless an
// earlier process already owns them.
void scan_descriptors(const std::filesystem::path& fd_dir, uint32_t pid, const std::map<uint64_t, SocketKey>& by_inode,
                      SocketOwners& result) {
    DirPtr dir(::opendir(fd_dir.c_str()));
    if (!dir) return;  // another user's process, or one that has ended
    const int dir_fd = ::dirfd(dir.get());
    char target[256];
    while (auto* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] == '.') continue;
        ssize_t n = ::readlinkat(dir_fd, entry->d_name, target, sizeof target);
        if (n <= 0 || static_cast<size_t>(n) == sizeof target) continue;
        std::string_view text(target, static_cast<size_t>(n));
        if (!utf8::valid(text)) continue;
        auto inode = socket_inode(text);
        if (!inode) continue;
        auto it = by_inode.find(*inode);
        if (it != by_inode.end()) result.emplace(it->second, pid);
    }
}

}  // namespace

std::vector<SocketRow> parse_table(std::string_view text) {
    std::vector<SocketRow> rows;
    bool header = true;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (header) {
            header = false;
            continue;
        }
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto row = parse_row(line)) rows.push_back(*row);
    }
    return rows;
}

SocketOwners socket_owners(const Ipv4Addr& addr4, const Ipv6Addr& addr6, const SysRoots& roots) {
    // Each table is read whole before it is parsed. The kernel still hands
    // it out one page per read and resumes at a hash bucket and an offset
    // in it, so a socket closing meanwhile can shift another out of this
    // reading; the connections list keeps the owner it found before.
    std::map<uint64_t, SocketKey> by_inode;
    for (const auto& table : kTables) {
        auto text = read_file(roots.proc / "net" / table.name);
        if (!text) continue;
        for (const auto& row : parse_table(*text)) {
            if (wanted(row, table.tcp, addr4, addr6)) by_inode[row.inode] = SocketKey{table.tcp, row.port};
        }
    }

    SocketOwners result;
    if (by_inode.empty()) return result;

    DirPtr proc(::opendir(roots.proc.c_str()));
    if (!proc) return result;
    while (auto* entry = ::readdir(proc.get())) {
        auto pid = parse_number<uint32_t>(entry->d_name, 10);
        if (!pid) continue;
        scan_descriptors(roots.proc / entry->d_name / "fd", *pid, by_inode, result);
    }
    return result;
}

std::optional<std::string> process_name(uint32_t pid, const SysRoots& roots) {
    auto text = read_file(roots.proc / std::to_string(pid) / "comm");
    if (!text || !utf8::valid(*text)) return std::nullopt;
    return std::string(unicode::trim_white_space_end(*text));
}

}  // namespace qm::sys::linux::sockets
