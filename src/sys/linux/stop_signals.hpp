// SIGINT and SIGTERM caught for an orderly stop. While caught, each one that
// arrives is counted on a descriptor an event loop can wait on, instead of
// ending the process. Let go, they are ignored rather than given back their
// default action, so that a late signal can never cut the final clean-up
// short. The handlers are process-wide: one holder at a time.
#pragma once

#include <cstdint>

namespace qm::sys::linux::stop_signals {

struct Caught {
    bool sigterm = false;
    bool sigint = false;
};

// Installs the handlers, dropping any count left from an earlier holder, and
// tells which of the two could be caught (none without a descriptor).
Caught catch_both();

// Sets both signals to be ignored; the descriptor stays for a later holder.
void ignore_both();

// Becomes readable when a signal has arrived since the last take; -1 when
// it could not be made.
int descriptor();

// The number of signals since the last take, and resets it. Never blocks.
uint64_t take();

}  // namespace qm::sys::linux::stop_signals
