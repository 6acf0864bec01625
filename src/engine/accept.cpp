#include "engine/accept.hpp"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <vector>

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
    if (auto* t = std::get_if<TcpStream>(&stream)) {
        auto flow = flows->open(kProtoTcp, t->source(), t->destination());
        auto task = rt::spawn(ex, tcp::handle(std::move(*t), router, FlowGuard(flows, flow)));
        flows->set_abort(flow->id, task.abort_handle());
    } else if (auto* u = std::get_if<UdpStream>(&stream)) {
        auto room = flows->make_room_for_udp();
        if (room.full) {
            QM_DEBUG(kTarget, "udp {}: dropped, too many flows are still closing", u->destination());
            return;
        }
        if (!room.evicted.empty()) {
            QM_DEBUG(kTarget, "{} idle UDP flows closed to make room for new ones", room.evicted.size());
        }
        auto flow = flows->open(kProtoUdp, u->source(), u->destination());
        auto task = rt::spawn(ex, spawn_flow(FlowGuard(flows, flow), udp::handle(std::move(*u), router, flow)));
        flows->set_abort(flow->id, task.abort_handle());
    } else if (auto* raw = std::get_if<RawPacket>(&stream)) {
        rt::spawn(ex, icmp::handle(std::move(*raw), router));
    }
    // A packet that is not IP is dropped.
}

namespace {

// What the accept task shares with its acceptors: the wake-up that ends it
// and the stack's failure, when that was the cause (once the stack has
// failed, every acceptor that asks for a stream is told so).
struct Ending {
    rt::Event wake;
    std::mutex mutex;
    std::optional<Error> failure;

    void fail(Error e) {
        {
            std::lock_guard lock(mutex);
            if (!failure) failure = std::move(e);
        }
        wake.notify();
    }
    std::optional<Error> cause() {
        std::lock_guard lock(mutex);
        return failure;
    }
};

// Takes streams from the stack and starts each one's task on this thread.
// Every worker runs one, so a new flow costs one hand-over (from the packet
// thread to a waiting acceptor) and the stack's wake-ups spread the flows
// over the workers, the longest idle first.
asio::awaitable<void> acceptor(Stack& stack, std::shared_ptr<net::Router> router, std::shared_ptr<Flows> flows,
                               Ending& ending) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto got = co_await stack.accept();
        if (!got) {
            ending.fail(std::move(got).error());
            co_return;
        }
        dispatch(ex, std::move(got).value(), router, flows);
    }
}

asio::awaitable<void> watch_stop(rt::watch::Receiver<bool> stop, Ending& ending) {
    co_await stopped(stop);
    ending.wake.notify();
}

}  // namespace

asio::awaitable<void> accept(std::unique_ptr<Stack> stack, std::shared_ptr<net::Router> router,
                             std::shared_ptr<Flows> flows, rt::watch::Receiver<bool> stop) {
    // The acceptors use the stack, so this task waits for them whatever
    // happens, a cancellation of its own included.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto ex = co_await asio::this_coro::executor;
    Ending ending;
    std::vector<asio::any_io_executor> places;
    if (auto* runtime = rt::Runtime::of(ex)) {
        for (size_t i = 0; i < runtime->workers(); ++i) places.push_back(runtime->worker(i));
    } else {
        places.push_back(ex);
    }
    std::vector<rt::TaskHandle> acceptors;
    for (auto& place : places) acceptors.push_back(rt::spawn(place, acceptor(*stack, router, flows, ending)));
    auto watcher = rt::spawn(ex, watch_stop(std::move(stop), ending));

    asio::error_code ec;
    co_await ending.wake.async_wait(ex, asio::redirect_error(asio::use_awaitable, ec));
    if (auto failure = ending.cause()) QM_ERROR(kTarget, "packet stack stopped: {}", failure->text);

    for (auto& a : acceptors) a.abort();
    watcher.abort();
    for (auto& a : acceptors) co_await a.join_regardless();
    co_await watcher.join_regardless();
    flows->abort_all();
    stack.reset();  // ends the packet task and closes the adapter
}

asio::awaitable<void> close_flows_on_lost_links(std::shared_ptr<net::Links> links, std::shared_ptr<Flows> flows,
                                                rt::watch::Receiver<bool> stop) {
    using Wait = rt::watch::Receiver<bool>::Wait;
    auto next = rt::SteadyClock::now();
    for (;;) {
        if (stop.borrow_and_update()) co_return;
        auto woke = co_await stop.changed_until(next);
        if (woke == Wait::Closed) co_return;
        if (woke == Wait::Changed) continue;
        next += std::chrono::seconds(1);
        for (const auto& link : links->all()) {
            if (link->usable()) continue;
            size_t n = flows->abort_on_link(link->id());
            if (n > 0) QM_INFO(kTarget, "{}: closed {} flows after the network was lost", link->id(), n);
        }
    }
}

}  // namespace qm::engine
