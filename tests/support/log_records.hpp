// Captures the program's log records while the value lives (the logging
// facade has one sink: only one capture at a time). Each record reads
// "LEVEL target message", or "LEVEL message" when only one target is kept.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace qmtest {

class LogRecords {
public:
    explicit LogRecords(qm::log::Level max = qm::log::Level::Trace, std::string only_target = {})
        : sink_(std::make_shared<Sink>(std::move(only_target))) {
        qm::log::install(sink_, max);
    }
    ~LogRecords() { stop(); }
    LogRecords(const LogRecords&) = delete;
    LogRecords& operator=(const LogRecords&) = delete;

    // Ends the capture early; what was captured stays readable.
    void stop() {
        if (active_) qm::log::uninstall();
        active_ = false;
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->mutex);
        return sink_->lines;
    }
    // The records so far, forgetting them.
    std::vector<std::string> take() {
        std::lock_guard lock(sink_->mutex);
        return std::exchange(sink_->lines, {});
    }

private:
    struct Sink : qm::log::Sink {
        explicit Sink(std::string t) : target(std::move(t)) {}
        void write(qm::log::Level level, std::string_view tgt, std::string_view message) override {
            if (!target.empty() && tgt != target) return;
            std::string line = qm::log::level_name(level);
            line += ' ';
            if (target.empty()) line.append(tgt).push_back(' ');
            line.append(message);
            std::lock_guard lock(mutex);
            lines.push_back(std::move(line));
        }
        const std::string target;
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Sink> sink_;
    bool active_ = true;
};

}  // namespace qmtest
