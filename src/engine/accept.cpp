#include "engine/accept.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "common/log.hpp"
#include "engine/icmp.hpp"
#include "engine/tcp.hpp"
#include "engine/udp.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace qm::engine {

namespace {
constexpr const char* kTarget = "quillmarrow_lib::engine";
}

asio::awaitable<void> stopped(rt::watch::Receiver<bool>& stop) {
    for (;;) {
        if (stop.borrow_and_update()) co_return;
        bool open = co_await stop.changed();
        if (!open) co_return;
    }
}

void dispatch(asio::any_io_executor ex, Accepted stream, const std::shared_ptr<net::Router>& router,
              const std::shared_ptr<Flows>& flows) {
    // Each flow runs on one worker thread from start to end; new flows are
    // spread over the workers.
    ex = rt::spread(ex);
    if (auto* t = std::get_if<TcpStream>(&stream)) {
        auto flow = flows->open(kProtoTcp, t->source(), t->destination());
        auto task = rt::spawn(ex, spawn_flow(FlowGuard(flows, flow), tcp::handle(std::move(*t), router, flow)));
        flows->set_abort(flow->id, task.abort_handle());
    } else if (auto* u = std::get_if<UdpStream>(&stream)) {
        if (auto evicted = flows->make_room_for_udp(); !evicted.empty()) {
            QM_DEBUG(kTarget, "{} idle UDP flows closed to make room for new ones", evicted.size());
        }
        auto flow = flows->open(kProtoUdp, u->source(), u->destination());
        auto task = rt::spawn(ex, spawn_flow(FlowGuard(flows, flow), udp::handle(std::move(*u), router, flow)));
        flows->set_abort(flow->id, task.abort_handle());
    } else if (auto* raw = std::get_if<RawPacket>(&stream)) {
        rt::spawn(ex, icmp::handle(std::move(*raw), router));
    }
    // A packet that is not IP is dropped.
}

asio::awaitable<void> accept(std::unique_ptr<Stack> stack, std::shared_ptr<net::Router> router,
                             std::shared_ptr<Flows> flows, rt::watch::Receiver<bool> stop) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto next = co_await (stack->accept() || stopped(stop));
        if (next.index() == 1) break;
        auto& got = std::get<0>(next);
        if (!got) {
            QM_ERROR(kTarget, "packet stack stopped: {}", got.error().text);
            break;
        }
        dispatch(ex, std::move(got).value(), router, flows);
    }
    flows->abort_all();
    stack.reset();  // ends the packet task and closes the adapter
}

asio::awaitable<void> close_flows_on_lost_links(std::shared_ptr<net::Links> links, std::shared_ptr<Flows> flows,
                                                rt::watch::Receiver<bool> stop) {
    using namespace asio::experimental::awaitable_operators;
    auto next = rt::SteadyClock::now();
    for (;;) {
        auto woke = co_await (rt::sleep_until(next) || stopped(stop));
        if (woke.index() == 1) co_return;
        next += std::chrono::seconds(1);
        for (const auto& link : links->all()) {
            if (link->usable()) continue;
            size_t n = flows->abort_on_link(link->id());
            if (n > 0) QM_INFO(kTarget, "{}: closed {} flows after the network was lost", link->id(), n);
        }
    }
}

}  // namespace qm::engine
