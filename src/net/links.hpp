// The list of every link seen since the program started, in the order of
// first discovery. Links are never removed: one whose interface disappears
// goes offline and comes back in place.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/link.hpp"

namespace qm::net {

using Discovered = std::vector<std::pair<std::string, LinkInfo>>;

class Links {
public:
    // Where a refresh gets its facts: the discovered (id, info) pairs and the
    // index of the system's default interface.
    struct Source {
        std::function<Discovered()> discover;
        std::function<std::optional<uint32_t>()> default_interface;
    };

    // Reads the machine's own interfaces.
    Links();
    explicit Links(Source source) : source_(std::move(source)) {}

    void refresh();
    void tick(Clock::time_point now);

    std::vector<std::shared_ptr<Link>> all() const;
    std::vector<std::shared_ptr<Link>> present() const;
    std::shared_ptr<Link> get(std::string_view id) const;
    std::shared_ptr<Link> default_link() const;
    uint32_t default_index() const { return default_index_.load(); }

private:
    Source source_;
    mutable std::shared_mutex list_mutex_;
    std::vector<std::shared_ptr<Link>> list_;
    std::atomic<uint32_t> default_index_{0};
};

}  // namespace qm::net
