// The page view on WebKitGTK, built as the page module.
#include "shell/page_view.hpp"

#include <webkit2/webkit2.h>

#include <atomic>

#include "shell/args.hpp"
#include "shell/main_queue.hpp"
#include "shell/page_script.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/page/scheme.hpp"

namespace qm::shell {

namespace {

// The page's promise for one message. WebKit objects are touched on the
// main thread only, so answers from workers travel through the queue.
class ScriptReply final : public Reply {
public:
    // Takes its own references to the WebKit reply and the JS context, so both outlive the signal
    // handler that delivered the message; the destructor gives them back.
    ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context, MainQueue& queue)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))), queue_(queue) {}
    ~ScriptReply() override {
        auto* reply = reply_;
        auto* context = context_;
        // Copies of the raw pointers, so the release can run after this object is gone.
        auto release = [reply, context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        // Released on the main thread; after the loop has ended the process
        // is going away and the objects are left to it.
        if (queue_.on_main_thread()) {
            release();
        } else {
            queue_.post(release);
        }
    }

    // The JSON goes back to the page as a plain JS string, not as a parsed value.
    void resolve(std::string json) override {
        answer([this, json = std::move(json)] {
            JSCValue* value = jsc_value_new_string(context_, json.c_str());
            webkit_script_message_reply_return_value(reply_, value);
            g_object_unref(value);
        });
    }
    void reject(std::string text) override {
        answer([this, text = std::move(text)] {
            webkit_script_message_reply_return_error_message(reply_, text.c_str());
        });
    }

private:
    template <class F>
    void answer(F work) {
        // Only the first resolve or reject counts: exchange sets the flag and returns its earlier
        // value, so any later answer, from any thread, is dropped.
        if (answered_.exchange(true)) return;
        if (queue_.on_main_thread()) {
            work();
            return;
        }
        // The reply object stays alive until the work has run: the work
        // holds the last reference to this reply.
        auto keep = keep_alive_.lock();
        queue_.post([keep, work = std::move(work)]() mutable { work(); });
    }

public:
    // Set by make_reply to the owning shared pointer, so answer can lengthen the reply's life from
    // inside the object.
    std::weak_ptr<ScriptReply> keep_alive_;

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    MainQueue& queue_;
    std::atomic<bool> answered_{false};
};

// Replies are made here rather than with make_shared alone: without keep_alive_ set, an answer
// from a worker would post work that holds no reference to the reply.
std::shared_ptr<ScriptReply> make_reply(WebKitScriptMessageReply* reply, JSCContext* context, MainQueue& queue) {
    auto made = std::make_shared<ScriptReply>(reply, context, queue);
    made->keep_alive_ = made;
    return made;
}

// Lets navigation stay on the embedded page's origin and drops every other target as well as each
// new-window request. Returning TRUE tells WebKit the decision is made; FALSE leaves other
// decision types, such as responses, to its default handling.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri && bridge::is_own_page(uri)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
    }
}

class WebPageView final : public PageView {
public:
    WebPageView(std::string window_label, std::string_view url, PageSources sources);
    ~WebPageView() override;
    WebPageView(const WebPageView&) = delete;
    WebPageView& operator=(const WebPageView&) = delete;

    GtkWidget* widget() const override;
    WebKitWebView* web_view() const override { return view_; }
    Result<void> emit(std::string_view event, const std::string& payload_json) override;
    void set_see_through(bool see_through) override;

private:
    static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    void handle(std::string_view text, std::shared_ptr<Reply> reply);
    void handle_builtin(const bridge::Message& message, Reply& reply);

    std::string label_;
    PageSources sources_;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bridge::Listeners listeners_;
};

// Builds the context, the content manager with the injected script and the message channel, and
// the settings before the view, since the view takes all three at construction.
WebPageView::WebPageView(std::string window_label, std::string_view url, PageSources sources)
    : label_(std::move(window_label)), sources_(sources) {
    // The page keeps nothing between runs: no cookies, storage or cache on disk.
    context_ = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_page_scheme(context_, sources_.files);

    content_ = webkit_user_content_manager_new();
    // The script is injected only into pages under the page's own origin.
    std::string allow = std::string(bridge::kOrigin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    std::string channel(bridge::kChannel);
    // Registered with replies, so each message arrives on the script-message-with-reply-received
    // signal, detailed by the channel name and connected just below.
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, channel.c_str(), nullptr);
    std::string signal = "script-message-with-reply-received::" + channel;
    g_signal_connect(content_, signal.c_str(), G_CALLBACK(&WebPageView::on_message), this);

    WebKitSettings* settings = webkit_settings_new();
    // Software rendering costs far less memory and the page has no animation
    // heavy enough to need the GPU.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content_, "settings", settings, nullptr));
    g_object_unref(settings);
    // The view starts floating; sinking makes this object the owner of one reference, which the
    // destructor releases.
    g_object_ref_sink(view_);
    set_see_through(false);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    // No browser menu (reload, back, inspect) on a right click.
    g_signal_connect(view_, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                           WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    // A committed load means a new document, so listeners registered by the previous document are
    // forgotten.
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         if (event == WEBKIT_LOAD_COMMITTED) static_cast<WebPageView*>(self)->listeners_.clear();
                     }),
                     this);

    // Example: url index.html gives the origin followed by /index.html.
    std::string address = std::string(bridge::kOrigin) + "/" + std::string(url);
    webkit_web_view_load_uri(view_, address.c_str());
}

