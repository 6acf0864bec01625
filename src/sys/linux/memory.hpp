// Memory the allocator holds but no longer uses: after a burst of flows has
// closed, the allocator keeps the freed pages for later use, and the
// process's resident size stays at its peak unless they are handed back.
#pragma once

#include <cstddef>

namespace qm::sys::linux::memory {

// Blocks of at least this size are mappings of their own.
inline constexpr size_t kLargeBlock = size_t{128} << 10;

// Makes every block of kLargeBlock bytes or more a mapping of its own, given
// back to the system when it is freed, and lets an arena keep at most that
// much free memory at its end. glibc starts out so, then raises both limits
// to the largest block freed so far: from then on a large short-lived buffer
// (a connections listing's list, the reply text for the page) stays resident
// in the arena of whichever thread made it, one such buffer per thread.
// Called once at the start, before any thread.
void return_large_blocks_at_once();

// Hands the allocator's free pages back to the system. It walks every arena
// and can take milliseconds on a large heap: run it off the workers.
void return_free_pages();

}  // namespace qm::sys::linux::memory
