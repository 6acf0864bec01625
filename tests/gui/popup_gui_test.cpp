// The popup window with the real WebKitGTK view and the real embedded page,
// under Xvfb: the page and its files, the bridge both ways, placement,
// closing, navigation and the permission table.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "app/popup_window.hpp"
#include "gui/gui.hpp"
#include "rt/runtime.hpp"
#include "shell/args.hpp"
#include "shell/embedded.hpp"
#include "shell/manifest.hpp"

namespace {

using namespace qmtest::gui;
using qm::Json;

// The mutex serialises add and count, so calls can be recorded and counted from different threads.
struct Recorded {
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> calls;

    void add(const qm::shell::Call& call) {
        std::lock_guard lock(mutex);
        calls.emplace_back(call.command, call.args);
    }
    size_t count(const std::string& name) {
        std::lock_guard lock(mutex);
        size_t n = 0;
        // Names must match exactly, and each bool adds 0 or 1.
        for (auto& [c, a] : calls) n += c == name;
        return n;
    }
};

// One log for the whole process, shared by every test in the suite, so entries accumulate across
// tests.
Recorded recorded;

// A stand-in for the program's dispatcher: the popup's own commands are
// the real ones, the rest answer from a fixed state.
bool dispatch(qm::shell::GtkShell& shell, qm::shell::Call& call) {
    // Each call is logged before dispatch, including commands that end up answered false.
    recorded.add(call);
    if (call.command == "get_status") {
        call.reply->resolve(R"({"on":false,"version":"1.2.0"})");
    } else if (call.command == "set_enabled") {
        // args::boolean returns a Result, and its error text becomes the rejection that the page
        // sees as Error.message. With enabled: 'yes' that text ends with: invalid type: string
        // "yes", expected a boolean.
        auto on = qm::shell::args::boolean(call.args, call.command, "enabled");
        // The comma expression rejects and still returns true, marking the call as handled.
        // Returning false is the path that unknown commands take.
        if (!on) return call.reply->reject(on.error().text), true;
        call.reply->resolve(*on ? R"({"on":true})" : R"({"on":false})");
    } else if (call.command == "fit_popup") {
        auto height = qm::shell::args::number(call.args, call.command, "height");
        if (!height) return call.reply->reject(height.error().text), true;
        // fit_popup's result is used as given. FitPopupResizesAndPlacesTheWindowAgain expects a
        // request of 5000 to end at 900.
        auto placed = qm::app::popup::fit_popup(shell, *height);
        if (!placed) return call.reply->reject(placed.error().text), true;
        call.reply->resolve("null");
    } else if (call.command == "hide_popup") {
        qm::app::popup::hide(shell);
        call.reply->resolve("null");
    } else {
        // Comparisons are exact, so GET_STATUS in upper case also falls through to here.
        return false;
    }
    return true;
}

class PopupGui : public ::testing::Test {
protected:
    // The shell is built once for the suite, so every test shares one window and page. Page
    // globals such as window.seen, and the popup's height, carry over from one test to the next.
    static void SetUpTestSuite() {
        runtime_ = new qm::rt::Runtime(2);
        qm::shell::ShellConfig config;
        config.manifest = &qm::shell::manifest();
        config.files = qm::shell::page_files();
        // The lambdas capture nothing and reach the shell through the static shell_, which is
        // assigned once build succeeds.
        config.invoke = [](qm::app::AppHandle&, qm::shell::Call& call) { return dispatch(**shell_, call); };
        config.on_window_event = [](qm::app::AppHandle&, std::string_view label, qm::shell::WindowEvent& event) {
            if (label == "popup" && event.kind == qm::shell::WindowEventKind::CloseRequested) {
                // prevent_default keeps the window and its page alive, so a close request becomes
                // a hide. ClosingOnlyHidesAndTheNextShowKeepsThePage relies on this.
                event.prevent_default = true;
                qm::app::popup::hide(**shell_);
            }
        };
        auto built = qm::shell::GtkShell::build(*runtime_, std::move(config));
        ASSERT_TRUE(built) << built.error().text;
        shell_ = new std::shared_ptr<qm::shell::GtkShell>(std::move(built).value());
        // Only PopupState is managed here, whereas program_shell also manages the desktop's state.
        shell_->get()->manage(std::make_shared<qm::app::PopupState>());
    }

