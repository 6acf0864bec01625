#include "engine/engine.hpp"

#include <asio/this_coro.hpp>
#include <optional>
#include <tuple>

#include "common/log.hpp"
#include "engine/accept.hpp"
#include "engine/adapter.hpp"
#include "engine/capture.hpp"
#include "engine/gate.hpp"
#include "engine/stack/stack.hpp"
#include "engine/stack_config.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "sys/linux/dns.hpp"
#include "sys/linux/limits.hpp"
#include "sys/linux/routes.hpp"
#include "sys/linux/rp_filter.hpp"

namespace qm::engine {

namespace {

constexpr const char* kTarget = "quillmarrow_lib::engine";

class CaptureEngine final : public Engine {
public:
    CaptureEngine(std::shared_ptr<Flows> flows, std::vector<sys::linux::Route> routes,
                  std::optional<sys::linux::LooseRpFilter> rp_filter, rt::watch::Sender<bool> stop,
                  std::vector<rt::TaskHandle> tasks)
        : tasks_(std::move(tasks)),
          stop_(std::move(stop)),
          rp_filter_(std::move(rp_filter)),
          routes_(std::move(routes)),
          flows_(std::move(flows)) {}

    ~CaptureEngine() override {
        // Released without a stop (or after an abandoned one): the fields go
        // in order, flows, routes (each deleted), the filter (restored), the
        // stop sender (a stop signal for the tasks), the task handles.
        flows_.reset();
        release_routes();
        rp_filter_.reset();
        stop_.reset();
    }

    const std::shared_ptr<Flows>& flows() const override { return flows_; }

    bool is_finished() const override {
        for (const auto& t : tasks_) {
            if (t.is_finished()) return true;
        }
        return false;
    }

    asio::awaitable<void> stop() override {
        release_routes();
        rp_filter_.reset();
        if (stop_) stop_->send(true);
        for (const auto& t : tasks_) co_await t.join();
        // The accept task has told every flow to end and released the stack;
        // the flows' tasks unwind on their own threads, and each holds its
        // stream, and through it a packet engine. Until the last has gone,
        // a run time freed after this stop would drop their queued aborts
        // and leak every flow still waiting.
        if (flows_) co_await flows_->emptied();
        QM_INFO(kTarget, "engine stopped");
        flows_.reset();
        stop_.reset();
    }

private:
    void release_routes() {
        for (auto& r : routes_) {
            auto gone = std::move(r);
        }
        routes_.clear();
    }

    // Declared in the reverse of the order of release.
    std::vector<rt::TaskHandle> tasks_;
    std::optional<rt::watch::Sender<bool>> stop_;
    std::optional<sys::linux::LooseRpFilter> rp_filter_;
    std::vector<sys::linux::Route> routes_;
    std::shared_ptr<Flows> flows_;
};

}  // namespace

asio::awaitable<Result<std::tuple<TunDevice, uint32_t, std::vector<sys::linux::Route>>>> open_adapter(
    std::vector<IpAddr> dns) {
    if (auto cleaned = clean_up_stale(); !cleaned) co_return std::move(cleaned).error();
    free_adapter_name();
    auto created = co_await rt::spawn_blocking([] { return create_adapter(); });
    if (!created) co_return Error(ErrorKind::Other, created.error().text);
    if (!created.value()) co_return created.value().error();
    TunDevice device = std::move(created.value()).value();

    auto index = device.index();
    if (!index) co_return Error(ErrorKind::Other, index.error().text);

    if (auto st = sys::linux::dns::set_dns(*index, dns); !st) {
        QM_INFO(kTarget, "DNS stays with the system resolver: {}", st.error().text);
    }
    QM_INFO(kTarget, "adapter up on interface {}", *index);

    auto routes = add_capture(*index);
    if (!routes) co_return routes.error();
    co_return std::tuple{std::move(device), *index, std::move(routes).value()};
}

asio::awaitable<Result<std::unique_ptr<Engine>>> Engine::start(std::vector<IpAddr> dns,
                                                               std::shared_ptr<net::Links> links,
                                                               std::shared_ptr<net::Router> router) {
    auto opened = co_await open_adapter(std::move(dns));
    if (!opened) co_return opened.error();
    auto& [device, index, routes] = opened.value();

    std::optional<sys::linux::LooseRpFilter> rp_filter;
    if (auto rp = sys::linux::LooseRpFilter::apply(); rp) {
        rp_filter.emplace(std::move(rp).value());
    } else {
        QM_WARN(kTarget, "couldn't loosen reverse-path filtering: {}", rp.error().text);
    }

    auto ex = co_await asio::this_coro::executor;
    // One queue of the adapter per packet task; with fewer than asked for,
    // the stack runs on those it got.
    std::vector<Gate> gates;
    size_t wanted = packet_tasks(usable_cores());
    for (size_t i = 1; i < wanted; ++i) {
        auto queue = device.open_queue();
        if (!queue) {
            QM_WARN(kTarget, "the adapter has {} of {} queues: {}", i, wanted, queue.error().text);
            break;
        }
        gates.emplace_back(std::move(queue).value(), router);
    }
    gates.emplace(gates.begin(), std::move(device), router);
    QM_DEBUG(kTarget, "packet threads: {}", gates.size());
    auto stack = Stack::create(std::move(gates), stack_config());
    if (!stack) co_return stack.error();

    auto flows = std::make_shared<Flows>(udp_flow_limit(sys::linux::limits::open_files()));
    auto [tx, rx] = rt::watch::channel(ex, false);
    auto rx2 = tx.subscribe();
    // The engine's tasks go to the workers, away from the caller's thread,
    // which may have files to write.
    std::vector<rt::TaskHandle> tasks;
    tasks.push_back(rt::spawn(rt::spread(ex), accept(std::move(stack).value(), router, flows, std::move(rx))));
    tasks.push_back(rt::spawn(rt::spread(ex), close_flows_on_lost_links(links, flows, std::move(rx2))));
    QM_INFO(kTarget, "engine started");
    co_return std::unique_ptr<Engine>(
        new CaptureEngine(flows, std::move(routes), std::move(rp_filter), std::move(tx), std::move(tasks)));
}

}  // namespace qm::engine
