/* Platform definitions of the TCP/IP engine: Linux, GCC or Clang. The
 * engine's diagnostics and failed assertions go to the program's log (standard
 * error), never to standard output, which carries the status lines. */
#ifndef QM_LWIP_ARCH_CC_H
#define QM_LWIP_ARCH_CC_H

#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

void qm_lwip_diag(const char *format, ...) __attribute__((format(printf, 1, 2)));
void qm_lwip_assert(const char *message, const char *file, int line) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_ERRNO_STDINCLUDE 1
#define LWIP_RAND() ((u32_t)random())
/* The system's byte-order functions, which the program's own headers use too. */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1
#define lwip_htons(x) htons(x)
#define lwip_htonl(x) htonl(x)
#define LWIP_PLATFORM_DIAG(x) do { qm_lwip_diag x; } while (0)
#define LWIP_PLATFORM_ASSERT(x) qm_lwip_assert(x, __FILE__, __LINE__)

#endif