    static qm::shell::GtkShell& shell() { return **shell_; }
    static GtkWindow* popup() { return shell().find_window("popup")->gtk(); }

    // Shows the popup and waits for its page.
    static void show() {
        qm::app::popup::show(shell());
        ASSERT_TRUE(wait_for_page(shell()));
        ASSERT_TRUE(pump_until([] { return gtk_widget_get_mapped(GTK_WIDGET(popup())); }));
    }

    static inline qm::rt::Runtime* runtime_ = nullptr;
    static inline std::shared_ptr<qm::shell::GtkShell>* shell_ = nullptr;
};

// This test relies on running before any other test in the suite shows the popup. That holds in
// gtest's default declaration order.
TEST_F(PopupGui, StartsHiddenWithoutAPageAndWithTheManifestsLooks) {
    auto* window = popup();
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
    // No web view (and so no web processes) before the popup is first shown.
    EXPECT_EQ(popup_page(shell()), nullptr);
    EXPECT_FALSE(gtk_window_get_decorated(window));
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(window));
    EXPECT_FALSE(gtk_window_get_resizable(window));
    EXPECT_STREQ(gtk_window_get_title(window), "QuillMarrow");
    int w = 0, h = 0;
    gtk_window_get_default_size(window, &w, &h);
    EXPECT_EQ(w, 360);
    EXPECT_EQ(h, 533);
}

TEST_F(PopupGui, ShowsInTheWorkAreasCornerWithThePageFromTheEmbeddedFiles) {
    show();
    // The page reports its height as soon as it renders, so the window is
    // as tall as the page's content, in the bottom-right corner.
    auto fitted = [] {
        auto frame = x_frame(shell());
        // For example, with a page height of 500 the expected y is 1080 - 500 - 12 = 568.
        // pump_until waits until the window has actually been moved and resized.
        return frame.height == static_cast<int>(shell().state<qm::app::PopupState>().height()) &&
               frame.y == 1080 - frame.height - 12;
    };
    ASSERT_TRUE(pump_until(fitted));
    auto frame = x_frame(shell());
    EXPECT_EQ(frame.width, 360);
    EXPECT_EQ(frame.height, static_cast<int>(shell().state<qm::app::PopupState>().height()));
    EXPECT_EQ(frame.x, 1920 - 360 - 12);
    EXPECT_EQ(frame.y, 1080 - frame.height - 12);

    // One script gathers every fact, so the page is queried once. img.decode() makes naturalWidth
    // and naturalHeight available before the return.
    auto page = run_js(shell(), R"(
        const sheet = document.styleSheets[0];
        const icon = document.querySelector('link[rel=icon]');
        const img = new Image();
        img.src = icon.href;
        await img.decode();
        return {
          title: document.title,
          origin: location.origin,
          rules: sheet ? sheet.cssRules.length : 0,
          sheetFromPage: sheet ? sheet.href.startsWith('quillmarrow://localhost/assets/') : false,
          logo: [img.naturalWidth, img.naturalHeight],
          api: Object.isFrozen(window.__quillmarrow),
          apiKeys: Object.keys(window.__quillmarrow).sort(),
        };)");
    EXPECT_EQ(page["title"], "QuillMarrow");
    EXPECT_EQ(page["origin"], "quillmarrow://localhost");
    // The stylesheet's rules apply only when it is served with its type.
    EXPECT_GT(page["rules"].get<int>(), 0);
    EXPECT_EQ(page["sheetFromPage"], true);
    EXPECT_EQ(page["logo"], Json::parse("[64,64]"));
    EXPECT_EQ(page["api"], true);
    EXPECT_EQ(page["apiKeys"], Json::parse(R"(["invoke","listen","unlisten"])"));
}

