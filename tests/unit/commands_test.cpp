// The command bodies against scripted engines and a recording stand-in of
// the shell: the three roads of the switch, link weights and flags, options
// with their order of effects and restart rule, and their argument reading.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/autostart.hpp"
#include "app/commands.hpp"
#include "app/option_change.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "support/desktop.hpp"
#include "sys/linux/elevation.hpp"

namespace {

using namespace qm;
using namespace qm::app;
using namespace qm::app::commands;
using qmtest::Desktop;
namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

// Every call in this file passes a literal the tests expect to parse, so the result is unwrapped
// directly.
IpAddr ip(const char* text) { return parse_ip(text).value(); }

// The machine of a test: capabilities as given, relaunches and sign-in
// entries recorded and answered as the test sets them.
struct FakeMachine {
    // Defaults to true, so the switch takes the in-process road unless a test clears it to force
    // the elevated relaunch.
    bool elevated = true;
    // Default-constructed, which the tests treat as success. WithoutCapabilities... expects an ok
    // reply from the relaunch road without setting it.
    Status relaunch_result;
    Status autostart_result;
    // Held through shared_ptr so the lambdas made by get() append to the same log the test reads
    // later, even after the Machine has been copied into a command.
    std::shared_ptr<std::vector<std::string>> relaunches = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::vector<bool>> autostarts = std::make_shared<std::vector<bool>>();

    // Takes a snapshot: elevated and both results are captured by value when get() runs, so
    // changing them afterwards does not reach a Machine already built. The logs stay shared.
    Machine get() const {
        Machine m;
        m.is_elevated = [e = elevated] { return e; };
        m.relaunch_elevated = [r = relaunch_result, log = relaunches](std::string_view args) {
            log->emplace_back(args);
            return r;
        };
        m.set_start_on_login = [r = autostart_result, log = autostarts](bool on) {
            log->push_back(on);
            return r;
        };
        return m;
    }
};

// Each publish of the recording shell shows up as exactly this text, so counting it gives the
// number of publishes.
size_t publishes(const Texts& texts) { return std::count(texts.begin(), texts.end(), "visible popup"); }

// Adds the settings path, a disk read-back and command shortcuts to the Desktop fixture, which
// supplies dir, handle, state, the scripted engine and run.
struct Commands : Desktop {
    FakeMachine machine;

