#include "engine/stack/stack.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/stack/core.hpp"

namespace qm::engine {

Result<std::unique_ptr<Stack>> Stack::create(Gate gate, StackConfig config) {
    auto core = std::make_shared<stack_detail::Core>(std::move(gate), config);
    if (auto st = core->start(); !st) return st.error();
    return std::unique_ptr<Stack>(new Stack(std::move(core)));
}

Stack::~Stack() {
    if (core_) core_->stop();
}

asio::awaitable<Result<Accepted>> Stack::accept() {
    for (;;) {
        bool ready = false;
        auto r = core_->next_accepted(ready);
        if (ready) co_return r;
        co_await core_->accept_wake().wait();
    }
}

}  // namespace qm::engine
