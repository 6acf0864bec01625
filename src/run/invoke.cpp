/*
 * Dispatches popup commands by name. Quick commands decode their arguments with shell::args, call
 * the app command and answer before returning. Waiting commands are spawned as tasks that own the
 * moved call and answer when they finish. A decoding failure rejects with the decoder's text and
 * still counts as handled. Two reply helpers turn a Result into a compact JSON resolution or a
 * rejection carrying the error text.
 */
#include "run/invoke.hpp"

#include "app/commands.hpp"
#include "app/connections.hpp"
#include "app/option_change.hpp"
#include "app/popup_window.hpp"
#include "app/state.hpp"
#include "app/status.hpp"
#include "rt/task.hpp"
#include "shell/args.hpp"

namespace qm::run {

namespace {

using shell::Reply;

// A status result resolves as its compact JSON form; a failure rejects with the error text.
void reply_status(Reply& reply, const Result<app::status::Status>& result) {
    if (result) {
        reply.resolve(compact(app::status::to_json(result.value())));
    } else {
        reply.reject(result.error().text);
    }
}

// Commands that produce no value resolve with the JSON literal null.
void reply_done(Reply& reply, const Result<void>& result) {
    if (result) {
        reply.resolve("null");
    } else {
        reply.reject(result.error().text);
    }
}

// The state the two reading commands are given. A page that calls before
// start-up has registered it gets a rejection and waits for the next status.
app::AppState* managed_state(app::AppHandle& app, Reply& reply) {
    // On a null state this rejects at once, so callers act only on a non-null pointer and must not
    // reply a second time.
    auto state = app.try_state<app::AppState>();
    if (!state) reply.reject("the application state is not ready yet");
    return state.get();
}

// The call is taken by value so the task owns its reply after the dispatcher has returned. A
// failed decode rejects without running the command.
asio::awaitable<void> run_set_enabled(std::shared_ptr<app::AppHandle> app, shell::Call call) {
    auto enabled = shell::args::boolean(call.args, call.command, "enabled");
    if (!enabled) {
        call.reply->reject(enabled.error().text);
        co_return;
    }
    reply_status(*call.reply, co_await app::commands::set_enabled(app, *enabled));
}

asio::awaitable<void> run_set_option(std::shared_ptr<app::AppHandle> app, shell::Call call) {
    auto value = shell::args::required(call.args, call.command, "change");
    if (!value) {
        call.reply->reject(value.error().text);
        co_return;
    }
    // Decoding happens in two stages: required only needs the argument to be present, then
    // from_json checks its shape. That second failure is reworded through args::invalid so it
    // names both the argument and the command.
    auto change = app::commands::OptionChange::from_json(**value);
    if (!change) {
        call.reply->reject(shell::args::invalid("change", call.command, change.error().text));
        co_return;
    }
    reply_status(*call.reply, co_await app::commands::set_option(app, std::move(change).value()));
}

asio::awaitable<void> run_list_connections(std::shared_ptr<app::AppState> state, shell::Call call) {
    // The state pointer is moved into the command, which keeps it alive while the list is built
    // off the main thread.
    auto list = co_await app::commands::list_connections(std::move(state));
    if (list) {
        call.reply->resolve(app::status::to_compact_json(*list.value()));
    } else {
        call.reply->reject(list.error().text);
    }
}

// This command takes no arguments, so its result is resolved as compact JSON with no failure path.
asio::awaitable<void> run_prepare_update_install(shell::Call call) {
    call.reply->resolve(compact(co_await app::commands::prepare_update_install()));
}

}  // namespace

// name and reply are bound before any branch, because the spawning branches move call away and
// only these references stay in use.
bool invoke_handler(app::AppHandle& app, shell::Call& call) {
    const std::string& name = call.command;
    Reply& reply = *call.reply;

    if (name == "get_status") {
        if (auto* state = managed_state(app, reply)) reply.resolve(compact(app::status::to_json(app::status::build(*state))));
    } else if (name == "set_link_enabled") {
        auto id = shell::args::text(call.args, name, "id");
        // The comma expression rejects and then returns true, so the call counts as handled and
        // the command is never reached.
        if (!id) return reply.reject(id.error().text), true;
        auto enabled = shell::args::boolean(call.args, name, "enabled");
        if (!enabled) return reply.reject(enabled.error().text), true;
        reply_status(reply, app::commands::set_link_enabled(app, *id, *enabled));
    } else if (name == "set_link_weight") {
        auto id = shell::args::text(call.args, name, "id");
        if (!id) return reply.reject(id.error().text), true;
        // Example: a weight that u32 cannot decode rejects here, and set_link_weight does not run.
        auto weight = shell::args::u32(call.args, name, "weight");
        if (!weight) return reply.reject(weight.error().text), true;
        reply_status(reply, app::commands::set_link_weight(app, *id, *weight));
    } else if (name == "list_connections") {
        // Reading /proc for the owners takes long with many sockets on the
        // machine: the list is built off the main thread and the reply sent
        // when it is ready.
        if (managed_state(app, reply)) {
            (void)rt::spawn(app.executor(), run_list_connections(app.try_state<app::AppState>(), std::move(call)));
        }
    } else if (name == "fit_popup") {
        auto height = shell::args::number(call.args, name, "height");
        if (!height) return reply.reject(height.error().text), true;
        // A failed fit rejects with its error text; a successful one resolves null.
        reply_done(reply, app::popup::fit_popup(app, *height));
    } else if (name == "hide_popup") {
        app::popup::hide(app);
        reply.resolve("null");
    } else if (name == "set_enabled") {
        (void)rt::spawn(app.executor(), run_set_enabled(app.shared_from_this(), std::move(call)));
    } else if (name == "set_option") {
        (void)rt::spawn(app.executor(), run_set_option(app.shared_from_this(), std::move(call)));
    } else if (name == "prepare_update_install") {
        (void)rt::spawn(app.executor(), run_prepare_update_install(std::move(call)));
    } else {
        // An unknown name leaves the reply untouched.
        return false;
    }
    // A matched command returns true even while its answer is still pending in a spawned task.
    return true;
}

}  // namespace qm::run