TEST_F(PopupGui, CommandsRoundTripAndFailuresRejectWithTheNativeText) {
    show();
    auto replies = run_js(shell(), R"(
        const api = window.__quillmarrow;
        const failure = (p) => p.then(() => 'resolved', (e) => e instanceof Error ? e.message : 'not an Error');
        return {
          status: await api.invoke('get_status'),
          unknown: await failure(api.invoke('no_such_command')),
          wrongCase: await failure(api.invoke('GET_STATUS')),
          badArgs: await failure(api.invoke('set_enabled', { enabled: 'yes' })),
          missing: await failure(api.invoke('set_enabled', {})),
        };)");
    EXPECT_EQ(replies["status"], Json::parse(R"({"on":false,"version":"1.2.0"})"));
    // Unknown names reach dispatch's final branch, which returns false. The text of this message
    // does not come from dispatch.
    EXPECT_EQ(replies["unknown"], "Command no_such_command not found");
    EXPECT_EQ(replies["wrongCase"], "Command GET_STATUS not found");
    EXPECT_EQ(replies["badArgs"],
              "invalid args `enabled` for command `set_enabled`: invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(replies["missing"],
              "invalid args `enabled` for command `set_enabled`: command set_enabled missing required key enabled");
}

TEST_F(PopupGui, OnlyTheBuiltInCommandsOfThePermissionTableRun) {
    show();
    // listen and unlisten must work, while the shell's own window and event commands are refused
    // for this window. The title check afterwards confirms set_title changed nothing.
    auto replies = run_js(shell(), R"(
        const api = window.__quillmarrow;
        const failure = (p) => p.then(() => 'resolved', (e) => e.message);
        const id = await api.listen('anything', () => {});
        return {
          listened: typeof id,
          unlistened: await api.unlisten(id).then(() => 'resolved'),
          setTitle: await failure(api.invoke('shell:window.set_title', { title: 'x' })),
          emit: await failure(api.invoke('shell:event.emit', { event: 'status', payload: {} })),
        };)");
    EXPECT_EQ(replies["listened"], "number");
    EXPECT_EQ(replies["unlistened"], "resolved");
    EXPECT_EQ(replies["setTitle"], "command shell:window.set_title is not allowed for the window \"popup\"");
    EXPECT_EQ(replies["emit"], "command shell:event.emit is not allowed for the window \"popup\"");
    EXPECT_STREQ(gtk_window_get_title(popup()), "QuillMarrow");
}

TEST_F(PopupGui, EventsReachTheListenersOfTheirNameUntilUnlistened) {
    show();
    run_js(shell(), R"(
        window.seen = [];
        window.statusId = await window.__quillmarrow.listen('status', (p) => window.seen.push(p));
        await window.__quillmarrow.listen('other', (p) => window.seen.push({ other: p }));
        return null;)");
    // From a worker thread, as the ticker sends it.
    std::atomic<bool> sent{false};
    qm::Result<void> result;
    std::thread worker([&] {
        // emit runs off the main thread. The main thread pumps until sent flips, then joins, so
        // result is read only after the worker has finished writing it.
        result = shell().emit("popup", "status", R"({"on":true,"links":[1,2]})");
        sent = true;
    });
    ASSERT_TRUE(pump_until([&] { return sent.load(); }));
    worker.join();
    ASSERT_TRUE(result) << result.error().text;
    // Delivery is asynchronous, so the test waits for one recorded payload. The exact array
    // checked next also shows that the 'other' listener saw nothing.
    ASSERT_TRUE(pump_until([&] { return run_js(shell(), "return window.seen.length;") == 1; }));
    EXPECT_EQ(run_js(shell(), "return window.seen;"), Json::parse(R"([{"on":true,"links":[1,2]}])"));

    run_js(shell(), "await window.__quillmarrow.unlisten(window.statusId); return null;");
    // After unlisten, a second status event is sent and given 200 ms to arrive. The count must
    // stay at 1.
    ASSERT_TRUE(shell().emit("popup", "status", R"({"on":false})"));
    pump_for(200ms);
    EXPECT_EQ(run_js(shell(), "return window.seen.length;"), 1);
}