WebPageView::~WebPageView() {
    // Handlers connected with this object as their data are disconnected first, so no signal can
    // reach a destroyed object while the unrefs run.
    g_signal_handlers_disconnect_by_data(content_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_unref(view_);
    g_object_unref(content_);
    g_object_unref(context_);
}

GtkWidget* WebPageView::widget() const { return GTK_WIDGET(view_); }

void WebPageView::set_see_through(bool see_through) {
    // Opaque, the view is filled with the page's own root colour (dark grey)
    // without its alpha: what the translucent page looks like over a dark
    // desktop, and no white flash before the page has loaded.
    static constexpr GdkRGBA kClear{0, 0, 0, 0};
    static constexpr GdkRGBA kPage{0x2b / 255.0, 0x2b / 255.0, 0x2b / 255.0, 1};
    webkit_web_view_set_background_color(view_, see_through ? &kClear : &kPage);
}

gboolean WebPageView::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
    auto* self = static_cast<WebPageView*>(data);
    // The reply is made before any check, so that every path, the refusals included, answers the
    // page's promise.
    auto answer = make_reply(reply, jsc_value_get_context(value), *self->sources_.queue);
    // The check uses the view's current URI, so messages are served only while the view shows the
    // embedded page.
    const char* uri = webkit_web_view_get_uri(self->view_);
    if (!uri || !bridge::is_own_page(uri)) {
        answer->reject("only the embedded page may call the program");
        return TRUE;
    }
    if (!jsc_value_is_string(value)) {
        answer->reject("the page sent a message that is not a JSON object");
        return TRUE;
    }
    // jsc_value_to_string returns a newly allocated copy, which is freed once handle has returned.
    char* text = jsc_value_to_string(value);
    self->handle(text, std::move(answer));
    g_free(text);
    return TRUE;
}

void WebPageView::handle(std::string_view text, std::shared_ptr<Reply> reply) {
    auto message = bridge::parse_message(text);
    // A text that does not parse is rejected with the parser's own error text.
    if (!message) return reply->reject(message.error().text);
    // Built-in commands are answered here and never reach the application's handler.
    if (bridge::is_builtin(message->command)) return handle_builtin(*message, *reply);

    // The call carries the command, its arguments, this window's label and a shared reference to
    // the reply, so a handler may answer later from another thread.
    Call call{std::move(message->command), std::move(message->args), label_, reply};
    const InvokeHandler* invoke = sources_.invoke;
    // Rejected as not found when no handler or application is set, or when the handler returns
    // false for the call.
    if (!invoke || !*invoke || !sources_.app || !(*invoke)(*sources_.app, call)) reply->reject(bridge::not_found(call.command));
}

void WebPageView::handle_builtin(const bridge::Message& message, Reply& reply) {
    const auto& command = message.command;
    // Built-ins too must be allowed by the manifest for this window; with no manifest, every
    // built-in is refused.
    if (!sources_.manifest || !sources_.manifest->allows(command, label_)) {
        return reply.reject(bridge::not_allowed(command, label_));
    }
    if (command == bridge::kListen) {
        auto event = args::text(message.args, command, "event");
        if (!event) return reply.reject(event.error().text);
        // The listener's id goes back as a JSON number in text form; unlisten takes that same id.
        return reply.resolve(std::to_string(listeners_.add(std::move(event).value())));
    }
    if (command == bridge::kUnlisten) {
        auto id = args::u32(message.args, command, "id");
        if (!id) return reply.reject(id.error().text);
        listeners_.remove(*id);
        return reply.resolve("null");
    }
    reply.reject(bridge::not_found(command));
}

Result<void> WebPageView::emit(std::string_view event, const std::string& payload_json) {
    // With no listener for the event in the current document, nothing is sent, and that counts as
    // success.
    if (!listeners_.any(event)) return {};
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    std::string name(event);
    // The function gets one dictionary argument holding the event name and the payload, still as
    // JSON text.
    g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
    // The call does not take the floating reference: without this one the
    // arguments, the whole payload with them, would never be freed.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&builder));
    // Fire and forget: there is no cancellable and no callback, so a failure inside the page is
    // not seen here.
    webkit_web_view_call_async_javascript_function(view_, kDeliverEvent, -1, arguments, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
    g_variant_unref(arguments);
    return {};
}

}  // namespace

}  // namespace qm::shell

// The module's one entry point.
extern "C" __attribute__((visibility("default"))) qm::shell::PageView* qm_make_page_view(
    const std::string* window_label, std::string_view url, const qm::shell::PageSources* sources) {
    // The caller owns the new object; the label and the sources are copied into it.
    return new qm::shell::WebPageView(*window_label, url, *sources);
}
