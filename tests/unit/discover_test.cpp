/*
 * Checks how net::links::discover turns a list of Interface records into ordered (id, LinkInfo)
 * pairs: which address and gateway are picked, when a link counts as online, which links are
 * dropped, and what kind and description each keeps. Fixture builds a fake sysfs tree and udev
 * directory under a temporary directory. It answers index-to-name lookups from the names that itf
 * registered, so every interface must be made with itf before run. The last test checks
 * engine::is_tun on its own.
 */
#include <gtest/gtest.h>

#include "common/addr.hpp"
#include "engine/identity.hpp"
#include "net/discover.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qm;
using namespace qm::sys::linux;

// Both helpers dereference the parse result without a check, so they are only for literal
// addresses that are known to parse.
Ipv4Addr v4(const char* s) { return parse_ip(s)->to_v4(); }
Ipv6Addr v6(const char* s) { return parse_ip(s)->to_v6(); }

struct Fixture {
    qmtest::TempDir dir;
    SysRoots roots;
    // Filled by itf and read by name_of through the captured this, so a Fixture must stay where it
    // was constructed; a copy's name_of would still read the first object's map.
    std::map<uint32_t, std::string> names;

    Fixture() {
        roots.sys = dir / "sys";
        roots.udev = dir / "udev";
        dir.mkdir("sys/class/net");
        // Gives nullopt for any index that itf never registered.
        roots.name_of = [this](uint32_t i) -> std::optional<std::string> {
            auto it = names.find(i);
            if (it == names.end()) return std::nullopt;
            return it->second;
        };
    }
    // An interface that is up, with the given name and index and no addresses.
    Interface itf(const std::string& name, uint32_t index, bool device = false) {
        names[index] = name;
        dir.mkdir("sys/class/net/" + name);
        // A device directory lets some offline links stay in the output (eth2, enp3s0 below),
        // while eth9, which has none, is dropped when offline.
        if (device) dir.mkdir("sys/class/net/" + name + "/device");
        Interface i;
        i.name = name;
        i.index = index;
        i.flags = kIffUp | kIffRunning;
        i.oper_state = OperState::Up;
        i.type = InterfaceType::Ethernet;
        return i;
    }
    static void gw4(Interface& i, const char* g) {
        if (!i.gateway) i.gateway.emplace();
        i.gateway->ipv4.push_back(v4(g));
    }
    static void gw6(Interface& i, const char* g) {
        if (!i.gateway) i.gateway.emplace();
        i.gateway->ipv6.push_back(v6(g));
    }
    // discover keeps the input order, as the index checks on out[0] and out[3] show.
    net::Discovered run(std::vector<Interface> list) { return net::links::discover(std::move(list), roots); }
    // A linear search by id that returns nullptr when the link was dropped; the tests dereference
    // it only for links they expect to be kept.
    const net::LinkInfo* find(const net::Discovered& d, const std::string& id) {
        for (const auto& [i, info] : d) {
            if (i == id) return &info;
        }
        return nullptr;
    }
};

