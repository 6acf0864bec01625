/*
 * Gives every caller one shared SysRoots holding the default system folders.
 */
#include "sys/linux/sys_roots.hpp"

namespace qm::sys::linux {

const SysRoots& SysRoots::system() {
    // Built once, on the first call, with the default members.
    static const SysRoots roots;
    return roots;
}

}  // namespace qm::sys::linux
