// Logging facade: records have a level, a target (the module path, such as
// "quillmarrow_lib::engine") and a message. The maximum level is off and there
// is no sink until one is installed, so by default nothing is formatted.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "common/text.hpp"

namespace qm::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

const char* level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

namespace detail {
extern std::atomic<int> max_level;
}

inline bool enabled(Level level) {
    return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

// Installs the sink (replacing any other) and the maximum level.
void install(std::shared_ptr<Sink> sink, Level max);
// Removes the sink; the maximum level goes back to off.
void uninstall();
void write(Level level, std::string_view target, std::string_view message);

}  // namespace qm::log

#define QM_LOG(level, target, ...)                                                        \
    do {                                                                                  \
        if (::qm::log::enabled(level)) {                                                  \
            ::qm::log::write(level, target, ::qm::format(__VA_ARGS__));                   \
        }                                                                                 \
    } while (0)

#define QM_ERROR(target, ...) QM_LOG(::qm::log::Level::Error, target, __VA_ARGS__)
#define QM_WARN(target, ...) QM_LOG(::qm::log::Level::Warn, target, __VA_ARGS__)
#define QM_INFO(target, ...) QM_LOG(::qm::log::Level::Info, target, __VA_ARGS__)
#define QM_DEBUG(target, ...) QM_LOG(::qm::log::Level::Debug, target, __VA_ARGS__)
#define QM_TRACE(target, ...) QM_LOG(::qm::log::Level::Trace, target, __VA_ARGS__)
