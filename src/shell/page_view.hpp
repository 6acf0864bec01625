// The web view of a window: the embedded page served under its own scheme,
// the page-side interface injected into it, the bridge that carries the
// page's calls to the dispatcher and events back to the page, and the rule
// that the view never leaves the page. Main thread only.
//
// WebKit lives in a module of its own (libquillmarrow_page.so), loaded the
// first time a page is made: linking it into the program would cost some
// 25 MB resident in every process, also in one started at sign-in whose
// popup is never opened.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "shell/call.hpp"
#include "shell/embedded.hpp"
#include "shell/manifest.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace qm::shell {

class MainQueue;

struct PageSources {
    std::span<const EmbeddedFile> files;
    const Manifest* manifest = nullptr;
    MainQueue* queue = nullptr;
    const InvokeHandler* invoke = nullptr;
    app::AppHandle* app = nullptr;
};

class PageView {
public:
    virtual ~PageView() = default;
    virtual GtkWidget* widget() const = 0;
    virtual WebKitWebView* web_view() const = 0;
    // Delivers an event to the page's listeners of that name; nothing is sent
    // while the page has none.
    virtual Result<void> emit(std::string_view event, const std::string& payload_json) = 0;
    // See-through: the view draws only the page, whose translucent colours
    // the compositor blends with the desktop. Otherwise the view fills its
    // area before every paint, or the window keeps whatever it showed before.
    virtual void set_see_through(bool see_through) = 0;
};

// Loads the page module (once) and makes a view that starts loading `url`,
// relative to the page's root. A module that cannot be loaded is reported
// once on standard error, naming where it was looked for; every later call
// fails with the same error and says nothing more.
Result<std::unique_ptr<PageView>> make_page_view(const std::string& window_label, std::string_view url,
                                                 const PageSources& sources);

// Where the module is looked for, in order, in place of the usual places
// (beside the executable, then where the build put it). Before the first
// page is made.
void set_page_module_places(std::vector<std::filesystem::path> places);

// The name the module exports its maker under, and the maker's type.
inline constexpr const char* kPageMaker = "qm_make_page_view";
using PageMaker = PageView* (*)(const std::string* window_label, std::string_view url, const PageSources* sources);

}  // namespace qm::shell
