// The program entry's pure rules, the command dispatcher's table and
// decoding, and the tray menu's handlers, over the application core with a
// recording stand-in of the shell.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "app/popup_window.hpp"
#include "app/tray_menu.hpp"
#include "app/tray_state.hpp"
#include "run/flags.hpp"
#include "run/invoke.hpp"
#include "support/desktop.hpp"

namespace {

using qm::Json;

// has_flag matches only an argument equal to the flag, byte for byte and case-sensitive, so
// prefixes, "=value" suffixes, leading spaces and single dashes all fail; the first element is
// scanned like the rest, a repeated flag still yields true, and an empty vector yields false.
TEST(StartOptions, AFlagCountsOnlyWhenAnArgumentEqualsIt) {
    struct Case {
        std::vector<std::string> args;
        bool headless;
    };
    const Case cases[] = {
        {{"quillmarrow", "--headless"}, true},
        {{"quillmarrow", "--config", "/x", "--headless"}, true},
        {{"--headless"}, true},  // the program name counts too
        {{"quillmarrow", "--headless", "--headless"}, true},
        {{"quillmarrow", "--headless=1"}, false},
        {{"quillmarrow", "--Headless"}, false},
        {{"quillmarrow", "-headless"}, false},
        {{"quillmarrow", " --headless"}, false},
        {{"quillmarrow"}, false},
        {{}, false},
    };
    // PrintToString puts the failing argument vector in the message, since a bare true/false
    // mismatch would not show which case broke.
    for (const auto& c : cases) EXPECT_EQ(qm::run::has_flag(c.args, "--headless"), c.headless) << ::testing::PrintToString(c.args);
}

// gdk_backend_to_set yields "x11" only when DISPLAY is present and GDK_BACKEND is absent; DISPLAY
// counts even when empty, while any GDK_BACKEND entry, including an empty one, leaves the choice
// alone, and WAYLAND_DISPLAY alone does not trigger it.
TEST(StartOptions, GdkBackendBecomesX11OnlyWhenUnsetWithADisplay) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {{{"DISPLAY", ":0"}}, "x11"},
        {{{"DISPLAY", ""}}, "x11"},
        {{{"DISPLAY", ":0"}, {"GDK_BACKEND", "wayland"}}, std::nullopt},
        {{{"DISPLAY", ":0"}, {"GDK_BACKEND", ""}}, std::nullopt},
        {{{"GDK_BACKEND", "x11"}}, std::nullopt},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The lookup returns nullopt for a missing name but the stored text, possibly empty, for a
        // present one; the cases depend on that difference between an absent variable and one set
        // to "".
        qm::EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(qm::run::gdk_backend_to_set(env), c.want);
    }
}

// The page's side of one call.
class Answer : public qm::shell::Reply {
public:
    // resolve and reject both go through settle, so the first of them fixes the kind, "ok" or
    // "error", that wait reports.
    void resolve(std::string json) override { settle("ok", std::move(json)); }
    void reject(std::string text) override { settle("error", std::move(text)); }

    // ("ok", JSON text) or ("error", text), once given.
    std::optional<std::pair<std::string, std::string>> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // wait_for gives up after the limit and the unset optional is returned, so a command that
        // never answers fails the test after ten seconds instead of hanging it; the predicate also
        // covers spurious wakeups.
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return answer_.has_value(); });
        return answer_;
    }
    int answers() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    // Every settle is counted, but only the first stores its kind and value, so a second answer
    // cannot overwrite what a waiting test already read.
    void settle(std::string kind, std::string value) {
        std::lock_guard lock(mutex_);
        ++count_;
        if (!answer_) answer_.emplace(std::move(kind), std::move(value));
        // Notifying after the update, while still locked, lets a waiter that wakes see answer_
        // already set.
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<std::pair<std::string, std::string>> answer_;
    int count_ = 0;
};

// Each test gets a fresh desktop with a PopupState already registered, so popup commands find
// their state; the constructor runs before any call.
class Dispatcher : public ::testing::Test {
protected:
    Dispatcher() { desktop.handle->manage(std::make_shared<qm::app::PopupState>()); }

