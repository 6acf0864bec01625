/*
 * Keeps one installed sink and the level that QM_LOG checks before it formats anything. install
 * sets both under a mutex; write copies the shared pointer under that lock and calls the sink
 * outside it, so a sink replaced mid-call lives until its write returns.
 */
#include "common/log.hpp"

#include <mutex>

namespace qm::log {

namespace detail {
std::atomic<int> max_level{0};
}

namespace {
std::mutex sink_mutex;
std::shared_ptr<Sink> installed;
}  // namespace

const char* level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        case Level::Off: break;
    }
    return "OFF";
}

void install(std::shared_ptr<Sink> sink, Level max) {
    std::lock_guard lock(sink_mutex);
    installed = std::move(sink);
    // With no sink the level is forced to 0 (off), so enabled() turns down every record.
    detail::max_level.store(installed ? static_cast<int>(max) : 0);
}

void uninstall() { install(nullptr, Level::Off); }

void write(Level level, std::string_view target, std::string_view message) {
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock(sink_mutex);
        sink = installed;
    }
    if (sink) sink->write(level, target, message);
}

}  // namespace qm::log
