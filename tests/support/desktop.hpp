// The application core as the desktop shell holds it, without the shell: a
// state over a temporary folder with scripted engines and a given interface
// list, registered in a recording handle together with the tray's state.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "app/state.hpp"
#include "app/tray_state.hpp"
#include "net/links.hpp"
#include "rt/runtime.hpp"
#include "support/fake_engine.hpp"
#include "support/interfaces.hpp"
#include "support/recording_handle.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace qmtest {

struct Desktop {
    TempDir dir;
    qm::rt::Runtime rt;
    FakeEngines engines;
    // What each discovery finds; the test may change it.
    std::mutex found_mutex;
    qm::net::Discovered found;
    std::atomic<int> discoveries{0};
    std::shared_ptr<RecordingHandle> handle = std::make_shared<RecordingHandle>(rt);
    std::shared_ptr<qm::app::AppState> state;

    // Two interfaces, eth0 (the default) and wlan0, unless others are given.
    // Tasks left running at the end are dropped with the run time; with more
    // than one worker, only tasks that hold no state may be left (a task's
    // state released on one worker's teardown must not wake another's).
    explicit Desktop(qm::net::Discovered interfaces = {{"eth0", interface_info(2, "Wired")},
                                                       {"wlan0", interface_info(3, "Wireless")}},
                     unsigned workers = 4)
        : rt(workers), found(std::move(interfaces)) {
        qm::net::Links::Source source{[this] {
                                          ++discoveries;
                                          std::lock_guard lock(found_mutex);
                                          return found;
                                      },
                                      [] { return std::optional<uint32_t>(2); }};
        state = std::make_shared<qm::app::AppState>(rt.executor(), dir.path(), false,
                                                    qm::app::StateSources{engines.starter(), source});
        handle->manage(state);
        handle->manage(std::make_shared<qm::app::TrayState>());
    }
    ~Desktop() { rt.shutdown(); }

    template <class T>
    T run(asio::awaitable<T> work) {
        return qmtest::run(rt, std::move(work));
    }
    FakeEngines::Control& engine() { return *engines.control; }
    qm::app::TrayState& tray() { return handle->state<qm::app::TrayState>(); }
};

}  // namespace qmtest
