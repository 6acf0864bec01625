/* No operating-system layer: the engine runs on one thread. */
#ifndef QM_LWIP_ARCH_SYS_ARCH_H
#define QM_LWIP_ARCH_SYS_ARCH_H
#endif
