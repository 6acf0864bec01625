#include "sys/linux/sockets.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "common/fd.hpp"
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

// The first columns of a line, up to the inode's; fewer when the line is
// shorter.
using Columns = std::array<std::string_view, kInodeColumn + 1>;
size_t columns(std::string_view line, Columns& out) {
    size_t count = 0;
    size_t i = 0;
    while (i < line.size() && count < out.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > start) out[count++] = line.substr(start, i - start);
    }
    return count;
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
    if (line.ends_with('\r')) line.remove_suffix(1);
    Columns cols;
    const size_t count = columns(line, cols);
    if (count <= kLocalColumn) return std::nullopt;
    auto local = cols[kLocalColumn];
    auto colon = local.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto address = parse_address(local.substr(0, colon));
    if (!address) return std::nullopt;
    auto port = parse_number<uint16_t>(local.substr(colon + 1), 16);
    if (!port) return std::nullopt;
    if (count <= kInodeColumn) return std::nullopt;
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

// Calls `line` for each whole line of the text, without its newline; the
// first one left out when it is the header. What follows the last newline
// is returned: the start of a line a further read completes.
template <class F>
std::string_view for_each_line(std::string_view text, bool header, F&& line) {
    size_t nl;
    while ((nl = text.find('\n')) != std::string_view::npos) {
        if (!header) line(text.substr(0, nl));
        header = false;
        text.remove_prefix(nl + 1);
    }
    return text;
}

// Calls `row` for each row of the socket table, read a block at a time: a
// machine with 100,000 sockets has a 15 MB table, which is never in memory
// whole. The kernel makes the text afresh for each read and resumes at a
// hash bucket and an offset in it, so a socket closing meanwhile can shift
// another out of this reading; the connections list keeps the owner it
// found before.
template <class F>
void read_rows(const std::filesystem::path& path, F&& row) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return;
    // Far more than a row, which is under 200 bytes.
    constexpr size_t kBlock = size_t{64} << 10;
    auto block = std::make_unique<char[]>(kBlock);
    size_t kept = 0;
    bool header = true;
    for (;;) {
        ssize_t n = ::read(fd.get(), block.get() + kept, kBlock - kept);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view text(block.get(), kept + static_cast<size_t>(n));
        auto rest = for_each_line(text, header, [&](std::string_view line) {
            if (auto parsed = parse_row(line)) row(*parsed);
        });
        if (rest.size() < text.size()) header = false;
        // A line that fills the whole block is none of the table's: dropped.
        kept = rest.size() == kBlock ? 0 : rest.size();
        std::memmove(block.get(), rest.data(), kept);
    }
    if (kept > 0 && !header) {
        if (auto parsed = parse_row({block.get(), kept})) row(*parsed);
    }
}

// Socket inode to its key, sorted by inode.
using ByInode = std::vector<std::pair<uint64_t, SocketKey>>;

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Adds the process's sockets that by_inode knows to the result, unless an
// earlier process already owns them.
void scan_descriptors(const std::filesystem::path& fd_dir, uint32_t pid, const ByInode& by_inode,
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
        auto it = std::upper_bound(by_inode.begin(), by_inode.end(), *inode,
                                   [](uint64_t wanted, const auto& entry) { return wanted < entry.first; });
        if (it != by_inode.begin() && (--it)->first == *inode) result.emplace(it->second, pid);
    }
}

}  // namespace

std::vector<SocketRow> parse_table(std::string_view text) {
    std::vector<SocketRow> rows;
    auto rest = for_each_line(text, true, [&](std::string_view line) {
        if (auto row = parse_row(line)) rows.push_back(*row);
    });
    if (rest.size() < text.size()) {
        if (auto row = parse_row(rest)) rows.push_back(*row);
    }
    return rows;
}

SocketOwners socket_owners(const Ipv4Addr& addr4, const Ipv6Addr& addr6, const SysRoots& roots) {
    ByInode by_inode;
    for (const auto& table : kTables) {
        read_rows(roots.proc / "net" / table.name, [&](const SocketRow& row) {
            if (wanted(row, table.tcp, addr4, addr6)) by_inode.emplace_back(row.inode, SocketKey{table.tcp, row.port});
        });
    }
    // An inode listed twice keeps its last key.
    std::stable_sort(by_inode.begin(), by_inode.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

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
