// The engine's listeners, one per destination port: made at a port's first
// connection attempt, and closed again once the port has gone without new
// attempts for the idle time and holds no connection block (an attempt still
// in its handshake, and a block in TIME-WAIT, included). A scan over every
// port would otherwise leave tens of thousands of them, and the memory
// around them, for the engine's whole life; a later attempt on the port
// makes a new one.
#pragma once

#include <bitset>
#include <cstdint>
#include <unordered_map>

struct tcp_pcb;

namespace qm::engine::stack_detail {

class Listeners {
public:
    explicit Listeners(int64_t idle_ms) : idle_ms_(idle_ms) {}

    // A connection attempt on the port: its listener, made when there is
    // none; nullptr when the engine could not make one.
    tcp_pcb* attempt(uint16_t port, int64_t now);
    // Closes the listeners idle long enough. Cheap until the first of them
    // could be: only then are the engine's blocks walked.
    // Returns how many it closed.
    size_t sweep(int64_t now);
    // Closes every listener (the engine is shutting down).
    void close_all();
    size_t size() const { return by_port_.size(); }

private:
    struct Entry {
        tcp_pcb* pcb = nullptr;
        int64_t used = 0;  // the last attempt, or the last walk that found a block on the port
    };
    // Closed listeners after which freed memory goes back to the system;
    // a scan's fewer ones do once only a few listeners are left.
    static constexpr size_t kReturnAfter = 4096;
    static constexpr size_t kScan = 256;
    static constexpr size_t kFew = 64;
    const int64_t idle_ms_;
    std::unordered_map<uint16_t, Entry> by_port_;
    // No listener can be idle long enough before this.
    int64_t due_ = INT64_MAX;
    std::bitset<65536> busy_;  // ports with a block, during a walk
    size_t unreturned_ = 0;    // listeners closed since memory last went back
};

}  // namespace qm::engine::stack_detail
