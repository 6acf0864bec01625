/*
 * Tests adapter classification and udev descriptions against a fake sysfs tree built in a
 * temporary folder. SysTree points SysRoots at folders under a TempDir, and iface adds one
 * interface with an optional driver link, device folder or wireless marker. The cases check that
 * classification rules apply in a fixed order, that udev keys match only whole, and that interface
 * names come from the name_of callback or the kernel.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "sys/linux/adapters.hpp"

namespace {

using namespace qm::sys::linux;
using qmtest::TempDir;

// A sysfs tree with a driver link, wireless markers and device links as asked.
struct SysTree {
    TempDir dir;
    // roots.proc is set but no proc folder is created.
    SysRoots roots;

    SysTree() {
        roots.sys = dir / "sys";
        roots.udev = dir / "udev";
        roots.proc = dir / "proc";
        dir.mkdir("sys/class/net");
        dir.mkdir("udev");
    }
    // A driver link lives at device/driver, which creates the device folder too; the device flag
    // matters only when there is no driver.
    void iface(const std::string& name, const std::string& driver = "", bool wireless = false, bool device = false) {
        dir.mkdir("sys/class/net/" + name);
        if (!driver.empty()) {
            dir.mkdir("sys/bus/drivers/" + driver);
            dir.symlink("sys/class/net/" + name + "/device/driver", (dir.path() / "sys/bus/drivers" / driver).string());
        } else if (device) {
            dir.mkdir("sys/class/net/" + name + "/device");
        }
        if (wireless) dir.mkdir("sys/class/net/" + name + "/wireless");
    }
};

// All interfaces are created first, so one tree serves every case; the trailing comments name the
// rule that must win over the others.
TEST(AdapterKind, RulesInOrder) {
    struct Case {
        const char* name;
        const char* driver;
        bool wireless;
        const char* kind;  // nullptr: none
    } cases[] = {
        {"usb0", "rndis_host", false, "phone"},
        {"enx0011", "ipheth", false, "phone"},
        {"eth1", "cdc_ncm", false, "phone"},
        {"eth2", "cdc_ether", false, "phone"},
        {"usb1", "", false, "phone"},          // name rule 2
        {"wwan0", "qmi_wwan", false, "cellular"},
        {"eth3", "cdc_mbim", false, "cellular"},
        {"wwan1", "", true, "cellular"},       // rule 4 before rule 5
        {"mlan0", "", true, "wifi"},           // wireless entry
        {"wlp2s0", "", false, "wifi"},         // name rule 6
        {"bnep0", "", false, "other"},
        {"enx001122334455", "", false, "ethernet"},
        {"eth0", "e1000e", false, "ethernet"},
        {"veth7", "", false, nullptr},
        {"Eth0", "", false, nullptr},          // case-sensitive
        {"usb2", "iwlwifi", true, "phone"},    // name rule 2 before wireless
    };
    SysTree t;
    for (const auto& c : cases) t.iface(c.name, c.driver, c.wireless);
    for (const auto& c : cases) {
        auto k = adapters::adapter_kind(c.name, t.roots);
        if (c.kind) {
            ASSERT_TRUE(k) << c.name;
            EXPECT_EQ(*k, c.kind) << c.name;
        } else {
            // The message is evaluated only when the assertion fails, that is when k holds a
            // value, so dereferencing it is valid.
            EXPECT_FALSE(k) << c.name << " gave " << *k;
        }
    }
    // A name with no folder under sys/class/net has no kind.
    EXPECT_FALSE(adapters::adapter_kind("missing", t.roots));
}

TEST(AdapterKind, Phy80211MarksWireless) {
    SysTree t;
    t.iface("radio0");
    t.dir.mkdir("sys/class/net/radio0/phy80211");
    // A phy80211 subfolder marks an interface as wireless as the wireless folder does.
    EXPECT_EQ(adapters::adapter_kind("radio0", t.roots).value_or(""), "wifi");
}

TEST(UdevDescription, FindsKeyedLines) {
    // Mixes CRLF and LF endings and includes a line without the E: prefix.
    std::string text = "I:123\nE:ID_VENDOR_FROM_DATABASE=Intel Corporation\r\nE:ID_MODEL_FROM_DATABASE=Wi-Fi 6 AX200\r\n";
    EXPECT_EQ(adapters::udev_description(text, "ID_MODEL_FROM_DATABASE").value_or("?"), "Wi-Fi 6 AX200");
    EXPECT_EQ(adapters::udev_description(text, "ID_VENDOR_FROM_DATABASE").value_or("?"), "Intel Corporation");
    EXPECT_FALSE(adapters::udev_description(text, "ID_MODEL"));  // needs the whole key and '='
    EXPECT_FALSE(adapters::udev_description("E:ID_MODEL_FROM_DATABASE", "ID_MODEL_FROM_DATABASE"));
    EXPECT_EQ(adapters::udev_description("E:K=\nE:K=second", "K").value_or("?"), "");  // first line wins
    EXPECT_EQ(adapters::udev_description("E:K= padded \n", "K").value_or("?"), " padded ");  // no trimming
    EXPECT_EQ(adapters::udev_description("E:K=last\r", "K").value_or("?"), "last\r");  // CR only before LF
}

TEST(UdevDescription, AdapterDescriptionJoinsVendorAndModel) {
    SysTree t;
    t.dir.write("udev/n3", "E:ID_MODEL_FROM_DATABASE=M\r\nE:ID_VENDOR_FROM_DATABASE=V\n");
    t.dir.write("udev/n4", "E:ID_MODEL_FROM_DATABASE=Only model\n");
    t.dir.write("udev/n5", "E:ID_VENDOR_FROM_DATABASE=Vendor without model\n");
    // Files are named udev/n followed by the index. Vendor and model are joined with a space,
    // vendor first; a model alone is enough, while a vendor alone or a missing file gives none.
    EXPECT_EQ(adapters::adapter_description(3, t.roots).value_or("?"), "V M");
    EXPECT_EQ(adapters::adapter_description(4, t.roots).value_or("?"), "Only model");
    EXPECT_FALSE(adapters::adapter_description(5, t.roots));
    EXPECT_FALSE(adapters::adapter_description(6, t.roots));
}

TEST(HasConnector, LooksUpTheNameAfresh) {
    SysTree t;
    t.iface("eth0", "", false, true);
    t.iface("eth1");
    // name_of replaces the kernel lookup; eth0 has a device folder and eth1 none, and index 9 has
    // no name, so it counts as having no connector.
    t.roots.name_of = [](uint32_t i) -> std::optional<std::string> {
        if (i == 2) return "eth0";
        if (i == 3) return "eth1";
        return std::nullopt;
    };
    EXPECT_TRUE(adapters::has_connector(2, t.roots));
    EXPECT_FALSE(adapters::has_connector(3, t.roots));
    EXPECT_FALSE(adapters::has_connector(9, t.roots));
}

TEST(InterfaceName, KernelLookup) {
    // Uses the running kernel: the test expects index 1 to be the loopback interface, and index 0
    // has no interface.
    EXPECT_EQ(adapters::interface_name(1).value_or(""), "lo");
    EXPECT_FALSE(adapters::interface_name(0));
}

}  // namespace
