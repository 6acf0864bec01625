#include "sys/linux/memory.hpp"

#include <malloc.h>

namespace qm::sys::linux::memory {

void return_free_pages() { ::malloc_trim(0); }

}  // namespace qm::sys::linux::memory
