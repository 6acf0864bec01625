// The page bridge's rules: messages, argument decoding and its texts, the
// names of built-in commands and the listener registry.
#include <gtest/gtest.h>

#include "shell/args.hpp"
#include "shell/bridge_protocol.hpp"

namespace {

using qm::Json;
namespace args = qm::shell::args;
namespace bridge = qm::shell::bridge;

// Extra keys stay in args as given; args that are missing or null become an empty object.
TEST(BridgeMessages, ReadTheCommandAndItsArgumentObject) {
    auto m = bridge::parse_message(R"({"cmd":"set_enabled","args":{"enabled":true,"extra":1}})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->command, "set_enabled");
    EXPECT_EQ(m->args, Json::parse(R"({"enabled":true,"extra":1})"));

    for (const char* absent : {R"({"cmd":"get_status"})", R"({"cmd":"get_status","args":null})"}) {
        auto a = bridge::parse_message(absent);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->args, Json::object());
    }
    // Rejects invalid JSON, a non-object top level, a missing or non-string cmd, and args that are
    // not an object.
    const char* bad[] = {"", "[]", "not json", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"x","args":[1]})"};
    for (const char* text : bad) EXPECT_FALSE(bridge::parse_message(text)) << text;
}

TEST(BridgeMessages, BuiltInNamesAndOwnPages) {
    EXPECT_TRUE(bridge::is_builtin("shell:event.listen"));
    EXPECT_FALSE(bridge::is_builtin("get_status"));
    EXPECT_FALSE(bridge::is_builtin("Shell:event.listen"));
    EXPECT_TRUE(bridge::is_own_page("quillmarrow://localhost/index.html"));
    EXPECT_TRUE(bridge::is_own_page("quillmarrow://localhost"));
    // The host must be exactly localhost, not merely start with it, and the scheme must match too.
    EXPECT_FALSE(bridge::is_own_page("quillmarrow://localhost.evil/index.html"));
    EXPECT_FALSE(bridge::is_own_page("https://localhost/index.html"));
    EXPECT_FALSE(bridge::is_own_page("quillmarrow://other/index.html"));
    EXPECT_EQ(bridge::not_found("Get_Status"), "Command Get_Status not found");
}

// Every error starts with the key and the command, then the cause, which tells a wrong type from a
// value out of range. u32 accepts 0 through 4294967295 and ignores other keys.
TEST(BridgeArguments, DecodingErrorsNameTheKeyTheCommandAndTheCause) {
    struct Case {
        const char* args;
        const char* want;  // empty: accepted
    };
    const Case weights[] = {
        {R"({"weight":0})", ""},
        {R"({"weight":10,"unused":"x"})", ""},
        {R"({"weight":4294967295})", ""},
        {R"({})", "invalid args `weight` for command `set_link_weight`: command set_link_weight missing required key weight"},
        {R"({"weight":null})", "invalid args `weight` for command `set_link_weight`: invalid type: null, expected u32"},
        {R"({"weight":-1})", "invalid args `weight` for command `set_link_weight`: invalid value: integer `-1`, expected u32"},
        {R"({"weight":2.5})",
         "invalid args `weight` for command `set_link_weight`: invalid type: floating point `2.5`, expected u32"},
        {R"({"weight":"5"})",
         "invalid args `weight` for command `set_link_weight`: invalid type: string \"5\", expected u32"},
        {R"({"weight":4294967296})",
         "invalid args `weight` for command `set_link_weight`: invalid value: integer `4294967296`, expected u32"},
        {R"({"weight":true})",
         "invalid args `weight` for command `set_link_weight`: invalid type: boolean `true`, expected u32"},
    };
    for (const auto& c : weights) {
        auto got = args::u32(Json::parse(c.args), "set_link_weight", "weight");
        if (*c.want == '\0') {
            EXPECT_TRUE(got) << c.args;
        } else {
            ASSERT_FALSE(got) << c.args;
            EXPECT_EQ(got.error().text, c.want);
        }
    }

    // number accepts integers and fractions alike but not numeric strings.
    auto height = args::number(Json::parse(R"({"height":533})"), "fit_popup", "height");
    ASSERT_TRUE(height);
    EXPECT_EQ(*height, 533.0);
    EXPECT_EQ(args::number(Json::parse(R"({"height":533.4})"), "fit_popup", "height").value(), 533.4);
    EXPECT_EQ(args::number(Json::parse(R"({"height":"533"})"), "fit_popup", "height").error().text,
              "invalid args `height` for command `fit_popup`: invalid type: string \"533\", expected f64");

    // Type errors call an array a sequence and an object a map.
    EXPECT_EQ(args::text(Json::parse(R"({"id":["eth0"]})"), "set_link_enabled", "id").error().text,
              "invalid args `id` for command `set_link_enabled`: invalid type: sequence, expected a string");
    EXPECT_EQ(args::boolean(Json::parse(R"({"enabled":{}})"), "set_enabled", "enabled").error().text,
              "invalid args `enabled` for command `set_enabled`: invalid type: map, expected a boolean");
    EXPECT_EQ(args::text(Json::parse(R"({"id":"wlan0"})"), "set_link_enabled", "id").value(), "wlan0");
}

// Ids only grow: after both are removed, a new id is still greater than b, so an old id can never
// remove a newer listener. Removing an unknown id returns false.
TEST(BridgeListeners, IdsAreNeverReusedAndANewPageStartsEmpty) {
    bridge::Listeners listeners;
    auto a = listeners.add("status");
    auto b = listeners.add("status");
    EXPECT_NE(a, b);
    EXPECT_TRUE(listeners.remove(a));
    EXPECT_FALSE(listeners.remove(a));
    EXPECT_TRUE(listeners.any("status"));
    EXPECT_FALSE(listeners.any("other"));
    EXPECT_TRUE(listeners.remove(b));
    EXPECT_FALSE(listeners.any("status"));
    auto c = listeners.add("status");
    EXPECT_GT(c, b);
    listeners.clear();
    EXPECT_FALSE(listeners.any("status"));
}

}  // namespace
