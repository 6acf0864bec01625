// Socket owners from /proc: the table parser on the kernel's row format,
// owner matching on fixture trees shaped like /proc, and the process's own
// sockets and name read from the real /proc.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/fd.hpp"
#include "support/temp_dir.hpp"
#include "sys/linux/fs_read.hpp"
#include "sys/linux/sockets.hpp"

namespace {

using namespace qm;
using namespace qm::sys::linux::sockets;
namespace fs = std::filesystem;

constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// A table row as the kernel writes it, with the local address and inode.
std::string row(const std::string& local, const std::string& inode) {
    return "   0: " + local + " 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 " + inode +
           " 1 0000000000000000 100 0 0 10 0\n";
}

IpAddr ip(const char* text) { return parse_ip(text).value(); }

TEST(ParseTable, ReadsTheKernelsRowsAndSkipsWhatDoesNotParse) {
    struct Case {
        std::string line;
        std::optional<SocketRow> want;
    } cases[] = {
        {row("0100007F:0050", "12345"), SocketRow{12345, 80, ip("127.0.0.1")}},
        {row("01004D0A:D431", "7"), SocketRow{7, 54321, ip("10.77.0.1")}},
        {row("01004d0a:d431", "7"), SocketRow{7, 54321, ip("10.77.0.1")}},  // letters of either case
        {row("706D77FD000000000000000001000000:0035", "99"), SocketRow{99, 53, ip("fd77:6d70::1")}},
        {row("0000000000000000FFFF00000100007F:1F90", "5"), SocketRow{5, 8080, ip("::ffff:127.0.0.1")}},
        {row("00000000:14E9", "18446744073709551615"), SocketRow{18446744073709551615u, 5353, ip("0.0.0.0")}},
        {"   0: 0100007F:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 42\r\n",
         SocketRow{42, 80, ip("127.0.0.1")}},  // a carriage return before the line feed
        {row("0100007F0000:0050", "1"), std::nullopt},  // 12 digits
        {row("0100007F:10000", "1"), std::nullopt},     // port above FFFF
        {row("0100007F:", "1"), std::nullopt},          // no port
        {row("0100007F0050", "1"), std::nullopt},       // no colon
        {row("0100007G:0050", "1"), std::nullopt},      // not hexadecimal
        {row("+100007F:0050", "1"), std::nullopt},      // a sign is no digit
        {row("0100007F:0050", "18446744073709551616"), std::nullopt},  // inode beyond 64 bits
        {row("0100007F:0050", "12a"), std::nullopt},
        {"   0: 0100007F:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0\n", std::nullopt},
        {"   0:\n", std::nullopt},
        {"\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Every line sits between two good rows, which it must not disturb.
        auto rows = parse_table(kHeader + row("0100007F:0001", "1") + c.line + row("0100007F:0002", "2"));
        std::vector<SocketRow> want{{1, 1, ip("127.0.0.1")}};
        if (c.want) want.push_back(*c.want);
        want.push_back({2, 2, ip("127.0.0.1")});
        EXPECT_EQ(rows, want);
    }
}

TEST(ParseTable, TheFirstLineIsAlwaysTheHeader) {
    EXPECT_TRUE(parse_table(row("0100007F:0050", "1")).empty());
    EXPECT_TRUE(parse_table("").empty());
    EXPECT_EQ(parse_table(std::string(kHeader) + row("0100007F:0050", "1")).size(), 1u);
}

// A fixture tree shaped like /proc: the four socket tables and processes with
// descriptor links.
struct Proc {
    qmtest::TempDir dir;
    std::string tcp = kHeader, tcp6 = kHeader, udp = kHeader, udp6 = kHeader;

    void write_tables() const {
        dir.write("net/tcp", tcp);
        dir.write("net/tcp6", tcp6);
        dir.write("net/udp", udp);
        dir.write("net/udp6", udp6);
    }
    void fd(const std::string& pid, int number, const std::string& target) const {
        dir.symlink(pid + "/fd/" + std::to_string(number), target);
    }
    sys::linux::SysRoots roots() const {
        sys::linux::SysRoots r;
        r.proc = dir.path();
        return r;
    }
    SocketOwners owners() const { return socket_owners(ip("10.77.0.1").to_v4(), ip("fd77:6d70::1").to_v6(), roots()); }
    // The process folders in the order the folder lists them.
    std::vector<std::string> listed() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            auto name = e.path().filename().string();
            if (name != "net") names.push_back(name);
        }
        return names;
    }
};

