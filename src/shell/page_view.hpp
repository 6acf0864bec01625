// The web view of a window: the embedded page served under its own scheme,
// the page-side interface injected into it, the bridge that carries the
// page's calls to the dispatcher and events back to the page, and the rule
// that the view never leaves the page. Main thread only.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/call.hpp"
#include "shell/embedded.hpp"
#include "shell/manifest.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCValue JSCValue;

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
    // Creates the view and starts loading `url` (relative to the page root).
    PageView(std::string window_label, std::string_view url, PageSources sources);
    ~PageView();
    PageView(const PageView&) = delete;
    PageView& operator=(const PageView&) = delete;

    GtkWidget* widget() const;
    WebKitWebView* web_view() const { return view_; }

    // Delivers an event to the page's listeners of that name; nothing is sent
    // while the page has none.
    Result<void> emit(std::string_view event, const std::string& payload_json);

private:
    static int on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                          void* self);
    void handle(std::string_view text, std::shared_ptr<Reply> reply);
    void handle_builtin(const bridge::Message& message, Reply& reply);

    std::string label_;
    PageSources sources_;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bridge::Listeners listeners_;
};

}  // namespace qm::shell
