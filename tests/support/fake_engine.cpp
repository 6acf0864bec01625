/*
 * Provides engines scripted through one shared Control. starter returns a start function that
 * counts the start and records the DNS list, then optionally waits on a gate, sleeps or fails
 * before building a FakeEngine with fresh Flows. Each FakeEngine counts itself in alive for its
 * lifetime and reports finished from the flag; its stop can wait on a gate or hang.
 */
#include "support/fake_engine.hpp"

#include <asio/this_coro.hpp>

#include "rt/time.hpp"

namespace qmtest {

namespace {

class FakeEngine : public qm::engine::Engine {
public:
    FakeEngine(std::shared_ptr<FakeEngines::Control> c, std::shared_ptr<qm::engine::Flows> flows)
        : c_(std::move(c)), flows_(std::move(flows)) {
        ++c_->alive;
    }
    ~FakeEngine() override { --c_->alive; }

    const std::shared_ptr<qm::engine::Flows>& flows() const override { return flows_; }
    bool is_finished() const override { return c_->finished.load(); }
    asio::awaitable<void> stop() override {
        // stops_begun minus stops_done is the number of stops still waiting or hanging.
        ++c_->stops_begun;
        if (c_->stop_gate) co_await c_->stop_gate->notified();
        if (c_->stop_hangs) co_await qm::rt::sleep(std::chrono::hours(1));
        ++c_->stops_done;
    }

private:
    std::shared_ptr<FakeEngines::Control> c_;
    std::shared_ptr<qm::engine::Flows> flows_;
};

}  // namespace

qm::app::StartEngine FakeEngines::starter() const {
    return [c = control](std::vector<qm::IpAddr> dns, std::shared_ptr<qm::net::Links>,
                         std::shared_ptr<qm::net::Router>)
               -> asio::awaitable<qm::Result<std::unique_ptr<qm::engine::Engine>>> {
        ++c->starts;
        {
            std::lock_guard lock(c->mutex);
            c->last_dns = dns;
        }
        if (c->start_gate) co_await c->start_gate->notified();
        if (c->start_delay.count() > 0) co_await qm::rt::sleep(c->start_delay);
        // A failure returns before any Flows or engine exist, so last_flows keeps what an earlier
        // start stored.
        if (c->fail) co_return *c->fail;
        auto ex = co_await asio::this_coro::executor;
        auto flows = std::make_shared<qm::engine::Flows>();
        {
            std::lock_guard lock(c->mutex);
            c->last_flows = flows;
        }
        co_return std::unique_ptr<qm::engine::Engine>(std::make_unique<FakeEngine>(c, flows));
    };
}

}  // namespace qmtest