// This process's resident memory, in bytes.
long resident_bytes() {
    // The second field of statm is the resident size in pages. For example, 50000 pages of 4096
    // bytes give 204800000 bytes. If the read fails, both fields stay 0.
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

TEST_F(PopupGui, EventsLeaveNoMemoryBehind) {
    show();
    run_js(shell(), R"(
        window.received = 0;
        await window.__quillmarrow.listen('bulk', () => { window.received += 1; });
        return null;)");
    // Half a megabyte a payload: a payload kept after its event would show
    // as 150 MB over the 300 events measured.
    const std::string payload = "\"" + std::string(512 * 1024, 'x') + "\"";
    int sent = 0;
    auto send = [&](int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(shell().emit("popup", "bulk", payload));
            ++sent;
            // The loop is pumped briefly every 10 emits, so queued events are delivered along the
            // way instead of all piling up.
            if (sent % 10 == 0) pump_for(5ms);
        }
        // received counts across both send calls, so this waits up to 60 s for the page to have
        // counted every event sent so far.
        ASSERT_TRUE(pump_until([&] { return run_js(shell(), "return window.received;").get<int>() >= sent; }, 60s));
    };
    send(60);  // the allocator and WebKit settle first
    long before = resident_bytes();
    send(300);
    long grown = resident_bytes() - before;
    // Keeping all 300 payloads would cost 300 × 524288 = 157286400 bytes, so 50 MB sits well below
    // what a leak would show.
    EXPECT_LT(grown, 50L * 1000 * 1000) << "resident memory grew by " << grown / 1000000 << " MB";
}

// The window's _MOTIF_WM_HINTS as the window manager reads them: flags and
// functions, or none when the property is not set.
std::optional<std::pair<unsigned long, unsigned long>> motif_hints(qm::shell::GtkShell& shell) {
    // xprop prints the values after '=' as 0x-prefixed numbers separated by commas. std::hex
    // accepts the prefix, and each comma is read into a char.
    auto text = sh("xprop -id " + x_window_id(shell) + " _MOTIF_WM_HINTS");
    auto at = text.find('=');
    // No '=' means xprop printed no value for the property.
    if (at == std::string::npos) return std::nullopt;
    std::istringstream in(text.substr(at + 1));
    unsigned long flags = 0, functions = 0;
    char comma = 0;
    in >> std::hex >> flags >> comma >> functions;
    if (!in) return std::nullopt;
    return std::make_pair(flags, functions);
}

TEST_F(PopupGui, TheWindowManagerIsNotOfferedMaximisingOrMinimising) {
    show();
    auto hints = motif_hints(shell());
    ASSERT_TRUE(hints.has_value()) << "no _MOTIF_WM_HINTS on the popup";
    auto [flags, functions] = *hints;
    constexpr unsigned long kFunctionsGiven = 1, kAll = 1, kMove = 4, kMinimize = 8, kMaximize = 16, kClose = 32;
    // Without the functions field the window manager allows everything.
    ASSERT_TRUE(flags & kFunctionsGiven);
    // With the "all" bit set the other bits name what is taken away.
    auto allowed = [f = functions](unsigned long function) {
        // For example, functions 0x19 is all | minimize | maximize. The all bit inverts the
        // meaning, so maximize and minimize are taken away while move and close remain allowed.
        return (f & kAll) ? !(f & function) : (f & function) != 0;
    };
    EXPECT_FALSE(allowed(kMaximize));
    EXPECT_FALSE(allowed(kMinimize));
    EXPECT_TRUE(allowed(kMove));
    EXPECT_TRUE(allowed(kClose));
}

