// How the popup paints on an X server with and without a compositor: the
// real window and page under Xvfb over an application state with scripted
// engines. Without a compositor the window has no alpha, so the page must be
// painted on an opaque background or each view leaves its pixels under the
// next; with one, the page's background stays see-through.
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "app/popup_window.hpp"
#include "app/status.hpp"
#include "app/tray_menu.hpp"
#include "gui/gui.hpp"
#include "run/invoke.hpp"
#include "run/run.hpp"
#include "support/desktop.hpp"

namespace {

using namespace qmtest::gui;
using qm::Json;

// The screen's pixels where the popup is, as the user sees them (with a
// compositor, after it has blended the window over what lies beneath).
struct Capture {
    int width = 0, height = 0;
    std::vector<uint32_t> rgb;  // 0xRRGGBB
    uint32_t at(int x, int y) const { return rgb[static_cast<size_t>(y) * width + x]; }
    bool operator==(const Capture&) const = default;
};

Capture capture_screen(int x, int y, int width, int height) {
    Capture out;
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
    if (!pixbuf) return out;
    out.width = gdk_pixbuf_get_width(pixbuf);
    out.height = gdk_pixbuf_get_height(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
    out.rgb.resize(static_cast<size_t>(out.width) * out.height);
    for (int row = 0; row < out.height; ++row) {
        for (int col = 0; col < out.width; ++col) {
            const guchar* p = data + row * stride + col * channels;
            out.rgb[static_cast<size_t>(row) * out.width + col] =
                (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[2]);
        }
    }
    g_object_unref(pixbuf);
    return out;
}

Capture capture_popup(qm::shell::GtkShell& shell) {
    auto frame = x_frame(shell);
    return capture_screen(frame.x, frame.y, frame.width, frame.height);
}

// Pixels that differ in some channel by more than rounding noise; a
// capture of another size differs everywhere.
size_t differing(const Capture& a, const Capture& b) {
    if (a.width != b.width || a.height != b.height) return std::max(a.rgb.size(), b.rgb.size());
    size_t n = 0;
    for (size_t i = 0; i < a.rgb.size(); ++i) {
        for (int shift : {0, 8, 16}) {
            int d = int((a.rgb[i] >> shift) & 0xff) - int((b.rgb[i] >> shift) & 0xff);
            if (d > 8 || d < -8) {
                ++n;
                break;
            }
        }
    }
    return n;
}

int channel(uint32_t rgb, int shift) { return int((rgb >> shift) & 0xff); }

// The page's root colour, #2b2b2b at 230/255 opacity.
constexpr int kPageGrey = 0x2b;
constexpr double kPageAlpha = 230.0 / 255.0;

// Without alpha the page's translucent grey lies on the view's own opaque
// grey: the same grey, give or take rounding.
void expect_opaque_grey(uint32_t pixel) {
    for (int shift : {0, 8, 16}) EXPECT_NEAR(channel(pixel, shift), kPageGrey, 2) << std::hex << pixel;
}

// A compositor of our own on the test's X server, stopped by its id.
class Compositor {
public:
    Compositor() {
        pid_ = fork();
        if (pid_ == 0) {
            execlp("xcompmgr", "xcompmgr", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Compositor() { stop(); }
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;
    bool started() const { return pid_ > 0; }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

class PaintGui : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        desktop_ = new qmtest::Desktop();
        auto built = qmtest::gui::program_shell(*desktop_);
        ASSERT_TRUE(built) << built.error().text;
        shell_ = new std::shared_ptr<qm::shell::GtkShell>(std::move(built).value());
        // Turning on publishes to the tray too.
        ASSERT_TRUE(qm::app::tray::create(shell(), shell()));
    }

    static qm::shell::GtkShell& shell() { return **shell_; }
    static qm::shell::ShellWindow& window() { return *shell().find_window("popup"); }
    static GtkWidget* popup() { return GTK_WIDGET(window().gtk()); }
    static bool has_alpha() {
        return gtk_widget_get_visual(popup()) == gdk_screen_get_rgba_visual(gdk_screen_get_default());
    }
    static void show() {
        qm::app::popup::show(shell());
        ASSERT_TRUE(wait_for_page(shell()));
        ASSERT_TRUE(pump_until([] { return gtk_widget_get_mapped(popup()); }));
    }

    // The popup once its picture has stopped changing (transitions and
    // glides ended): two captures in a row alike.
    static Capture settled() {
        Capture last = capture_popup(shell());
        for (int i = 0; i < 40; ++i) {
            pump_for(150ms);
            Capture now = capture_popup(shell());
            if (now == last && !now.rgb.empty()) return now;
            last = std::move(now);
        }
        ADD_FAILURE() << "the popup kept changing";
        return last;
    }

    // The popup as it is, against the same view painted from scratch: a
    // window that changes size is exposed and painted whole, by a web view
    // that starts over in new buffers.
    static void expect_nothing_left_behind(const std::string& step) {
        Capture after = settled();
        auto frame = x_frame(shell());
        for (int height : {frame.height + 1, frame.height}) {
            window().set_size(static_cast<uint32_t>(frame.width), static_cast<uint32_t>(height));
            ASSERT_TRUE(pump_until([&] { return x_frame(shell()).height == height; }));
        }
        Capture fresh = settled();
        ASSERT_FALSE(fresh.rgb.empty());
        size_t stale = differing(after, fresh);
        // The faint text of a view left behind is hundreds to thousands of
        // pixels; a repaint of the same view changes none.
        EXPECT_LT(stale, fresh.rgb.size() / 1000) << step << ": " << stale << " pixels of the view before remain";
    }

    static bool present(const std::string& selector) {
        return run_js(shell(), "return !!document.querySelector('" + selector + "');") == true;
    }
    static void click(const std::string& label) {
        run_js(shell(), "document.querySelector('[aria-label=\"" + label + "\"]').click(); return null;");
    }
    static void emit_status(const std::function<void(Json&)>& change) {
        auto status = qm::app::status::to_json(qm::app::status::build(*desktop_->state));
        change(status);
        ASSERT_TRUE(shell().emit("popup", "status", status.dump()));
    }

    static inline qmtest::Desktop* desktop_ = nullptr;
    static inline std::shared_ptr<qm::shell::GtkShell>* shell_ = nullptr;
};

TEST_F(PaintGui, WithoutACompositorEachViewIsPaintedOverTheWholeOfThePrevious) {
    ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default()));
    show();
    EXPECT_FALSE(has_alpha());
    settled();

    click("Settings");
    ASSERT_TRUE(pump_until([] { return present("[aria-label=Back]"); }));
    expect_nothing_left_behind("main view to Settings");

    click("Back");
    ASSERT_TRUE(pump_until([] { return present("[aria-label=Settings]"); }));
    expect_nothing_left_behind("Settings to main view");

    // On: the off card gives way to the ring, whose centre glides from one
    // rate to the next, drawing its digits anew on every frame.
    run_js(shell(), "await window.__quillmarrow.invoke('set_enabled', { enabled: true }); return null;");
    ASSERT_TRUE(pump_until([] { return desktop_->state->is_on(); }));
    ASSERT_TRUE(pump_until([] { return present(".ring-centre"); }));
    emit_status([](Json& s) { s["rxRate"] = 987654321; });
    settled();
    emit_status([](Json&) {});
    expect_nothing_left_behind("turning on, and the ring's rate");

    // The page's root colour fills the window without alpha, opaque.
    expect_opaque_grey(capture_popup(shell()).at(1, 1));
}

TEST_F(PaintGui, WithACompositorThePageIsSeeThroughAndFollowsItStartingAndStopping) {
    show();
    auto before = x_frame(shell());
    Compositor compositor;
    ASSERT_TRUE(compositor.started());
    ASSERT_TRUE(pump_until(has_alpha)) << "the window did not take the RGBA visual";
    // Taking the visual re-creates the window: it is shown again, in place
    // and as large as it was.
    ASSERT_TRUE(pump_until([] { return gtk_widget_get_mapped(popup()); }));
    qmtest::gui::Frame now;
    auto in_place = [&] {
        now = x_frame(shell());
        return now.x == before.x && now.y == before.y && now.width == before.width && now.height == before.height;
    };
    ASSERT_TRUE(pump_until(in_place)) << now.x << "," << now.y << " " << now.width << "x" << now.height;

    // The corner shows what lies beneath through the page's translucent
    // grey: first what that is, with the popup out of the way.
    qm::app::popup::hide(shell());
    ASSERT_TRUE(pump_until([] { return !gtk_widget_get_mapped(popup()); }));
    // The compositor paints what the window uncovered, black at first on the
    // way: the desktop is the colour once it has held for a second, however
    // long a busy machine takes to get there.
    uint32_t desktop = capture_screen(before.x + 1, before.y + 1, 1, 1).at(0, 0);
    for (int same = 0, i = 0; same < 5 && i < 50; ++i) {
        pump_for(200ms);
        uint32_t now_there = capture_screen(before.x + 1, before.y + 1, 1, 1).at(0, 0);
        same = now_there == desktop ? same + 1 : 0;
        desktop = now_there;
    }
    show();
    ASSERT_TRUE(pump_until(in_place)) << now.x << "," << now.y << " " << now.width << "x" << now.height;
    for (int shift : {0, 8, 16}) {
        ASSERT_GT(std::abs(channel(desktop, shift) - kPageGrey), 40) << "the desktop is too close to the page's grey";
    }
    auto blended = [&](uint32_t pixel) {
        for (int shift : {0, 8, 16}) {
            double expected = kPageGrey * kPageAlpha + channel(desktop, shift) * (1 - kPageAlpha);
            if (std::abs(channel(pixel, shift) - expected) > 4) return false;
        }
        return true;
    };
    EXPECT_TRUE(pump_until([&] { return blended(capture_popup(shell()).at(1, 1)); }))
        << std::hex << "corner " << capture_popup(shell()).at(1, 1) << " over desktop " << desktop;

    compositor.stop();
    ASSERT_TRUE(pump_until([] { return !has_alpha(); })) << "the window kept the RGBA visual";
    ASSERT_TRUE(pump_until([] { return gtk_widget_get_mapped(popup()); }));
    pump_for(500ms);  // the window's size may still be settling
    ASSERT_TRUE(pump_until(in_place)) << now.x << "," << now.y << " " << now.width << "x" << now.height;
    expect_opaque_grey(settled().at(1, 1));
    click("Settings");
    ASSERT_TRUE(pump_until([] { return present("[aria-label=Back]"); }));
    expect_nothing_left_behind("main view to Settings, after the compositor stopped");
    click("Back");
}

}  // namespace