TEST(SocketOwners, MatchesTheAdaptersAddressesAndUdpWildcards) {
    Proc proc;
    proc.tcp += row("01004D0A:D431", "1001");  // TCP on 10.77.0.1:54321
    proc.tcp += row("00000000:0050", "1002");  // TCP listener on 0.0.0.0:80: not matched
    proc.tcp += row("0100007F:0051", "1003");  // 127.0.0.1: not matched
    proc.udp += row("00000000:14E9", "1004");  // UDP on 0.0.0.0:5353
    proc.udp += row("01004D0A:0035", "1005");  // UDP on 10.77.0.1:53
    proc.tcp6 += row("706D77FD000000000000000001000000:01BB", "1006");  // TCP on [fd77:6d70::1]:443
    proc.tcp6 += row("00000000000000000000000000000000:0016", "1007");  // TCP listener on [::]:22: not matched
    // A dual-stack socket reaching an IPv4 site: ::ffff:10.77.0.1 in tcp6
    // and udp6 is the IPv4 address; ::ffff:127.0.0.1 is not matched.
    proc.tcp6 += row("0000000000000000FFFF000001004D0A:0017", "1008");
    proc.udp6 += row("0000000000000000FFFF000001004D0A:0018", "1011");
    proc.tcp6 += row("0000000000000000FFFF00000100007F:0019", "1012");
    proc.udp6 += row("00000000000000000000000000000000:0202", "1009");  // UDP on [::]:514
    // A later row with the same inode replaces the earlier one.
    proc.udp += row("01004D0A:0001", "1010");
    proc.udp6 += row("706D77FD000000000000000001000000:0002", "1010");
    proc.write_tables();

    proc.fd("100", 0, "/dev/null");
    proc.fd("100", 3, "socket:[1001]");
    proc.fd("100", 4, "socket:[1002]");
    proc.fd("100", 5, "socket:[1003]");
    proc.fd("200", 3, "socket:[1004]");
    proc.fd("200", 4, "socket:[1005]");
    proc.fd("200", 5, "pipe:[1006]");
    proc.fd("300", 7, "socket:[1006]");
    proc.fd("300", 8, "socket:[1007]");
    proc.fd("300", 9, "socket:[1008]");
    proc.fd("300", 10, "socket:[1009]x");
    proc.fd("300", 11, "socket:[1010]");
    proc.fd("300", 12, "socket:[1011]");
    proc.fd("300", 13, "socket:[1012]");
    proc.fd("self", 3, "socket:[1009]");   // not a process id
    proc.fd("4294967296", 3, "socket:[1009]");  // beyond 32 bits
    proc.dir.mkdir("400");                   // a process whose descriptors cannot be listed
    proc.dir.write("500", "");               // not even a folder

    SocketOwners want{
        {{true, 54321}, 100}, {{false, 5353}, 200}, {{false, 53}, 200}, {{true, 443}, 300}, {{false, 2}, 300},
        {{true, 23}, 300},    {{false, 24}, 300},
    };
    EXPECT_EQ(proc.owners(), want);
}

TEST(SocketOwners, ALargeTableIsReadToItsEnd) {
    // Thousands of sockets, nine in ten the adapter's: hundreds of
    // kilobytes, read a block at a time, so that rows of the adapter's
    // straddle two reads.
    Proc proc;
    SocketOwners want;
    for (int i = 0; i < 3100; ++i) {
        const bool adapter = i % 10 != 0;
        char port[5];
        std::snprintf(port, sizeof port, "%04X", 1000 + i);
        proc.tcp += row((adapter ? "01004D0A:" : "0100007F:") + std::string(port), std::to_string(5000 + i));
        if (adapter) {
            proc.fd("42", i, "socket:[" + std::to_string(5000 + i) + "]");
            want[{true, static_cast<uint16_t>(1000 + i)}] = 42;
        }
    }
    proc.write_tables();
    ASSERT_GT(proc.tcp.size(), 6 * 65536u);
    EXPECT_EQ(proc.owners(), want);
}

