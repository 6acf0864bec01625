// The set_option command body.
#include "app/commands.hpp"
#include "app/publish.hpp"
#include "app/state.hpp"
#include "common/text.hpp"
#include "rt/blocking.hpp"

namespace qm::app::commands {

namespace {

void apply(Settings& s, const OptionChange& change, const std::optional<std::vector<IpAddr>>& dns) {
    if (change.adaptive) s.adaptive = *change.adaptive;
    if (change.sticky) s.sticky = *change.sticky;
    // The policy alone carries this one: new IPv6 flows are refused or
    // allowed, and nothing restarts.
    if (change.capture_ipv6) s.capture_ipv6 = *change.capture_ipv6;
    if (dns) s.dns = *dns;
    if (change.check_updates) s.check_updates = *change.check_updates;
    if (change.hide_unavailable) s.hide_unavailable = *change.hide_unavailable;
}

}  // namespace

asio::awaitable<Result<status::Status>> set_option(std::shared_ptr<AppHandle> handle, OptionChange change,
                                                   Machine machine) {
    auto& state = handle->state<AppState>();

    std::optional<std::vector<IpAddr>> dns;
    if (change.dns) {
        auto parsed = parse_dns(*change.dns);
        if (!parsed) co_return std::move(parsed).error();
        dns = std::move(parsed).value();
    }

    if (change.start_on_login) {
        const bool wanted = *change.start_on_login;
        auto write = [set = machine.set_start_on_login, wanted] { return set(wanted); };
        auto done = co_await rt::spawn_blocking(std::move(write));
        if (!done) co_return std::move(done).error();
        if (!done.value()) {
            const Error& e = done.value().error();
            co_return e.wrapped(qm::format("Couldn't change starting at sign-in: {}", e.text));
        }
        state.set_start_on_login(wanted);
    }

    auto before = state.settings();
    state.update_settings([&](Settings& s) { apply(s, change, dns); });
    auto after = state.settings();

    // The adapter takes its DNS servers when it is created, so a new list
    // (another order included) needs a new engine.
    if (after.dns != before.dns && state.is_on()) {
        auto restarted = co_await state.restart();
        if (!restarted) co_return std::move(restarted).error();
    }

    ticker::publish(*handle);
    co_return status::build(state);
}

}  // namespace qm::app::commands
