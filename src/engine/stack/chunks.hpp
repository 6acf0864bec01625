// Buffers of 64 KiB for the stack's packets and for bytes on their way to an
// application, kept in a pool: a buffer given back is reused instead of new
// memory (and its page faults) per packet. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" {
#include "lwip/pbuf.h"
}

namespace qm::engine::stack_detail {

inline constexpr size_t kChunkSize = 65535;

struct Chunk {
    pbuf_custom custom;  // lets the engine own the chunk as a packet buffer
    alignas(16) uint8_t data[kChunkSize];
};

class Chunks {
public:
    static Chunk* take();
    static void give_back(Chunk* c);
    // A chunk as a packet buffer of kChunkSize bytes; freeing the buffer
    // gives the chunk back.
    static pbuf* take_pbuf();
};

}  // namespace qm::engine::stack_detail