    fs::path settings_file() const { return dir / "settings.json"; }
    // Reads the file back from disk, so the tests check what was written rather than the in-memory
    // settings.
    Settings saved() const { return Settings::load(settings_file()); }
    // Builds a fresh Machine for each call, so changes made to machine before the call take
    // effect.
    Result<status::Status> enabled(bool on) { return run(set_enabled(handle, on, machine.get())); }
    Result<status::Status> option(const char* json) {
        auto change = OptionChange::from_json(Json::parse(json));
        // EXPECT rather than ASSERT because the helper returns a value. The failing JSON is
        // printed with the failure.
        EXPECT_TRUE(change.ok()) << json;
        return run(set_option(handle, change.value(), machine.get()));
    }
    // Turns on through the state directly rather than through the command, so no command path is
    // involved.
    void turn_on() {
        ASSERT_TRUE(run(state->turn_on()).ok());
        // Drains what the handle recorded during the turn-on, so the text and publish counts that
        // follow cover only the command under test.
        handle->take();
    }
};

// --- the switch -------------------------------------------------------------

TEST(SetEnabled, OnWhileOnRestartsNothingAndPublishesTwice) {
    Commands c;
    c.turn_on();
    auto reply = c.enabled(true);
    ASSERT_TRUE(reply.ok()) << reply.error().text;
    EXPECT_TRUE(reply->on);
    // One start, the one from turn_on: the switch finds the engine already running and leaves it
    // alone.
    EXPECT_EQ(c.engine().starts.load(), 1);
    EXPECT_EQ(publishes(c.handle->texts()), 2u);
}

TEST(SetEnabled, OffWhileOffStillSavesOff) {
    Commands c;
    // Saved as on while no engine runs, so the test shows that off is written even when there is
    // nothing to stop.
    c.state->update_settings([](Settings& s) { s.on = true; });
    auto reply = c.enabled(false);
    ASSERT_TRUE(reply.ok());
    EXPECT_FALSE(reply->on);
    EXPECT_FALSE(c.saved().on);
    EXPECT_EQ(publishes(c.handle->texts()), 2u);
}

TEST(SetEnabled, OffStopsTheEngineAndSavesOff) {
    Commands c;
    c.turn_on();
    ASSERT_TRUE(c.enabled(false).ok());
    EXPECT_FALSE(c.state->is_on());
    // stops_done counts completed stops, so 1 means the switch waited for the engine to finish
    // stopping.
    EXPECT_EQ(c.engine().stops_done.load(), 1);
    EXPECT_FALSE(c.saved().on);
}

TEST(SetEnabled, AFailedTurnOnIsTheReplyAndIsPublished) {
    Commands c;
    // Every start of the scripted engine now fails with this error.
    c.engine().fail = Error(ErrorKind::PermissionDenied, "creating the TUN device failed: denied");
    auto reply = c.enabled(true);
    ASSERT_FALSE(reply.ok());
    // The reply wraps the engine's text behind the prefix "Couldn't turn on: ".
    EXPECT_EQ(reply.error().text, "Couldn't turn on: creating the TUN device failed: denied");
    auto events = c.handle->status_events();
    ASSERT_EQ(events.size(), 1u) << "the switch publishes, the failed command does not again";
    // The status event carries the same wrapped text under "error".
    EXPECT_EQ(Json::parse(events[0])["error"], "Couldn't turn on: creating the TUN device failed: denied");
}

TEST(SetEnabled, WithoutCapabilitiesTheProgramRestartsElevatedAndExits) {
    Commands c;
    c.machine.elevated = false;
    auto reply = c.enabled(true);
    ASSERT_TRUE(reply.ok());
    // The relaunched process is told that it runs elevated and that it should turn itself on. This
    // process only records the arguments.
    EXPECT_EQ(*c.machine.relaunches, (Texts{"--elevated --turn-on"}));
    EXPECT_EQ(c.handle->exit_code(), 0);
    auto texts = c.handle->texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "exit 0") << "the exit is asked for before publishing";
    EXPECT_EQ(publishes(texts), 2u);
    // No engine starts in this process on the relaunch road.
    EXPECT_EQ(c.engine().starts.load(), 0);
}

TEST(SetEnabled, AFailedElevationIsTheReplyAndNothingIsPublished) {
    Commands c;
    c.machine.elevated = false;
    // The real road, from an AppImage: refused before anything starts.
    auto appimage = sys::linux::elevation::Relauncher{
        [](const std::string& name) -> std::optional<std::string> {
            // Reports APPIMAGE as set. Every other variable is reported as absent.
            if (name == "APPIMAGE") return "";
            return std::nullopt;
        },
        [] { return Result<fs::path>(fs::path("/opt/QuillMarrow.AppImage")); },
        [](const fs::path&, const std::vector<std::string>&) -> Status {
            // relaunch_elevated must refuse before it calls the launcher, so any call fails the
            // test.
            ADD_FAILURE() << "nothing may start";
            return {};
        }};
    auto m = c.machine.get();
    // Only the relaunch is replaced. is_elevated still answers false from the fake, so the switch
    // takes this road.
    m.relaunch_elevated = [appimage](std::string_view args) {
        return sys::linux::elevation::relaunch_elevated(args, appimage);
    };
    auto reply = c.run(set_enabled(c.handle, true, m));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().text,
              "the AppImage can't be given network permissions: install the .deb, or run it with sudo");
    // A refused relaunch leaves the handle untouched: no exit is requested and no status is
    // published.
    EXPECT_TRUE(c.handle->texts().empty()) << "no publish, no exit";
}

// --- links ------------------------------------------------------------------

