/*
 * Starts one Core per gate, all sharing one Inbox, and hands out accepted flows from that inbox;
 * destroying the Stack stops every core.
 */
#include "engine/stack/stack.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/stack/core.hpp"
#include "engine/stack/lwip_glue.hpp"

namespace qm::engine {

Result<std::unique_ptr<Stack>> Stack::create(std::vector<Gate> gates, StackConfig config) {
    if (gates.empty()) return Error(ErrorKind::InvalidInput, "a packet stack needs at least one queue of the device");
    auto inbox = std::make_shared<stack_detail::Inbox>();
    std::vector<std::shared_ptr<stack_detail::Core>> cores;
    for (auto& gate : gates) {
        auto core = std::make_shared<stack_detail::Core>(std::move(gate), config, inbox);
        // On a failed start, every core started so far is stopped, along with this one, so no
        // packet task outlives a failed create.
        if (auto st = core->start(); !st) {
            for (auto& c : cores) c->stop();
            core->stop();
            return st.error();
        }
        cores.push_back(std::move(core));
    }
    return std::unique_ptr<Stack>(new Stack(std::move(cores), std::move(inbox)));
}

Result<std::unique_ptr<Stack>> Stack::create(Gate gate, StackConfig config) {
    std::vector<Gate> gates;
    gates.push_back(std::move(gate));
    return create(std::move(gates), config);
}

size_t Stack::max_packet_tasks() { return stack_detail::engine_copies(); }

Stack::~Stack() {
    for (auto& core : cores_) core->stop();
}

asio::awaitable<Result<Accepted>> Stack::accept() {
    for (;;) {
        bool ready = false;
        // `ready` is set when next produced a flow or an error; otherwise the coroutine sleeps on
        // wake and asks again.
        auto r = inbox_->next(ready);
        if (ready) co_return r;
        co_await inbox_->wake.wait();
    }
}

std::vector<size_t> Stack::accepted_per_queue() const {
    std::vector<size_t> counts;
    // The counts come in the order of cores_, which is the order of the gates.
    for (const auto& core : cores_) counts.push_back(core->accepted_count());
    return counts;
}

}  // namespace qm::engine