    // Calls the command; nullopt when the dispatcher did not take the name.
    std::optional<std::pair<std::string, std::string>> call(const std::string& name, const char* args = "{}") {
        auto answer = std::make_shared<Answer>();
        qm::shell::Call c{name, Json::parse(args), "popup", answer};
        // A false return means the dispatcher did not take the name, and no answer will ever come,
        // so nullopt is returned at once rather than waiting out the limit.
        if (!qm::run::invoke_handler(*desktop.handle, c)) return std::nullopt;
        return answer->wait();
    }

    qmtest::Desktop desktop;
};

// Name matching is exact: a different case, a trailing space, camelCase, the empty name and a
// prefixed event name are all refused.
TEST_F(Dispatcher, NamesMatchExactly) {
    for (const char* name : {"GET_STATUS", "Get_Status", "get_status ", "getStatus", "", "shell:event.listen"}) {
        EXPECT_FALSE(call(name).has_value()) << name;
    }
    for (auto name : qm::run::kCommands) {
        // These two are skipped because they change state; their argument decoding is checked in
        // the task-command test.
        if (name == "set_enabled" || name == "set_option") continue;  // these change things; below
        EXPECT_TRUE(call(std::string(name)).has_value()) << name;
    }
}

// Unknown keys are ignored, and even an "enabled" of the wrong type does not matter, because
// get_status decodes no arguments.
TEST_F(Dispatcher, GetStatusIgnoresExtraKeys) {
    auto reply = call("get_status", R"({"extra":1,"enabled":"x"})");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->first, "ok");
    auto status = Json::parse(reply->second);
    EXPECT_EQ(status["version"], "1.2.0");
    EXPECT_EQ(status["links"].size(), 2u);
}

// Each bad case is refused with a message naming the argument and the command; when both keys are
// wrong or missing, the message names the one the table lists.
TEST_F(Dispatcher, WeightsAreDecodedBeforeTheBodyRunsAndBadOnesChangeNothing) {
    auto settings = desktop.state->settings_path();
    struct Case {
        const char* args;
        const char* error;  // empty: accepted
    };
    const Case bad[] = {
        {R"({"id":"eth0","weight":-1})", "invalid args `weight` for command `set_link_weight`: invalid value: integer `-1`, expected u32"},
        {R"({"id":"eth0","weight":2.5})", "invalid args `weight` for command `set_link_weight`: invalid type: floating point `2.5`, expected u32"},
        {R"({"id":"eth0","weight":"5"})", "invalid args `weight` for command `set_link_weight`: invalid type: string \"5\", expected u32"},
        {R"({"id":"eth0"})", "invalid args `weight` for command `set_link_weight`: command set_link_weight missing required key weight"},
        {R"({"weight":3})", "invalid args `id` for command `set_link_weight`: command set_link_weight missing required key id"},
    };
    for (const auto& c : bad) {
        auto reply = call("set_link_weight", c.args);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, std::make_pair(std::string("error"), std::string(c.error)));
    }
    // No settings file after five refusals shows decoding failed before any body could write.
    EXPECT_FALSE(std::filesystem::exists(settings));

    // Zero is a valid number; the body stores it clamped.
    auto zero = call("set_link_weight", R"({"id":"eth0","weight":0,"unused":true})");
    ASSERT_TRUE(zero);
    ASSERT_EQ(zero->first, "ok");
    // Zero passes decoding as a valid u32, and the stored weight becomes 1; the extra "unused" key
    // is ignored.
    EXPECT_EQ(desktop.state->settings().links.at("eth0").weight, 1u);
    // A well-formed call for an unknown id gets past decoding and is refused by the body itself,
    // with its own message.
    auto unknown = call("set_link_weight", R"({"id":"eth9","weight":3})");
    EXPECT_EQ(*unknown, std::make_pair(std::string("error"), std::string("no network eth9")));
}