// For eth0, the link-local 169.254 address and the all-zero gateway are skipped, and the receive
// speed (100) is chosen over the transmit speed (200).
TEST(Discover, AddressChoiceAndGateways) {
    Fixture f;
    auto a = f.itf("eth0", 2);
    a.ipv4 = {{v4("169.254.3.4"), 16}, {v4("192.168.1.20"), 24}, {v4("192.168.1.21"), 24}};
    f.gw4(a, "0.0.0.0");
    f.gw4(a, "192.168.1.1");
    a.receive_speed = 100;
    a.transmit_speed = 200;

    auto b = f.itf("eth1", 3);  // IPv4 without gateway, IPv6 with one
    b.ipv4 = {{v4("10.0.0.5"), 24}};
    // The link-local fe80::5 is passed over for the global 2001:db8::5, yet the link-local gateway
    // fe80::1 is accepted.
    b.ipv6 = {{v6("fe80::5"), 64}, {v6("2001:db8::5"), 64}};
    f.gw6(b, "fe80::1");
    // With no receive speed set, speed falls back to the transmit value, giving 300 below.
    b.transmit_speed = 300;

    auto c = f.itf("eth2", 4, true);  // first global IPv6 address without an IPv6 gateway
    c.ipv6 = {{v6("2001:db8::7"), 64}};
    // An IPv4 gateway with no IPv4 address yields no IPv4 either, so eth2 ends up with no address
    // at all.
    f.gw4(c, "192.168.9.1");

    auto d = f.itf("eth3", 5);  // the first usable IPv4 address decides
    d.ipv4 = {{v4("0.0.0.0"), 0}, {v4("10.1.1.1"), 8}};
    f.gw4(d, "10.0.0.1");
    // The unspecified IPv6 gateway :: is ignored, so the IPv4 gateway is reported.
    f.gw6(d, "::");

    auto out = f.run({a, b, c, d});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].first, "eth0");
    EXPECT_EQ(out[3].first, "eth3");

    auto* ia = f.find(out, "eth0");
    EXPECT_EQ(to_text(ia->ipv4.value()), "192.168.1.20");
    EXPECT_EQ(ia->gateway.value_or(""), "192.168.1.1");
    EXPECT_TRUE(ia->online);
    EXPECT_EQ(ia->speed.value_or(0), 100u);
    EXPECT_EQ(ia->index, 2u);
    EXPECT_EQ(ia->name, "eth0");

    auto* ib = f.find(out, "eth1");
    // An IPv4 address that has no IPv4 gateway is not reported.
    EXPECT_FALSE(ib->ipv4);
    EXPECT_EQ(to_text(ib->ipv6.value()), "2001:db8::5");
    EXPECT_EQ(ib->gateway.value_or(""), "fe80::1");
    EXPECT_TRUE(ib->online);
    EXPECT_EQ(ib->speed.value_or(0), 300u);

    auto* ic = f.find(out, "eth2");  // kept offline only because a device sits behind it
    EXPECT_FALSE(ic->ipv4);
    EXPECT_FALSE(ic->ipv6);
    EXPECT_FALSE(ic->online);

    auto* id = f.find(out, "eth3");
    EXPECT_EQ(to_text(id->ipv4.value()), "10.1.1.1");
    EXPECT_EQ(id->gateway.value_or(""), "10.0.0.1");
}

// Online needs oper state Up, with the flags then ignored, or Unknown with both IFF_UP and
// IFF_RUNNING; any other state is offline whatever the flags. The device directory keeps every
// case in the output so the flag can be read.
TEST(Discover, UpRules) {
    struct Case {
        OperState state;
        uint32_t flags;
        bool online;
    } cases[] = {
        {OperState::Up, 0, true},
        {OperState::Unknown, kIffUp | kIffRunning, true},
        {OperState::Unknown, kIffUp, false},
        {OperState::Unknown, kIffRunning, false},
        {OperState::Other, kIffUp | kIffRunning, false},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto i = f.itf("eth0", 2, true);
        i.oper_state = c.state;
        i.flags = c.flags;
        i.ipv4 = {{v4("192.168.1.2"), 24}};
        f.gw4(i, "192.168.1.1");
        auto out = f.run({i});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].second.online, c.online) << static_cast<int>(c.state) << " " << c.flags;
    }
}

TEST(Discover, SkipsLoopbackAndOwnAdapter) {
    Fixture f;
    auto lo = f.itf("lo", 1);
    lo.flags |= kIffLoopback;
    lo.ipv4 = {{v4("127.0.0.1"), 8}};
    f.gw4(lo, "127.0.0.2");
    auto tun = f.itf("QuillMarrow", 7);
    auto alias = f.itf("tun9", 8);
    alias.ipv4 = {{v4("10.77.0.1"), 16}};
    f.gw4(alias, "10.77.0.2");
    auto friendly = f.itf("eth5", 9, true);
    friendly.friendly_name = "QuillMarrow";
    auto other_case = f.itf("quillmarrow", 10, true);
    auto v6only = f.itf("eth6", 11, true);
    v6only.ipv6 = {{engine::kAdapterIpv6, 64}};

    auto out = f.run({lo, tun, alias, friendly, other_case, v6only});
    std::vector<std::string> ids;
    for (auto& [id, info] : out) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string>{"quillmarrow", "eth6"}));
}

