#include "engine/stack/chunks.hpp"

#include <mutex>
#include <vector>

#include "engine/stack/tcp_stream.hpp"

namespace qm::engine::stack_detail {

namespace {

// How many free chunks are kept (4 MiB per 64); the rest go back to the system.
constexpr size_t kKept = 256;

struct Pool {
    std::mutex mutex;
    std::vector<Chunk*> free;
};

Pool& pool() {
    static Pool* p = new Pool;  // lives as long as any chunk may come back
    return *p;
}

void free_pbuf(pbuf* p) { Chunks::give_back(reinterpret_cast<Chunk*>(p)); }

}  // namespace

Chunk* Chunks::take() {
    auto& p = pool();
    {
        std::lock_guard lock(p.mutex);
        if (!p.free.empty()) {
            Chunk* c = p.free.back();
            p.free.pop_back();
            return c;
        }
    }
    return new Chunk;
}

void Chunks::give_back(Chunk* c) {
    auto& p = pool();
    {
        std::lock_guard lock(p.mutex);
        if (p.free.size() < kKept) {
            p.free.push_back(c);
            return;
        }
    }
    delete c;
}

pbuf* Chunks::take_pbuf() {
    Chunk* c = take();
    c->custom.custom_free_function = free_pbuf;
    return pbuf_alloced_custom(PBUF_RAW, static_cast<u16_t>(kChunkSize), PBUF_REF, &c->custom, c->data,
                               static_cast<u16_t>(kChunkSize));
}

void ChunkDeleter::operator()(Chunk* c) const { Chunks::give_back(c); }

}  // namespace qm::engine::stack_detail
