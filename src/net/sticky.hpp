// Site memory: which link the last choice for a site gave, valid for ten
// minutes after it was set.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qm::net {

class Sticky {
public:
    using Clock = std::chrono::steady_clock;
    // An entry read this long after it was set counts as lapsed.
    static constexpr auto kLifetime = std::chrono::seconds(600);
    // The map size at which set first sweeps out lapsed entries.
    static constexpr size_t kSweepSize = 4096;

    // The clock is injectable so that tests can move time forward without waiting.
    explicit Sticky(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

    std::optional<std::string> get(std::string_view site) const;
    void set(std::string_view site, std::string_view link_id);
    void clear();
    size_t size() const;

private:
    struct Entry {
        std::string link_id;
        Clock::time_point at;
    };
    // Transparent hashing lets find take a string_view without building a std::string.
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    bool lapsed(const Entry& e, Clock::time_point now) const;

    std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    // std::equal_to<> pairs with the transparent hash to allow string_view lookups.
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> map_;
};

}  // namespace qm::net