// Kind comes from the driver link, description keywords or interface type, while udev text
// supplies a description when none is given and also counts for the bluetooth check. Offline links
// of kind other, and offline bluetooth links, are dropped even with a device directory.
TEST(Discover, KindAndKeepRules) {
    Fixture f;
    auto online = [&](Interface i) {
        i.ipv4 = {{v4("192.168.5.2"), 24}};
        Fixture::gw4(i, "192.168.5.1");
        return i;
    };
    auto usb = f.itf("usb0", 2);
    f.dir.mkdir("sys/bus/rndis_host");
    // A driver symlink into rndis_host makes usb0 a phone even though itf gave it no device
    // directory.
    f.dir.symlink("sys/class/net/usb0/device/driver", (f.dir.path() / "sys/bus/rndis_host").string());
    auto apple = f.itf("x0", 3, true);
    apple.description = "Apple MOBILE Device Ethernet";
    auto wifi = f.itf("ra0", 4, true);
    wifi.type = InterfaceType::Ieee80211;
    auto other_on = f.itf("tap0", 5);
    other_on.type = InterfaceType::Other;
    auto other_off = f.itf("tap1", 6, true);
    other_off.type = InterfaceType::Other;
    auto bnep = f.itf("bnep0", 7, true);
    auto bt_on = f.itf("eth7", 8, true);
    bt_on.description = "Bluetooth PAN";
    auto bt_off = f.itf("eth8", 9, true);
    bt_off.description = "Bluetooth PAN";
    auto eth_nodev = f.itf("eth9", 10);
    auto eth_dev = f.itf("enp3s0", 11, true);
    // udev files are named n plus the interface index, and the description joins the vendor and
    // then the model.
    f.dir.write("udev/n11", "E:ID_MODEL_FROM_DATABASE=RTL8111\nE:ID_VENDOR_FROM_DATABASE=Realtek\n");
    auto desc_kw_udev = f.itf("x1", 12, true);  // kind keywords never look at the udev text
    desc_kw_udev.type = InterfaceType::Other;
    f.dir.write("udev/n12", "E:ID_MODEL_FROM_DATABASE=iPhone USB\n");
    auto udev_bt = f.itf("x2", 13, true);  // the udev text counts for the bluetooth test
    f.dir.write("udev/n13", "E:ID_MODEL_FROM_DATABASE=Bluetooth Adapter\n");
    auto empty_desc = f.itf("x3", 14, true);  // an empty enumerator description wins over udev
    empty_desc.description = "";
    f.dir.write("udev/n14", "E:ID_MODEL_FROM_DATABASE=Ignored\n");

    // online() adds an address and a gateway so the link counts as online; the other links stay
    // offline.
    auto out = f.run({online(usb), apple, wifi, online(other_on), other_off, online(bnep), online(bt_on), bt_off,
                      eth_nodev, eth_dev, online(desc_kw_udev), udev_bt, empty_desc});
    // Equal sizes show that no id appears twice.
    std::map<std::string, net::LinkInfo> m(out.begin(), out.end());
    EXPECT_EQ(m.size(), out.size());

    EXPECT_EQ(m.at("usb0").kind, "phone");
    EXPECT_EQ(m.at("x0").kind, "phone");
    EXPECT_EQ(m.at("x0").description, "Apple MOBILE Device Ethernet");
    EXPECT_EQ(m.at("ra0").kind, "wifi");
    EXPECT_EQ(m.at("tap0").kind, "other");
    EXPECT_FALSE(m.count("tap1"));
    EXPECT_EQ(m.at("bnep0").kind, "other");
    EXPECT_TRUE(m.at("eth7").online);
    EXPECT_FALSE(m.count("eth8"));
    EXPECT_FALSE(m.count("eth9"));
    EXPECT_EQ(m.at("enp3s0").kind, "ethernet");
    EXPECT_FALSE(m.at("enp3s0").online);
    EXPECT_EQ(m.at("enp3s0").description, "Realtek RTL8111");
    EXPECT_EQ(m.at("x1").kind, "other");
    EXPECT_EQ(m.at("x1").description, "iPhone USB");
    EXPECT_FALSE(m.count("x2"));
    EXPECT_EQ(m.at("x3").description, "");
}

// The id stays the kernel name, while the LinkInfo name takes the friendly name.
TEST(Discover, FriendlyNameIsTheDisplayName) {
    Fixture f;
    auto i = f.itf("eth0", 2, true);
    i.friendly_name = "Office LAN";
    auto out = f.run({i});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].first, "eth0");
    EXPECT_EQ(out[0].second.name, "Office LAN");
}

TEST(IsTun, Marks) {
    Interface i;
    i.name = "QuillMarrow";
    EXPECT_TRUE(engine::is_tun(i));
    i.name = "QUILLMARROW";
    EXPECT_FALSE(engine::is_tun(i));
    i.friendly_name = "QuillMarrow";
    EXPECT_TRUE(engine::is_tun(i));
    i.friendly_name.reset();
    i.ipv6 = {{engine::kAdapterIpv6, 64}};
    EXPECT_FALSE(engine::is_tun(i));
    i.ipv4 = {{v4("10.77.0.1"), 32}};
    EXPECT_TRUE(engine::is_tun(i));
}

}  // namespace