TEST(SetLinkWeight, StoresTheWeightClampedTo1To10) {
    // Pairs of given and stored weight. 0 rises to 1, and 11 and the largest uint32_t both fall to
    // 10, with no wraparound.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 1}, {1, 1}, {7, 7}, {10, 10}, {11, 10}, {std::numeric_limits<uint32_t>::max(), 10},
    };
    for (auto [given, stored] : cases) {
        SCOPED_TRACE(given);
        // A fresh fixture per case, so each case starts with no settings file.
        Commands c;
        auto reply = set_link_weight(*c.handle, "wlan0", given);
        ASSERT_TRUE(reply.ok()) << reply.error().text;
        // The fields are enabled, weight and label. A link without stored preferences gets enabled
        // true and no label, and only the weight comes from the call.
        EXPECT_EQ(c.saved().links.at("wlan0"), (LinkPrefs{true, stored, std::nullopt}))
            << "preferences made with the defaults";
        // The running router's policy is updated as well as the file.
        EXPECT_EQ(c.state->router()->policy().links.at("wlan0").weight, stored);
        bool found = false;
        for (const auto& row : reply->links) {
            // The row for wlan0 in the reply must already show the stored weight.
            if (row.id == "wlan0") found = row.weight == stored;
        }
        EXPECT_TRUE(found);
        // Each link command publishes exactly once.
        EXPECT_EQ(publishes(c.handle->texts()), 1u);
    }
}

TEST(SetLinkWeight, KeepsTheOtherPreferencesOfTheLink) {
    Commands c;
    // Disabled, weight 3, label "Desk": the call must change only the weight.
    c.state->update_settings([](Settings& s) { s.links["eth0"] = LinkPrefs{false, 3, "Desk"}; });
    ASSERT_TRUE(set_link_weight(*c.handle, "eth0", 9).ok());
    EXPECT_EQ(c.saved().links.at("eth0"), (LinkPrefs{false, 9, "Desk"}));
}

TEST(LinkCommands, AnUnknownIdChangesNothing) {
    Commands c;
    auto weight = set_link_weight(*c.handle, "wlan9", 3);
    auto enabled = set_link_enabled(*c.handle, "wlan9", false);
    // Both commands refuse with the same text, and neither one writes anything.
    for (const auto* reply : {&weight, &enabled}) {
        ASSERT_FALSE(reply->ok());
        EXPECT_EQ(reply->error().text, "no network wlan9");
    }
    EXPECT_FALSE(fs::exists(c.settings_file())) << "the settings file is not written";
    // Nothing is published for a refused id.
    EXPECT_TRUE(c.handle->texts().empty());
}

TEST(LinkCommands, AnOfflineLinkIsStillKnown) {
    Commands c;
    {
        // found is the discovery list the fixture answers with. Its last entry is wlan0, removed
        // here under the fixture's lock.
        std::lock_guard lock(c.found_mutex);
        c.found.pop_back();  // wlan0 goes away
    }
    // The refresh makes the link list drop wlan0, yet both commands below still accept its id.
    c.state->links()->refresh();
    ASSERT_TRUE(set_link_weight(*c.handle, "wlan0", 4).ok());
    ASSERT_TRUE(set_link_enabled(*c.handle, "wlan0", false).ok());
    // Both changes land in one entry: enabled false from the second call, weight 4 from the first.
    EXPECT_EQ(c.saved().links.at("wlan0"), (LinkPrefs{false, 4, std::nullopt}));
}

TEST(SetLinkEnabled, TurningALinkOffWhileOnEndsItsFlowsAfterTheReplyCountedThem) {
    Commands c;
    c.turn_on();
    // The flow table of the engine that turn_on started. Flows opened on it are what the commands
    // see.
    auto flows = c.engine().last_flows;
    // Three flows: two are placed on eth0 below and one on wlan0, so the test can check that only
    // eth0's flows are told to end.
    auto on_eth0_tcp = flows->open(engine::kProtoTcp, {ip("10.77.0.1"), 40000}, {ip("203.0.113.10"), 443});
    auto on_eth0_udp = flows->open(engine::kProtoUdp, {ip("10.77.0.1"), 40001}, {ip("203.0.113.10"), 123});
    auto on_wlan0 = flows->open(engine::kProtoTcp, {ip("10.77.0.1"), 40002}, {ip("203.0.113.10"), 80});
    on_eth0_tcp->link_id.set("eth0");
    on_eth0_udp->link_id.set("eth0");
    on_wlan0->link_id.set("wlan0");

    auto reply = set_link_enabled(*c.handle, "eth0", false);
    ASSERT_TRUE(reply.ok()) << reply.error().text;
    // The count of 3 includes the two eth0 flows that are told to end right after the reply is
    // built.
    EXPECT_EQ(reply->connections, 3u) << "the reply is built before the flows are told to end";
    EXPECT_TRUE(on_eth0_tcp->closing.load());
    EXPECT_TRUE(on_eth0_udp->closing.load());
    EXPECT_FALSE(on_wlan0->closing.load());
    EXPECT_FALSE(c.saved().links.at("eth0").enabled);
    // The router's live policy also marks eth0 disabled, so new flows are no longer sent over it.
    EXPECT_FALSE(c.state->router()->policy().links.at("eth0").enabled);

    // Turning it on again ends nothing.
    auto later = flows->open(engine::kProtoTcp, {ip("10.77.0.1"), 40003}, {ip("203.0.113.10"), 80});
    // A flow opened on eth0 after the disable. Re-enabling the link must leave it open.
    later->link_id.set("eth0");
    ASSERT_TRUE(set_link_enabled(*c.handle, "eth0", true).ok());
    EXPECT_FALSE(later->closing.load());
    EXPECT_TRUE(c.saved().links.at("eth0").enabled);
}

