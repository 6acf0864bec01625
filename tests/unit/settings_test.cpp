/*
 * Checks the settings file format from both sides. Defaults are written as fixed, indented JSON
 * and parsed back to an equal value, and string quoting is pinned down. The parser accepts an
 * object form and a positional array form, and any fault rejects the whole file. Loading falls
 * back to defaults without touching the file, and saving leaves no temporary file behind. Stored
 * link preferences are then turned into the network policy.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/persist.hpp"
#include "app/settings.hpp"
#include "support/temp_dir.hpp"
#include "sys/linux/fs_read.hpp"

namespace {

using qm::app::LinkPrefs;
using qm::app::Settings;
using qmtest::TempDir;
namespace fs = std::filesystem;

// The exact bytes written for the defaults with only on set. They fix the key order, the two-space
// indent and the default values (no links, adaptive and captureIpv6 true, two dns entries), so
// changing any of these means changing this text too.
const char* const kTurnedOn =
    "{\n"
    "  \"on\": true,\n"
    "  \"links\": {},\n"
    "  \"sticky\": false,\n"
    "  \"adaptive\": true,\n"
    "  \"captureIpv6\": true,\n"
    "  \"dns\": [\n"
    "    \"8.8.8.8\",\n"
    "    \"1.1.1.1\"\n"
    "  ],\n"
    "  \"checkUpdates\": false,\n"
    "  \"hideUnavailable\": false\n"
    "}";

TEST(SettingsFile, TurnedOnDefaultsAreWrittenByteForByte) {
    Settings s = Settings::defaults();
    s.on = true;
    // Writing must match byte for byte, and reading the same text must give back an equal value,
    // so writer and parser are tested against one text.
    EXPECT_EQ(s.to_file_text(), kTurnedOn);
    auto back = Settings::parse(kTurnedOn);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
}

TEST(SettingsFile, LinkEntriesNestAndEscape) {
    Settings s = Settings::defaults();
    // LinkPrefs is built positionally as enabled, weight, label, the same order the fields are
    // written in.
    s.links["eth0"] = LinkPrefs{false, 0, std::nullopt};
    s.links["wl\"an\\0"] = LinkPrefs{true, 50, std::string("Caf\xC3\xA9\t\x01")};
    // An empty dns list is written on one line as [], unlike the open links object.
    s.dns.clear();
    const char* want =
        "{\n"
        "  \"on\": false,\n"
        "  \"links\": {\n"
        "    \"eth0\": {\n"
        "      \"enabled\": false,\n"
        "      \"weight\": 0,\n"
        "      \"label\": null\n"
        "    },\n"
        "    \"wl\\\"an\\\\0\": {\n"
        "      \"enabled\": true,\n"
        "      \"weight\": 50,\n"
        "      \"label\": \"Caf\xC3\xA9\\t\\u0001\"\n"
        "    }\n"
        "  },\n"
        "  \"sticky\": false,\n"
        "  \"adaptive\": true,\n"
        "  \"captureIpv6\": true,\n"
        "  \"dns\": [],\n"
        "  \"checkUpdates\": false,\n"
        "  \"hideUnavailable\": false\n"
        "}";
    // The round trip below also shows the parser undoing every escape the writer produced.
    EXPECT_EQ(s.to_file_text(), want);
    auto back = Settings::parse(want);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
}

TEST(SettingsFile, QuoteEscapesOnlyWhatJsonRequires) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\x00\x1f\x0b", 3), "\"\\u0000\\u001f\\u000b\""},
        {"\x7f/\xE2\x82\xAC", "\"\x7f/\xE2\x82\xAC\""},  // DEL, slash and non-ASCII stay as they are
        {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},          // invalid UTF-8 becomes U+FFFD
    };
    for (const auto& c : cases) EXPECT_EQ(qm::app::persist::quote(c.in), c.out) << c.in;
}

// Files that are read: the fields they set, everything else at its default.
TEST(SettingsFile, AcceptedForms) {
    // Applies one change to a copy of the defaults, so each case lists only the fields its text
    // sets.
    auto with = [](auto change) {
        Settings s = Settings::defaults();
        change(s);
        return s;
    };
    struct Case {
        const char* text;
        Settings want;
    } cases[] = {
        {"{\"on\": true}", with([](Settings& s) { s.on = true; })},
        {" \t\r\n{}\n ", Settings::defaults()},
        {"{\"CaptureIPv6\": false, \"other\": [1, {\"x\": 1, \"x\": 2}], \"other\": null}", Settings::defaults()},
        {"{\"dns\": [], \"sticky\": true}", with([](Settings& s) {
             // Key matching is case-sensitive: "CaptureIPv6" in the case above is an unknown key.
             // Unknown keys may repeat and may hold duplicate keys inside, and all of it is
             // skipped.
             s.dns.clear();
             s.sticky = true;
         })},
        {"{\"links\": {\"eth0\": {\"weight\": 0}, \"wlan0\": {\"label\": null, \"x\": {}}}}", with([](Settings& s) {
             // Fields missing from a link entry keep their defaults: enabled true, label empty,
             // and an explicit weight of 0 is kept as 0.
             s.links["eth0"] = LinkPrefs{true, 0, std::nullopt};
             s.links["wlan0"] = LinkPrefs{};
         })},
        {"{\"links\": {\"eth0\": {\"weight\": 3}, \"eth0\": {\"enabled\": false}}}", with([](Settings& s) {
             // The later entry has no weight, so it gets the default 5, not the earlier 3:
             // duplicate link names replace rather than merge.
             s.links["eth0"] = LinkPrefs{false, 5, std::nullopt};  // the later entry wins whole
         })},
        {"{\"links\": {\"usb0\": [false, 4294967295, \"Phone\"], \"eth1\": []}}", with([](Settings& s) {
             // A link may also be an array of enabled, weight, label; 4294967295 is the largest
             // weight accepted, and one more is rejected.
             s.links["usb0"] = LinkPrefs{false, 4294967295u, "Phone"};
             // An empty link array leaves every field at its default, like an empty object.
             s.links["eth1"] = LinkPrefs{};
         })},
        {"[true, {}, true]", with([](Settings& s) {
             // A top-level array fills fields in the written key order (on, links, sticky,
             // adaptive, captureIpv6, dns, checkUpdates, hideUnavailable); a shorter array leaves
             // the rest at their defaults.
             s.on = true;
             s.sticky = true;
         })},
        {"[]", Settings::defaults()},
        {"[false, {}, false, false, false, [\"9.9.9.9\"], true, true]", with([](Settings& s) {
             // With all eight elements every field is set; a ninth element makes the file invalid.
             s.adaptive = false;
             s.capture_ipv6 = false;
             s.dns = {qm::Ipv4Addr({9, 9, 9, 9})};
             s.check_updates = true;
             s.hide_unavailable = true;
         })},
    };
    for (const auto& c : cases) {
        auto got = Settings::parse(c.text);
        // ASSERT stops at the first rejected text, and the text is printed to name it.
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

// Every fault yields nothing, and the whole file falls back to the defaults.
TEST(SettingsFile, AnyFaultGivesDefaultsAsAWhole) {
    // Rejected: empty or trailing input, a byte-order mark, comments, trailing commas, duplicate
    // known keys at any depth, and null or the wrong type for a known field. Weights must be plain
    // non-negative integers below 2^32, so -0, 5.0 and 1e1 fail. Dns entries must be bare
    // addresses, skipped values must still be valid JSON, and invalid UTF-8 or a lone surrogate in
    // a key fails.
    const char* cases[] = {
        "",
        "   ",
        "{\"on\": true",
        "{\"on\": true} x",
        "{\"on\": true}{}",
        "\xEF\xBB\xBF{\"on\": true}",                       // byte-order mark
        "{\"on\": true, // note\n}",                        // comment
        "{\"on\": true,}",                                  // trailing comma
        "{\"on\": true, \"on\": true}",                     // duplicate known key
        "{\"on\": true, \"links\": {\"e\": {\"weight\": 1, \"weight\": 1}}}",
        "{\"on\": \"true\"}",
        "{\"on\": 1}",
        "{\"on\": true, \"sticky\": null}",
        "{\"on\": true, \"links\": null}",
        "{\"on\": true, \"links\": []}",
        "{\"on\": true, \"links\": {\"e\": 5}}",
        "{\"on\": true, \"links\": {\"e\": {\"weight\": -1}}}",
        "{\"on\": true, \"links\": {\"e\": {\"weight\": -0}}}",
        "{\"on\": true, \"links\": {\"e\": {\"weight\": 1.5}}}",
        "{\"on\": true, \"links\": {\"e\": {\"weight\": 5.0}}}",
        "{\"on\": true, \"links\": {\"e\": {\"weight\": 1e1}}}",
        "{\"on\": true, \"links\": {\"e\": {\"weight\": 4294967296}}}",
        "{\"on\": true, \"links\": {\"e\": {\"enabled\": null}}}",
        "{\"on\": true, \"links\": {\"e\": {\"label\": 7}}}",
        "{\"on\": true, \"links\": {\"e\": {\"label\": [\"x\"]}}}",
        "{\"on\": true, \"links\": {\"e\": [true, 5, null, 1]}}",   // a fourth element
        "{\"on\": true, \"dns\": [\"8.8.8.8:53\"]}",
        "{\"on\": true, \"dns\": [\"8.8.8.8\", \"dns.google\"]}",
        "{\"on\": true, \"dns\": [\" 8.8.8.8\"]}",
        "{\"on\": true, \"dns\": [\"fe80::1%eth0\"]}",
        "{\"on\": true, \"dns\": [\"010.1.1.1\"]}",
        "{\"on\": true, \"dns\": \"8.8.8.8\"}",
        "{\"on\": true, \"dns\": [8]}",
        "{\"on\": true, \"dns\": null}",
        "{\"on\": true, \"x\": [1, 2,]}",                   // a skipped value must still be JSON
        "{\"on\": true, \"x\": NaN}",
        "{\"on\": true, \"links\": {\"\xFF\": {}}}",        // not UTF-8
        "{\"on\": true, \"links\": {\"\\ud800\": {}}}",      // lone surrogate
        "[true, {}, false, true, true, [], false, false, false]",  // a ninth element
        "true",
        "null",
        "\"on\"",
    };
    for (const char* text : cases) EXPECT_FALSE(Settings::parse(text)) << text;

    // A file that fails to parse loads as the defaults.
    TempDir dir;
    auto path = dir.write("settings.json", "{\"on\": true, \"dns\": [\"1.1.1.1:53\"]}");
    EXPECT_EQ(Settings::load(path), Settings::defaults());
    // The bad file is left exactly as it was, neither rewritten nor removed.
    EXPECT_EQ(qm::sys::linux::read_file(path).value_or(""), "{\"on\": true, \"dns\": [\"1.1.1.1:53\"]}");
}

TEST(SettingsFile, AddressesAreWrittenBackInTheirUsualForm) {
    // Addresses are parsed and written in canonical form: the zero run is compressed and hex is
    // lowercased.
    auto s = Settings::parse("{\"dns\": [\"2001:4860:4860:0:0:0:0:8888\", \"2606:4700:4700::1111\", \"FE80::A\"]}");
    ASSERT_TRUE(s);
    // The dns lines appear with a four-space indent, commas after all but the last.
    EXPECT_NE(s->to_file_text().find("    \"2001:4860:4860::8888\",\n    \"2606:4700:4700::1111\",\n    \"fe80::a\"\n"),
              std::string::npos)
        << s->to_file_text();
}

TEST(SettingsFile, DeeplyNestedUnknownValueIsSkipped) {
    // A hundred thousand nested arrays under an unknown key must be skipped without failing, and
    // the known key before them still applies.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    auto s = Settings::parse("{\"on\": true, \"x\": " + deep + "}");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->on);
    // One extra closing bracket makes the text invalid, which rejects the whole file.
    EXPECT_FALSE(Settings::parse("{\"on\": true, \"x\": " + deep + "]}"));
}

TEST(SettingsFile, LoadFallsBackWhenTheFileCannotBeRead) {
    TempDir dir;
    EXPECT_EQ(Settings::load(dir / "missing.json"), Settings::defaults());
    // Loading a missing file does not create it.
    EXPECT_FALSE(fs::exists(dir / "missing.json"));
    dir.mkdir("folder.json");
    // A folder at the path cannot be read as a file, so it also gives the defaults.
    EXPECT_EQ(Settings::load(dir / "folder.json"), Settings::defaults());
}

TEST(SettingsFile, SaveCreatesFoldersAndReplacesTheFileWhole) {
    TempDir dir;
    auto path = dir / "a/b/settings.json";
    Settings s = Settings::defaults();
    s.on = true;
    // Save creates the missing folders a/b, writes the same text as to_file_text, and no
    // settings.json.tmp is left beside it.
    s.save(path);
    EXPECT_EQ(qm::sys::linux::read_file(path).value_or(""), kTurnedOn);
    EXPECT_FALSE(fs::exists(dir / "a/b/settings.json.tmp"));

    // operator[] inserts eth0 with default preferences before the label is set.
    s.links["eth0"].label = "Desk";
    s.save(path);
    EXPECT_EQ(Settings::load(path), s);

    // An unknown member disappears at the next save.
    auto other = dir.write("other/settings.json", "{\"mystery\": 1, \"sticky\": true}");
    // Load keeps only known fields, so saving what was loaded drops "mystery".
    Settings::load(other).save(other);
    EXPECT_EQ(qm::sys::linux::read_file(other).value_or("").find("mystery"), std::string::npos);
}

TEST(SettingsFile, LinkAndPolicy) {
    auto s = Settings::parse(
        "{\"links\": {\"eth0\": {\"weight\": 0}, \"wlan0\": {\"weight\": 50, \"enabled\": false, \"label\": \"W\"},"
        " \"usb0\": {\"weight\": 7}}, \"sticky\": true, \"adaptive\": false, \"captureIpv6\": false}");
    ASSERT_TRUE(s);
    // Lookup is by exact name; an unknown or differently cased name gives default preferences.
    EXPECT_EQ(s->link("wlan0"), (LinkPrefs{false, 50, "W"}));
    EXPECT_EQ(s->link("WLAN0"), LinkPrefs{});
    EXPECT_EQ(s->link("eth0").weight, 0u);

    // Policy weights are clamped to 1..10: 0 becomes 1, 50 becomes 10, 7 stays 7. Enabled passes
    // through, and captureIpv6 false becomes ipv6_off true.
    auto p = s->policy();
    EXPECT_EQ(p.links.size(), 3u);
    EXPECT_EQ(p.links.at("eth0"), (qm::net::LinkPolicy{1, true}));
    EXPECT_EQ(p.links.at("wlan0"), (qm::net::LinkPolicy{10, false}));
    EXPECT_EQ(p.links.at("usb0"), (qm::net::LinkPolicy{7, true}));
    EXPECT_TRUE(p.sticky);
    EXPECT_FALSE(p.adaptive);
    EXPECT_TRUE(p.ipv6_off);

    auto d = Settings::defaults().policy();
    // Defaults hold no links, so the policy has none.
    EXPECT_TRUE(d.links.empty());
    EXPECT_FALSE(d.sticky);
    EXPECT_TRUE(d.adaptive);
    EXPECT_FALSE(d.ipv6_off);
}

}  // namespace