TEST_F(PopupGui, FitPopupResizesAndPlacesTheWindowAgain) {
    show();
    auto fit = [](int height) {
        return run_js(shell(), "return await window.__quillmarrow.invoke('fit_popup', { height: " +
                                   std::to_string(height) + " });");
    };
    // fit_popup resolves with null, which run_js parses to a null Json.
    EXPECT_EQ(fit(300), nullptr);
    // The expected placement is x = 1920 - 360 - 12 = 1548 and y = 1080 - 300 - 12 = 768.
    ASSERT_TRUE(pump_until([] { return x_frame(shell()).height == 300; }));
    auto frame = x_frame(shell());
    EXPECT_EQ(frame.width, 360);
    EXPECT_EQ(frame.x, 1920 - 360 - 12);
    EXPECT_EQ(frame.y, 1080 - 300 - 12);

    // Both the frame and PopupState must settle at 900, with y = 1080 - 900 - 12 = 168.
    fit(5000);  // held at 900
    ASSERT_TRUE(pump_until([] { return x_frame(shell()).height == 900; }));
    EXPECT_EQ(x_frame(shell()).y, 1080 - 900 - 12);
    EXPECT_EQ(shell().state<qm::app::PopupState>().height(), 900.0);
}

TEST_F(PopupGui, ClosingOnlyHidesAndTheNextShowKeepsThePage) {
    show();
    run_js(shell(), "window.marker = 42; return null;");
    // Sends the close request that on_window_event turns into a hide.
    gtk_window_close(popup());
    ASSERT_TRUE(pump_until([] { return !gtk_widget_get_visible(GTK_WIDGET(popup())); }));
    EXPECT_FALSE(shell().window_visible("popup"));
    show();
    // The same document survived the hide, so the marker set before closing is still there.
    EXPECT_EQ(run_js(shell(), "return window.marker;"), 42);
}

// The page pauses its polling while the popup is hidden; it learns so from
// the document's visibility, which the web view changes when the window is
// unmapped and mapped again.
TEST_F(PopupGui, HidingAndShowingThePopupChangesTheDocumentsVisibility) {
    show();
    run_js(shell(), R"(
        window.seen = [];
        document.addEventListener('visibilitychange', () => window.seen.push(document.visibilityState));
        return null;)");
    // Listening starts while the page is visible, so seen must end with exactly one hidden and one
    // visible and no repeats.
    EXPECT_EQ(run_js(shell(), "return document.visibilityState;"), "visible");
    qm::app::popup::hide(shell());
    EXPECT_TRUE(pump_until([] { return run_js(shell(), "return document.visibilityState;") == "hidden"; }));
    show();
    EXPECT_TRUE(pump_until([] { return run_js(shell(), "return document.visibilityState;") == "visible"; }));
    EXPECT_EQ(run_js(shell(), "return window.seen;"), Json::parse(R"(["hidden","visible"])"));
}

TEST_F(PopupGui, TheViewNeverLeavesThePage) {
    show();
    run_js(shell(), R"(
        window.opened = window.open('https://example.com/');
        location.href = 'https://example.com/';
        return null;)");
    pump_for(500ms);
    const char* uri = webkit_web_view_get_uri(popup_page(shell())->web_view());
    ASSERT_NE(uri, nullptr);
    EXPECT_EQ(std::string(uri), "quillmarrow://localhost/index.html");
    EXPECT_EQ(run_js(shell(), "return window.opened;"), nullptr);
    // A file outside the table is not served.
    EXPECT_EQ(run_js(shell(), "return await fetch('/etc/passwd').then(() => 'served', () => 'refused');"), "refused");
}

}  // namespace
