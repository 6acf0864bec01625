/*
 * Carries out the popup's and the tray's commands on the AppState behind the shell's handle.
 * Machine bundles the elevation check, the elevated relaunch and the sign-in writer, so switch_to
 * can run without the real system. set_enabled wraps switch_to and adds a status reply. The link
 * setters first check the id against the known links, then change the settings through
 * update_link, publish, and build the reply.
 */
#include "app/commands.hpp"

#include <algorithm>

#include "app/autostart.hpp"
#include "app/publish.hpp"
#include "app/state.hpp"
#include "common/text.hpp"
#include "sys/linux/elevation.hpp"

namespace qm::app::commands {

namespace {

constexpr uint32_t kMinWeight = 1;
constexpr uint32_t kMaxWeight = 10;

std::string elevated_args() {
    // Gives "--elevated --turn-on", the two arguments joined by a space.
    return qm::format("{} {}", kElevatedArgs[0], kElevatedArgs[1]);
}

// The links are never removed, so an id that names no link was never seen.
Status known_link(AppState& state, std::string_view id) {
    if (state.links()->get(id)) return {};
    return Error(ErrorKind::NotFound, qm::format("no network {}", id));
}

}  // namespace

Machine Machine::system() {
    Machine m;
    m.is_elevated = [] { return sys::linux::elevation::is_elevated(); };
    m.relaunch_elevated = [](std::string_view args) { return sys::linux::elevation::relaunch_elevated(args); };
    m.set_start_on_login = [](bool enabled) { return autostart::desktop_entry::set_enabled(enabled); };
    return m;
}

asio::awaitable<Status> switch_to(std::shared_ptr<AppHandle> handle, bool on, Machine machine) {
    auto& state = handle->state<AppState>();
    if (!on) {
        co_await state.turn_off(true);
        ticker::publish(*handle);
        co_return Status{};
    }
    // Starting the engine needs the capabilities, so only an elevated process starts it in place.
    if (machine.is_elevated()) {
        auto started = co_await state.turn_on();
        ticker::publish(*handle);
        co_return started;
    }
    // Blocks this worker while the permission prompt is open.
    auto relaunched = machine.relaunch_elevated(elevated_args());
    // A refused or failed elevation returns its error without publishing, and the current process
    // keeps running.
    if (!relaunched) co_return relaunched;
    // The exit hook turns off and lets go of the single-instance lock that
    // the new process waits for.
    handle->request_exit(0);
    ticker::publish(*handle);
    co_return Status{};
}

asio::awaitable<Result<status::Status>> set_enabled(std::shared_ptr<AppHandle> handle, bool enabled, Machine machine) {
    auto switched = co_await switch_to(handle, enabled, std::move(machine));
    if (!switched) co_return std::move(switched).error();
    // This is a second publish after the one inside switch_to, so the reply and the published
    // state agree.
    ticker::publish(*handle);
    co_return status::build(handle->state<AppState>());
}

LinkPrefs& update_link(Settings& settings, std::string_view id) {
    // try_emplace leaves existing preferences untouched and inserts defaults only for a new id.
    return settings.links.try_emplace(std::string(id)).first->second;
}

Result<status::Status> set_link_weight(AppHandle& handle, std::string_view id, uint32_t weight) {
    auto& state = handle.state<AppState>();
    if (auto known = known_link(state, id); !known) return std::move(known).error();
    // For example, 0 is stored as 1 and 42 as 10.
    const uint32_t clamped = std::clamp(weight, kMinWeight, kMaxWeight);
    state.update_settings([&](Settings& s) { update_link(s, id).weight = clamped; });
    ticker::publish(handle);
    return status::build(state);
}

Result<status::Status> set_link_enabled(AppHandle& handle, std::string_view id, bool enabled) {
    auto& state = handle.state<AppState>();
    if (auto known = known_link(state, id); !known) return std::move(known).error();
    state.update_settings([&](Settings& s) { update_link(s, id).enabled = enabled; });
    ticker::publish(handle);
    // The reply is built before the flows are aborted. The abort's result is ignored, and with no
    // flow table there is nothing to abort.
    auto reply = status::build(state);
    if (!enabled) {
        // The link's flows close from now on; the reply still counts them.
        if (auto flows = state.flows()) (void)flows->abort_on_link(id);
    }
    return reply;
}

asio::awaitable<Json> prepare_update_install() { co_return Json(nullptr); }

}  // namespace qm::app::commands
