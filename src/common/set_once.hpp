// A text written at most once and read from any thread without a lock:
// readers see nothing or the final text.
#pragma once

#include <atomic>
#include <optional>
#include <string>

namespace qm {

class SetOnce {
public:
    SetOnce() = default;
    SetOnce(const SetOnce&) = delete;
    SetOnce& operator=(const SetOnce&) = delete;
    ~SetOnce() { delete ptr_.load(); }

    // Stores the text unless one is already there; returns whether it did.
    bool set(std::string value) {
        auto* fresh = new std::string(std::move(value));
        const std::string* expected = nullptr;
        if (ptr_.compare_exchange_strong(expected, fresh)) return true;
        delete fresh;
        return false;
    }
    std::optional<std::string> get() const {
        const auto* p = ptr_.load(std::memory_order_acquire);
        if (!p) return std::nullopt;
        return *p;
    }
    bool has_value() const { return ptr_.load(std::memory_order_acquire) != nullptr; }

private:
    std::atomic<const std::string*> ptr_{nullptr};
};

}  // namespace qm