TEST(SetLinkEnabled, WhileOffOnlyThePreferenceChanges) {
    Commands c;
    auto reply = set_link_enabled(*c.handle, "eth0", false);
    ASSERT_TRUE(reply.ok());
    // While off, the stored entry uses the default weight of 5 and changes only the enabled flag.
    EXPECT_EQ(c.saved().links.at("eth0"), (LinkPrefs{false, 5, std::nullopt}));
    // Even while off, the preference change is published once.
    EXPECT_EQ(publishes(c.handle->texts()), 1u);
}

// --- options ----------------------------------------------------------------

TEST(SetOption, ReadsTheDnsEntriesAndStoresTheAddresses) {
    Commands c;
    // One entry is padded with spaces and one is blank. The blank is dropped, and the order of the
    // rest is kept.
    auto reply = c.option(R"({"dns":[" 1.1.1.1 ","","2606:4700:4700::1111"]})");
    ASSERT_TRUE(reply.ok()) << reply.error().text;
    EXPECT_EQ(c.saved().dns, (std::vector<IpAddr>{ip("1.1.1.1"), ip("2606:4700:4700::1111")}));
    // The reply gives the stored addresses back as text, not the raw entries.
    EXPECT_EQ(reply->settings.dns, (Texts{"1.1.1.1", "2606:4700:4700::1111"}));
}

TEST(SetOption, AnEntryThatIsNoAddressChangesNothing) {
    Commands c;
    // One bad entry refuses the whole call: sticky and startOnLogin in the same call are not
    // applied either.
    auto reply = c.option(R"({"dns":["1.1.1.1","example"],"sticky":true,"startOnLogin":true})");
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().text, "example is not an IP address");
    EXPECT_FALSE(fs::exists(c.settings_file()));
    // The parse fails before the sign-in entry would be written.
    EXPECT_TRUE(c.machine.autostarts->empty()) << "the sign-in entry is not touched";
    EXPECT_TRUE(c.handle->texts().empty());
}

// Tens of thousands of servers would make a settings file larger than the
// program reads back: the list is refused, and what is saved stays readable.
TEST(SetOption, AHugeDnsListIsRefusedAndTheFileStaysReadable) {
    Commands c;
    // Saves a readable state first, so the test can check that the refused call leaves it in
    // place.
    ASSERT_TRUE(c.option(R"({"dns":["9.9.9.9"],"sticky":true})").ok());
    Json huge = Json::array();
    for (int i = 0; i < 30000; ++i) huge.push_back(qm::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255));
    // Reading the argument does not bound the list. The bound is applied when set_option parses
    // the entries.
    auto change = OptionChange::from_json(Json{{"dns", huge}});
    ASSERT_TRUE(change.ok());
    auto reply = c.run(set_option(c.handle, change.value(), c.machine.get()));
    ASSERT_FALSE(reply.ok());
    // The limit is on addresses, not on the argument's entries.
    EXPECT_EQ(reply.error().text, "too many DNS servers: at most 64");
    EXPECT_EQ(c.saved().dns, (std::vector<IpAddr>{ip("9.9.9.9")}));
    EXPECT_TRUE(c.saved().sticky) << "the file read back is the one saved before";
    // The in-memory settings also keep the earlier sticky value.
    EXPECT_TRUE(c.state->settings().sticky);
}

