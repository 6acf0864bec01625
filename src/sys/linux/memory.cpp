#include "sys/linux/memory.hpp"

#include <malloc.h>

namespace qm::sys::linux::memory {

void return_large_blocks_at_once() {
    // Setting either one also stops glibc from moving them.
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlock));
    (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kLargeBlock));
}

void return_free_pages() { ::malloc_trim(0); }

}  // namespace qm::sys::linux::memory
