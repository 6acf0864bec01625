// The built-in manifest's values and the permission table's rule.
#include <gtest/gtest.h>

#include "app/status.hpp"
#include "shell/manifest.hpp"

namespace {

// Checks the built-in manifest that shell::manifest() returns, its permission check, and the
// parser's refusals. The first test pins the product, window and updater values, and ties the
// version to the one every status carries. The second shows that allows() grants a capability only
// to a named window, matching both strings exactly. The third passes a table of malformed
// documents through parse_manifest and requires each to fail with an error text that begins with a
// known prefix.
TEST(Manifest, ProductWindowSecurityAndUpdaterValues) {
    const auto& m = qm::shell::manifest();
    EXPECT_EQ(m.product_name, "QuillMarrow");
    EXPECT_EQ(m.version, "1.2.0");
    // Every status carries the same version text.
    EXPECT_EQ(m.version, qm::app::status::kVersion);
    EXPECT_EQ(m.identifier, "com.northpinecrafts.quillmarrow");
    EXPECT_FALSE(m.csp.has_value());

    // Exactly one window is declared, and window() finds it by its label; a null pointer here
    // would mean the label lookup failed.
    ASSERT_EQ(m.windows.size(), 1u);
    const auto* w = m.window("popup");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->url, "index.html");
    EXPECT_EQ(w->title, "QuillMarrow");
    EXPECT_EQ(w->width, 360);
    EXPECT_EQ(w->height, 533);
    EXPECT_FALSE(w->visible);
    EXPECT_FALSE(w->decorations);
    EXPECT_TRUE(w->transparent);
    EXPECT_TRUE(w->shadow);
    EXPECT_TRUE(w->always_on_top);
    EXPECT_TRUE(w->skip_taskbar);
    EXPECT_FALSE(w->resizable);
    EXPECT_FALSE(w->maximizable);
    EXPECT_FALSE(w->minimizable);

    // No endpoint and no key: the self-updater can never run.
    EXPECT_TRUE(m.updater.endpoints.empty());
    EXPECT_EQ(m.updater.pubkey, "");
    EXPECT_TRUE(m.updater.require_signed_version);
    EXPECT_FALSE(m.updater.usable());
}

TEST(Manifest, ThePageMayOnlyListenAndStopListening) {
    const auto& m = qm::shell::manifest();
    // Only listen and unlisten are granted, and only to the window labelled popup; another label,
    // another capability and different letter case are each refused in the cases below.
    EXPECT_TRUE(m.allows("shell:event.listen", "popup"));
    EXPECT_TRUE(m.allows("shell:event.unlisten", "popup"));
    EXPECT_FALSE(m.allows("shell:event.listen", "other"));
    EXPECT_FALSE(m.allows("shell:event.emit", "popup"));
    EXPECT_FALSE(m.allows("shell:window.set_title", "popup"));
    EXPECT_FALSE(m.allows("SHELL:EVENT.LISTEN", "popup"));
}

TEST(Manifest, DocumentsThatDoNotReadAreRefused) {
    struct Case {
        const char* doc;
        const char* want;
    };
    // Each case pairs a document with the start of its error text; the last two give only the
    // common prefix, so whatever detail the JSON reader adds after it may vary.
    const Case cases[] = {
        {"[]", "the manifest is not a JSON object"},
        {"{\"version\":\"1\",\"identifier\":\"x\"}", "the manifest lacks the product's name, version or identifier"},
        {"{\"productName\":\"A\",\"version\":\"1\",\"identifier\":\"x\",\"windows\":[{\"title\":\"t\"}]}",
         "reading the manifest failed: a window has no label"},
        {"{\"productName\":\"A\",\"version\":\"1\",\"identifier\":\"x\",\"windows\":[{\"label\":\"p\",\"width\":\"wide\"}]}",
         "reading the manifest failed:"},
        {"{", "reading the manifest failed:"},
    };
    for (const auto& c : cases) {
        auto parsed = qm::shell::parse_manifest(c.doc);
        ASSERT_FALSE(parsed) << c.doc;
        // A prefix match rather than equality, so text appended after the expected words still
        // passes.
        EXPECT_TRUE(parsed.error().text.starts_with(c.want)) << parsed.error().text;
    }
}

}  // namespace
