// Scripted engines for the application state: starts that succeed, fail or
// wait for the test, and engines whose stop finishes, waits or never ends
// and whose tasks can be made to have ended.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/state.hpp"
#include "common/error.hpp"
#include "engine/engine.hpp"
#include "engine/flows.hpp"
#include "rt/notify.hpp"

namespace qmtest {

class FakeEngines {
public:
    // Set by the test before the state acts; read by the starts and engines.
    struct Control {
        std::atomic<int> starts{0};
        std::atomic<int> stops_begun{0};
        std::atomic<int> stops_done{0};
        std::atomic<int> alive{0};
        // Every engine's tasks count as ended while this is true.
        std::atomic<bool> finished{false};
        // A stop that never ends on its own (only its cancellation ends it).
        std::atomic<bool> stop_hangs{false};
        std::chrono::milliseconds start_delay{0};
        std::optional<qm::Error> fail;
        // When set, a start (or a stop) waits for a notification first.
        std::shared_ptr<qm::rt::Notify> start_gate;
        std::shared_ptr<qm::rt::Notify> stop_gate;

        std::mutex mutex;
        std::vector<qm::IpAddr> last_dns;
        std::shared_ptr<qm::engine::Flows> last_flows;
    };

    std::shared_ptr<Control> control = std::make_shared<Control>();

    qm::app::StartEngine starter() const;
};

}  // namespace qmtest
