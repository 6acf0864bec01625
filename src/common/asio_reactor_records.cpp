#include "common/asio_reactor_records.hpp"

#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

namespace {

using Record = asio::detail::epoll_reactor::descriptor_state;

// Fixed slots of one size, cut from slabs that are never given back: the
// reactor never gives its records back either, so the slabs only ever hold
// as many records as were once watched at the same time.
class Slabs {
public:
    void* take() {
        std::lock_guard lock(mutex_);
        if (free_.empty()) grow();
        void* slot = free_.back();
        free_.pop_back();
        return slot;
    }
    void give(void* slot) {
        std::lock_guard lock(mutex_);
        free_.push_back(slot);
    }

private:
    static constexpr size_t kPerSlab = 64;
    static constexpr size_t kSlot = (sizeof(Record) + alignof(Record) - 1) / alignof(Record) * alignof(Record);

    void grow() {
        auto* slab = static_cast<std::byte*>(::operator new(kSlot * kPerSlab, std::align_val_t(alignof(Record))));
        for (size_t i = kPerSlab; i-- > 0;) free_.push_back(slab + i * kSlot);
    }

    std::mutex mutex_;
    std::vector<void*> free_;
};

Slabs& slabs() {
    static auto* s = new Slabs;  // lives as long as any reactor may give a record back
    return *s;
}

}  // namespace

namespace asio::detail {

template <>
epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(bool locking) {
    void* slot = slabs().take();
    return new (slot) Record(locking);
}

template <>
void object_pool_access::destroy<epoll_reactor::descriptor_state>(epoll_reactor::descriptor_state* record) {
    record->~Record();
    slabs().give(record);
}

}  // namespace asio::detail
