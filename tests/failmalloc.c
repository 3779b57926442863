/* Preloaded (LD_PRELOAD) into heapint by the out-of-memory test: every request
 * for exactly sizeof(int) bytes fails as it would on an exhausted heap; all
 * others go to the C library's own allocator. */
#include <errno.h>
#include <stddef.h>

void *__libc_malloc(size_t size);

void *malloc(size_t size)
{
    if (size == sizeof(int)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}
