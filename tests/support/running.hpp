// The capture engine started in the namespace the calling process runs in,
// over the links discovered there; stopped when the value goes away unless
// the test stopped it itself.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "engine/engine.hpp"
#include "net/links.hpp"
#include "net/router.hpp"
#include "rt/runtime.hpp"
#include "support/run.hpp"

namespace qmtest {

// Polls until `done` holds; false when it still does not after `limit`.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Log records on standard error while QM_TEST_LOG is set (for debugging).
struct StderrSink : qm::log::Sink {
    void write(qm::log::Level l, std::string_view target, std::string_view msg) override {
        fprintf(stderr, "%s %.*s: %.*s\n", qm::log::level_name(l), int(target.size()), target.data(), int(msg.size()),
                msg.data());
    }
};

struct Running {
    qm::rt::Runtime rt{getenv("QM_WORKERS") ? unsigned(atoi(getenv("QM_WORKERS"))) : 4u};
    std::shared_ptr<qm::net::Links> links = std::make_shared<qm::net::Links>();
    std::shared_ptr<qm::net::Router> router;
    std::unique_ptr<qm::engine::Engine> engine;

    explicit Running(qm::net::Policy policy = {}, std::vector<qm::IpAddr> dns = {}) {
        if (getenv("QM_TEST_LOG")) qm::log::install(std::make_shared<StderrSink>(), qm::log::Level::Trace);
        links->refresh();
        for (auto& l : links->all()) l->set_ipv6_ok(true);
        router = std::make_shared<qm::net::Router>(links, policy);
        auto started = run(rt, qm::engine::Engine::start(std::move(dns), links, router));
        if (!started) {
            ADD_FAILURE() << "start: " << started.error().text;
            return;
        }
        engine = std::move(started).value();
    }
    ~Running() { stop(); }

    // Stops the engine (once) and returns how long the stop took.
    std::chrono::milliseconds stop() {
        if (!engine) return {};
        auto t0 = std::chrono::steady_clock::now();
        run(rt, engine->stop());
        engine.reset();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    }

    // Waits until the flow table is empty and no link holds a lease.
    bool settles(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            bool idle = engine->flows()->len() == 0;
            for (auto& l : links->all()) idle = idle && l->open_flows[0] == 0 && l->open_flows[1] == 0;
            if (idle) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
};

}  // namespace qmtest