TEST(SetOption, TheEngineRestartsOnlyForAChangedDnsList) {
    struct Case {
        const char* change;
        bool restarts;
    } cases[] = {
        {R"({"dns":["8.8.8.8","1.1.1.1"]})", false},  // as stored
        {R"({"dns":["1.1.1.1","8.8.8.8"]})", true},   // the same two, reordered
        {R"({"dns":["8.8.8.8"]})", true},
        {R"({"captureIpv6":false})", false},
        {R"({"sticky":true,"adaptive":false,"checkUpdates":true,"hideUnavailable":true})", false},
        {R"({})", false},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.change);
        Commands c;
        c.turn_on();
        auto reply = c.option(cs.change);
        ASSERT_TRUE(reply.ok()) << reply.error().text;
        // 2 starts means a restart after turn_on's start, and 1 means no restart.
        EXPECT_EQ(c.engine().starts.load(), cs.restarts ? 2 : 1);
        EXPECT_TRUE(reply->on);
        EXPECT_TRUE(c.saved().on) << "a restart keeps `on` saved";
        // The file is written even when nothing changes.
        EXPECT_TRUE(fs::exists(c.settings_file())) << "the settings file is written every time";
        if (cs.restarts) {
            // last_dns is written by the engine under its mutex, so it is read under the same
            // lock.
            std::lock_guard lock(c.engine().mutex);
            EXPECT_EQ(c.engine().last_dns, c.saved().dns) << "the new engine has the new list";
        }
        // Every case publishes once, whether or not the engine restarted.
        EXPECT_EQ(publishes(c.handle->texts()), 1u);
    }
}

TEST(SetOption, CaptureIpv6AloneShowsInTheReplyWithoutARestart) {
    Commands c;
    c.turn_on();
    auto reply = c.option(R"({"captureIpv6":false})");
    ASSERT_TRUE(reply.ok());
    // The reply's ipv6 flag and stored setting change without a restart.
    EXPECT_FALSE(reply->ipv6);
    EXPECT_FALSE(reply->settings.capture_ipv6);
    // The running router's policy receives the IPv6 change.
    EXPECT_TRUE(c.state->router()->policy().ipv6_off) << "new IPv6 flows are refused through the policy";
}

TEST(SetOption, WhileOffANewDnsListStartsNothing) {
    Commands c;
    ASSERT_TRUE(c.option(R"({"dns":["9.9.9.9"]})").ok());
    // The list is stored while off, but no engine is started for it.
    EXPECT_EQ(c.engine().starts.load(), 0);
}

TEST(SetOption, AFailedRestartIsTheReplyTheSettingsStayAndNothingIsPublished) {
    Commands c;
    c.turn_on();
    // The restart that the new DNS list triggers fails with this error.
    c.engine().fail = Error(ErrorKind::Other, "the adapter is gone");
    auto reply = c.option(R"({"dns":["9.9.9.9"]})");
    ASSERT_FALSE(reply.ok());
    // The failed restart is reported with the same "Couldn't turn on: " prefix as the switch.
    EXPECT_EQ(reply.error().text, "Couldn't turn on: the adapter is gone");
    // The settings were saved before the restart: the new list is kept, and on stays true even
    // though the engine is now off.
    EXPECT_EQ(c.saved().dns, (std::vector<IpAddr>{ip("9.9.9.9")}));
    EXPECT_TRUE(c.saved().on);
    EXPECT_FALSE(c.state->is_on());
    // A failed restart publishes nothing.
    EXPECT_TRUE(c.handle->texts().empty());
}

TEST(SetOption, StartOnLoginWritesTheEntryFirst) {
    Commands c;
    auto reply = c.option(R"({"startOnLogin":true,"dns":["9.9.9.9"]})");
    ASSERT_TRUE(reply.ok());
    // The sign-in entry is written exactly once, with true, before the DNS list is stored.
    EXPECT_EQ(*c.machine.autostarts, std::vector<bool>{true});
    EXPECT_TRUE(c.state->start_on_login());
    EXPECT_TRUE(reply->settings.start_on_login);
    EXPECT_EQ(c.saved().dns, (std::vector<IpAddr>{ip("9.9.9.9")}));

    ASSERT_TRUE(c.option(R"({"startOnLogin":false})").ok());
    // Turning it off updates the state's flag back.
    EXPECT_FALSE(c.state->start_on_login());
}

