// Memory the allocator holds but no longer uses: after a burst of flows has
// closed, the allocator keeps the freed pages for later use, and the
// process's resident size stays at its peak unless they are handed back.
#pragma once

namespace qm::sys::linux::memory {

// Hands the allocator's free pages back to the system. It walks every arena
// and can take milliseconds on a large heap: run it off the workers.
void return_free_pages();

}  // namespace qm::sys::linux::memory