TEST(ReadFile, ReadsToTheEndWithinItsLimit) {
    qmtest::TempDir dir;
    const std::string big(300'000, 'x');
    auto path = dir.write("big", big + "end");
    EXPECT_EQ(sys::linux::read_file(path), big + "end");
    EXPECT_EQ(sys::linux::read_file(path, big.size() + 3), big + "end") << "exactly the limit";
    EXPECT_EQ(sys::linux::read_file(path, big.size() + 2), std::nullopt) << "one byte over";
    EXPECT_EQ(sys::linux::read_file(dir.write("empty", "")), "");
    EXPECT_EQ(sys::linux::read_file(dir / "missing"), std::nullopt);
    // A generated file reports no size and comes in pieces.
    auto self = sys::linux::read_file("/proc/self/status");
    ASSERT_TRUE(self);
    EXPECT_NE(self->find("VmRSS:"), std::string::npos);
    EXPECT_EQ(sys::linux::read_file("/proc/self/status", 10), std::nullopt);
}

TEST(SocketOwners, TheProcessListedFirstOwnsASharedSocket) {
    Proc proc;
    proc.tcp += row("01004D0A:D431", "77");
    proc.write_tables();
    // After a fork both processes hold the socket.
    proc.fd("1234", 3, "socket:[77]");
    proc.fd("999", 5, "socket:[77]");
    auto listed = proc.listed();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(proc.owners(), (SocketOwners{{{true, 54321}, uint32_t(std::stoul(listed.front()))}}));
}

TEST(SocketOwners, MissingTablesAndFoldersGiveWhatCanBeRead) {
    Proc proc;
    EXPECT_TRUE(proc.owners().empty());  // no tables at all
    proc.dir.write("net/udp", std::string(kHeader) + row("01004D0A:0035", "5"));
    proc.fd("42", 3, "socket:[5]");
    EXPECT_EQ(proc.owners(), (SocketOwners{{{false, 53}, 42}}));

    sys::linux::SysRoots nowhere;
    nowhere.proc = proc.dir / "missing";
    EXPECT_TRUE(socket_owners(ip("10.77.0.1").to_v4(), ip("fd77:6d70::1").to_v6(), nowhere).empty());
}

TEST(SocketOwners, FindsThisProcesssOwnSocketInTheRealProc) {
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(sock);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ASSERT_EQ(::listen(sock.get(), 1), 0);

    auto owners = socket_owners(ip("127.0.0.1").to_v4(), ip("::1").to_v6());
    auto it = owners.find({true, ntohs(addr.sin_port)});
    ASSERT_NE(it, owners.end());
    EXPECT_EQ(it->second, static_cast<uint32_t>(::getpid()));
}

TEST(ProcessName, TrailingWhiteSpaceGoesTheRestStays) {
    struct Case {
        const char* comm;
        std::optional<std::string> want;
    } cases[] = {
        {"firefox\n", "firefox"},
        {"  indented\n", "  indented"},
        {"name \t\xe3\x80\x80\n", "name"},  // U+3000 is white space too
        {"\n", ""},
        {"", ""},
        {"bad\xff\n", std::nullopt},  // not text
    };
    qmtest::TempDir dir;
    sys::linux::SysRoots roots;
    roots.proc = dir.path();
    uint32_t pid = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comm);
        dir.write(std::to_string(pid) + "/comm", c.comm);
        EXPECT_EQ(process_name(pid, roots), c.want);
        ++pid;
    }
    EXPECT_EQ(process_name(999, roots), std::nullopt);  // ended
}

TEST(ProcessName, ReadsTheRealProcess) {
    auto comm = sys::linux::read_file("/proc/self/comm").value();
    comm.pop_back();
    EXPECT_EQ(process_name(static_cast<uint32_t>(::getpid())), comm);
}

}  // namespace
