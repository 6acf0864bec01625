#include "ns/thrown.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <typeinfo>

namespace {
std::atomic<uint64_t> g_thrown{0};
}

namespace qmtest {
uint64_t exceptions_thrown() { return g_thrown.load(); }
}  // namespace qmtest

// Every throw in this program starts here; the runtime's own entry (or a
// sanitizer's, which wraps it) is the next one in the look-up order.
extern "C" [[noreturn]] void __cxa_throw(void* thrown, std::type_info* type, void (*destroy)(void*)) {
    g_thrown.fetch_add(1);
    using Throw = void (*)(void*, std::type_info*, void (*)(void*));
    static const auto next = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    if (!next) std::abort();
    next(thrown, type, destroy);
    std::abort();  // the runtime's entry does not return
}