TEST(SetOption, AFailedSignInEntryIsTheReplyAndLeavesTheRestAlone) {
    Commands c;
    // The real entry, without a home folder.
    auto m = c.machine.get();
    // The real desktop-entry writer, whose environment lookup finds no variable at all. It fails
    // when it looks for the home folder.
    m.set_start_on_login = [](bool on) {
        autostart::desktop_entry::Sources nowhere{[](const std::string&) -> std::optional<std::string> { return {}; },
                                                  [] { return Result<fs::path>(fs::path("/usr/bin/quillmarrow")); }};
        return autostart::desktop_entry::set_enabled(on, nowhere);
    };
    auto change = OptionChange::from_json(Json::parse(R"({"startOnLogin":true,"dns":["9.9.9.9"]})")).value();
    auto reply = c.run(set_option(c.handle, change, m));
    ASSERT_FALSE(reply.ok());
    // The writer's error is wrapped behind "Couldn't change starting at sign-in: ".
    EXPECT_EQ(reply.error().text, "Couldn't change starting at sign-in: could not find the home folder");
    EXPECT_FALSE(c.state->start_on_login());
    // The entry is written first, so its failure stops the call before the DNS list of the same
    // call is applied.
    EXPECT_FALSE(fs::exists(c.settings_file())) << "the DNS list of the same call is not applied";
    EXPECT_TRUE(c.handle->texts().empty());
}

TEST(SetOption, AFailingBlockingJobIsTheReply) {
    Commands c;
    auto m = c.machine.get();
    // The sign-in writer throws instead of returning a Status, to exercise how set_option handles
    // a failed blocking job.
    m.set_start_on_login = [](bool) -> Status { throw std::runtime_error("out of threads"); };
    auto reply = c.run(set_option(c.handle, OptionChange{.start_on_login = true}, m));
    ASSERT_FALSE(reply.ok());
    // The exception thrown inside the blocking job becomes the reply, behind "blocking task
    // failed: ".
    EXPECT_EQ(reply.error().text, "blocking task failed: out of threads");
    EXPECT_FALSE(c.state->start_on_login());
}

TEST(PrepareUpdateInstall, RepliesNull) {
    Commands c;
    // The reply is JSON null, and nothing reaches the shell.
    EXPECT_TRUE(c.run(prepare_update_install()).is_null());
    EXPECT_TRUE(c.handle->texts().empty());
}

// --- arguments --------------------------------------------------------------