// A missing id is refused before the body runs, so no eth0 entry appears; with the id, the entry
// is created and holds enabled false.
TEST_F(Dispatcher, LinkFlagNeedsItsIdAndLeavesTheLinkAlone) {
    auto reply = call("set_link_enabled", R"({"enabled":false})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->second, "invalid args `id` for command `set_link_enabled`: command set_link_enabled missing required key id");
    EXPECT_FALSE(desktop.state->settings().links.contains("eth0"));
    auto done = call("set_link_enabled", R"({"id":"eth0","enabled":false})");
    ASSERT_EQ(done->first, "ok");
    EXPECT_FALSE(desktop.state->settings().links.at("eth0").enabled);
}

TEST_F(Dispatcher, PopupCommandsReplyNull) {
    EXPECT_EQ(*call("fit_popup", R"({"height":533})"), std::make_pair(std::string("ok"), std::string("null")));
    // Heights below a floor are raised: 533 is kept as is, while 12 is stored as 100.
    EXPECT_EQ(desktop.handle->state<qm::app::PopupState>().height(), 533.0);
    EXPECT_EQ(*call("fit_popup", R"({"height":12})"), std::make_pair(std::string("ok"), std::string("null")));
    EXPECT_EQ(desktop.handle->state<qm::app::PopupState>().height(), 100.0);
    EXPECT_EQ(call("fit_popup", R"({"height":"tall"})")->second,
              "invalid args `height` for command `fit_popup`: invalid type: string \"tall\", expected f64");
    EXPECT_EQ(*call("hide_popup"), std::make_pair(std::string("ok"), std::string("null")));
    EXPECT_EQ(*call("prepare_update_install"), std::make_pair(std::string("ok"), std::string("null")));
    // list_connections answers an empty JSON array, not null, when there are no connections.
    EXPECT_EQ(*call("list_connections"), std::make_pair(std::string("ok"), std::string("[]")));
}

// Commands run as tasks decode their arguments the same way; for set_option, a bad field inside
// "change" gets a message naming that field.
TEST_F(Dispatcher, TaskCommandsDecodeTheirArgumentsTooAndAnswerOnce) {
    EXPECT_EQ(call("set_enabled", R"({"enabled":null})")->second,
              "invalid args `enabled` for command `set_enabled`: invalid type: null, expected a boolean");
    EXPECT_EQ(call("set_option", "{}")->second,
              "invalid args `change` for command `set_option`: command set_option missing required key change");
    EXPECT_EQ(call("set_option", R"({"change":{"sticky":"yes"}})")->second,
              "invalid args `change` for command `set_option`: invalid value for \"sticky\": a text, expected a boolean");
    auto sticky = call("set_option", R"({"change":{"sticky":true}})");
    ASSERT_EQ(sticky->first, "ok");
    EXPECT_TRUE(desktop.state->settings().sticky);

    auto on = call("set_enabled", R"({"enabled":true})");
    ASSERT_EQ(on->first, "ok");
    EXPECT_EQ(Json::parse(on->second)["on"], true);
    // The engine's start count of 1 shows that set_enabled true reached the engine once.
    EXPECT_EQ(desktop.engine().starts.load(), 1);
}

// Even with no state registered, the dispatcher still takes these names, returning true, and
// answers them with an error instead of dropping the reply.
TEST(DispatcherEarly, ReadingCommandsBeforeTheStateIsRegisteredAreRejected) {
    qm::rt::Runtime rt(1);
    auto handle = std::make_shared<qmtest::RecordingHandle>(rt);
    for (const char* name : {"get_status", "list_connections"}) {
        auto answer = std::make_shared<Answer>();
        qm::shell::Call c{name, Json::object(), "popup", answer};
        ASSERT_TRUE(qm::run::invoke_handler(*handle, c));
        EXPECT_EQ(answer->wait()->first, "error");
    }
}

// With fail set, build_tray returns that error and records nothing; otherwise it keeps the spec so
// the test can inspect the menu.
class TrayHostRecorder : public qm::app::TrayHost {
public:
    std::optional<qm::app::TraySpec> built;
    std::optional<qm::Error> fail;
    qm::Status build_tray(qm::app::TraySpec spec) override {
        if (fail) return *fail;
        built = std::move(spec);
        return {};
    }
};

TEST(TrayMenu, CreateRegistersTheStateAndBuildsTheMenuInOrder) {
    qm::rt::Runtime rt(1);
    auto handle = std::make_shared<qmtest::RecordingHandle>(rt);
    TrayHostRecorder host;
    // create registers TrayState on the handle and hands one spec to the host.
    ASSERT_TRUE(qm::app::tray::create(*handle, host));
    ASSERT_TRUE(handle->try_state<qm::app::TrayState>());
    ASSERT_TRUE(host.built);
    EXPECT_EQ(host.built->id, "main");
    EXPECT_EQ(host.built->icon, qm::app::TrayIcon::Off);
    EXPECT_EQ(host.built->tooltip, "QuillMarrow — off");
    EXPECT_FALSE(host.built->menu_on_left_click);
    std::vector<std::string> items;
    // Each item becomes "id=text", and an item with an empty id, the separator, becomes "-", so
    // order and labels are compared in one vector.
    for (const auto& item : host.built->menu) items.push_back(item.id.empty() ? "-" : item.id + "=" + item.text);
    EXPECT_EQ(items, (std::vector<std::string>{"open=Open QuillMarrow", "toggle=Turn on", "-", "quit=Quit"}));

    TrayHostRecorder failing;
    // A separate runtime and handle keep the failing create from seeing the first handle's state;
    // the host's error text comes back unchanged.
    failing.fail = qm::Error(qm::ErrorKind::Other, "no tray here");
    qm::rt::Runtime rt2(1);
    auto other = std::make_shared<qmtest::RecordingHandle>(rt2);
    auto failed = qm::app::tray::create(*other, failing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "no tray here");
}

// Only the exact id "quit" sets exit code 0; "nothing" and "QUIT" leave the code unset.
TEST(TrayMenu, QuitAsksForExitZeroAndUnknownIdsDoNothing) {
    qmtest::Desktop desktop;
    desktop.handle->manage(std::make_shared<qm::app::PopupState>());
    qm::app::tray::on_menu_event(*desktop.handle, "nothing");
    qm::app::tray::on_menu_event(*desktop.handle, "QUIT");
    EXPECT_FALSE(desktop.handle->exit_code());
    qm::app::tray::on_menu_event(*desktop.handle, "quit");
    EXPECT_EQ(desktop.handle->exit_code(), 0);
}

TEST(TrayMenu, ToggleReadsTheStateWhenItRuns) {
    qmtest::Desktop desktop;
    desktop.handle->manage(std::make_shared<qm::app::PopupState>());
    qm::app::tray::on_menu_event(*desktop.handle, "toggle");
    // wait_for blocks until the predicate holds; the second toggle turns the state off because
    // toggle reads is_on when it runs, not when the event arrives.
    ASSERT_TRUE(desktop.handle->wait_for([&](const auto&) { return desktop.state->is_on(); }));
    qm::app::tray::on_menu_event(*desktop.handle, "toggle");
    ASSERT_TRUE(desktop.handle->wait_for([&](const auto&) { return !desktop.state->is_on(); }));
    // One start over two toggles means turning off did not start the engine again.
    EXPECT_EQ(desktop.engine().starts.load(), 1);
}

TEST(TrayMenu, OnlyAReleasedLeftClickAnchorsAndTogglesThePopup) {
    qm::rt::Runtime rt(1);
    auto handle = std::make_shared<qmtest::RecordingHandle>(rt);
    handle->manage(std::make_shared<qm::app::PopupState>());
    using E = qm::app::TrayIconEvent;
    E ignored[] = {
        {E::Kind::Click, E::Button::Right, E::ButtonState::Up, {0, 0, 10, 10}},
        {E::Kind::Click, E::Button::Left, E::ButtonState::Down, {0, 0, 10, 10}},
        {E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Up, {0, 0, 10, 10}},
        {E::Kind::Enter, E::Button::Left, E::ButtonState::Up, {0, 0, 10, 10}},
    };
    // A right click, a left press, a double-click and an enter event each leave the anchor unset.
    for (const auto& e : ignored) qm::app::tray::on_icon_event(*handle, e);
    EXPECT_FALSE(handle->state<qm::app::PopupState>().anchor());

    // The anchor is the middle of the icon rectangle: x is 1890 + 20/2 = 1900, and y is 1050 +
    // 21/2 = 1060.5.
    qm::app::tray::on_icon_event(*handle, {E::Kind::Click, E::Button::Left, E::ButtonState::Up, {1890, 1050, 20, 21}});
    auto anchor = handle->state<qm::app::PopupState>().anchor();
    ASSERT_TRUE(anchor);
    EXPECT_EQ(anchor->x, 1900.0);
    EXPECT_EQ(anchor->y, 1060.5);
}

}  // namespace