TEST(OptionChangeFromJson, ObjectsAndLists) {
    // Object keys, or list positions in the order adaptive, sticky, captureIpv6, dns,
    // startOnLogin, checkUpdates, hideUnavailable. The third case gives all seven keys in that
    // field order.
    const std::vector<std::string> dns{"1.1.1.1"};
    struct Case {
        const char* json;
        OptionChange want;
    } cases[] = {
        {R"({})", {}},
        {R"({"sticky":true})", {.sticky = true}},
        {R"({"adaptive":false,"sticky":true,"captureIpv6":false,"dns":["1.1.1.1"],"startOnLogin":true,)"
         R"("checkUpdates":false,"hideUnavailable":true})",
         {false, true, false, dns, true, false, true}},
        {R"({"sticky":null,"dns":null,"other":5})", {}},  // null is absent, other keys are ignored
        {R"({"dns":[]})", {.dns = std::vector<std::string>{}}},
        {R"([])", {}},
        {R"([null,true])", {.sticky = true}},
        {R"([false,true,false,["1.1.1.1"],true,false,true])", {false, true, false, dns, true, false, true}},
        {R"([null,null,null,null,null,null,null])", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Each case must read without error and produce exactly the listed change.
        auto change = OptionChange::from_json(Json::parse(c.json));
        ASSERT_TRUE(change.ok()) << change.error().text;
        // An empty dns list is present and differs from an absent one, as the "dns":[] case shows.
        EXPECT_EQ(change.value(), c.want);
    }
}

TEST(OptionChangeFromJson, WrongTypesRefuseTheWholeArgument) {
    // Each message names the option and describes the JSON type it got. A list's slot is named by
    // its option, so [1] is refused as "adaptive" and a fourth-slot boolean is refused as "dns".
    const std::pair<const char*, const char*> cases[] = {
        {R"({"sticky":1})", R"(invalid value for "sticky": a number, expected a boolean)"},
        {R"({"sticky":true,"captureIpv6":"no"})", R"(invalid value for "captureIpv6": a text, expected a boolean)"},
        {R"({"dns":"1.1.1.1"})", R"(invalid value for "dns": a text, expected a list of texts)"},
        {R"({"dns":["1.1.1.1",2]})", R"(invalid entry in "dns": a number, expected a text)"},
        {R"({"dns":[null]})", R"(invalid entry in "dns": null, expected a text)"},
        {R"({"hideUnavailable":{}})", R"(invalid value for "hideUnavailable": an object, expected a boolean)"},
        {R"([1])", R"(invalid value for "adaptive": a number, expected a boolean)"},
        {R"([null,null,null,true])", R"(invalid value for "dns": a boolean, expected a list of texts)"},
        {R"([null,null,null,null,null,null,null,null])", "invalid length 8, expected at most 7 options"},
        {R"(true)", "invalid options: a boolean, expected an object or a list"},
        {R"(null)", "invalid options: null, expected an object or a list"},
    };
    for (const auto& [json, text] : cases) {
        SCOPED_TRACE(json);
        auto change = OptionChange::from_json(Json::parse(json));
        ASSERT_FALSE(change.ok());
        EXPECT_EQ(change.error().text, text);
        // Every refusal of the argument is InvalidInput.
        EXPECT_EQ(change.error().kind, ErrorKind::InvalidInput);
    }
}

TEST(ParseDns, TrimsSkipsBlanksAndKeepsOrderAndDuplicates) {
    struct Case {
        Texts entries;
        std::vector<IpAddr> want;
        const char* error;
    };
    // Each case has its entries, the addresses expected from them, and an error text, or nullptr
    // when parsing must succeed.
    std::vector<Case> cases = {
        {{}, {}, nullptr},
        {{"", "  ", "\t\n"}, {}, nullptr},
        {{" 1.1.1.1 ", "", "2606:4700:4700::1111"}, {ip("1.1.1.1"), ip("2606:4700:4700::1111")}, nullptr},
        {{"9.9.9.9", "9.9.9.9"}, {ip("9.9.9.9"), ip("9.9.9.9")}, nullptr},
        {{"\xe3\x80\x80" "8.8.8.8\xc2\xa0"}, {ip("8.8.8.8")}, nullptr},  // Unicode white space
        {{"1.1.1.1", "example"}, {}, "example is not an IP address"},
        {{"  dns.google  "}, {}, "dns.google is not an IP address"},
        {{"1.1.1"}, {}, "1.1.1 is not an IP address"},
        {{"fe80::1%eth0"}, {}, "fe80::1%eth0 is not an IP address"},
        {{"[::1]"}, {}, "[::1] is not an IP address"},
    };
    // The bound counts addresses, not the blank entries around them.
    Texts most(kMaxDnsServers, "1.1.1.1");
    // kMaxDnsServers copies of one address plus a leading blank: the blank does not count, so the
    // list is accepted.
    most.insert(most.begin(), "  ");
    Texts one_more = most;
    // One more address makes the list one over the bound, so it is refused.
    one_more.push_back("8.8.8.8");
    cases.push_back({most, std::vector<IpAddr>(kMaxDnsServers, ip("1.1.1.1")), nullptr});
    cases.push_back({one_more, {}, "too many DNS servers: at most 64"});
    for (const auto& c : cases) {
        // Prints the whole entry list as the trace, so a failing case can be identified.
        SCOPED_TRACE(::testing::PrintToString(c.entries));
        auto r = parse_dns(c.entries);
        // A null error means the case must parse and return exactly the expected addresses.
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().text, c.error);
        } else {
            ASSERT_TRUE(r.ok()) << r.error().text;
            EXPECT_EQ(r.value(), c.want);
        }
    }
}

}  // namespace
