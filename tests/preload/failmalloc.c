/* SPDX-FileCopyrightText: 2026 The heapint authors
 * SPDX-License-Identifier: MIT
 *
 * Preloaded (LD_PRELOAD) into heapint by the tests to deny it memory as an
 * exhausted heap would: a denied request fails with ENOMEM, and the rest go to
 * the C library's own allocator. FAILMALLOC says which requests are denied:
 *   int (or unset)  every request for exactly sizeof(int) bytes;
 *   after-int       every request after the first one for sizeof(int) bytes;
 *   large           every request for 1 KiB or more.
 * Where FAILMALLOC_REPORT_FD names a descriptor, the address returned for
 * each request of sizeof(int) bytes is written there, as "%p" writes it, one
 * a line; a line "free" follows if that block is ever freed. */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *old, size_t size);
void __libc_free(void *p);

extern char **environ;

enum mode { UNREAD, INT, AFTER_INT, LARGE };
static enum mode mode = UNREAD;
static int report_fd = -1;
static int int_served;
static void *int_block;

/* Read lazily, from the first request made once the environment is set up. */
static void read_settings(void)
{
    if (mode != UNREAD || environ == NULL)
        return;
    const char *m = getenv("FAILMALLOC");
    if (m == NULL || strcmp(m, "int") == 0)
        mode = INT;
    else if (strcmp(m, "after-int") == 0)
        mode = AFTER_INT;
    else if (strcmp(m, "large") == 0)
        mode = LARGE;
    else
        abort(); /* a test asked for a mode that does not exist */
    const char *fd = getenv("FAILMALLOC_REPORT_FD");
    if (fd != NULL)
        report_fd = atoi(fd);
}

static int denied(size_t size)
{
    read_settings();
    switch (mode) {
    case INT:
        return size == sizeof(int);
    case AFTER_INT:
        return int_served;
    case LARGE:
        return size >= 1024;
    default:
        return 0;
    }
}

static void report(const char *text, size_t size)
{
    if (report_fd >= 0 && write(report_fd, text, size) != (ssize_t)size)
        abort();
}

/* Takes note of a request served: the int's address goes to the report. */
static void *served(size_t size, void *p)
{
    if (p == NULL || size != sizeof(int))
        return p;
    int_served = 1;
    int_block = p;
    char text[2 + 2 * sizeof p + 1];
    size_t n = sizeof text;
    text[--n] = '\n';
    uintptr_t v = (uintptr_t)p;
    do
        text[--n] = "0123456789abcdef"[v % 16];
    while ((v /= 16) != 0);
    text[--n] = 'x';
    text[--n] = '0';
    report(text + n, sizeof text - n);
    return p;
}

void *malloc(size_t size)
{
    if (denied(size)) {
        errno = ENOMEM;
        return NULL;
    }
    return served(size, __libc_malloc(size));
}

void *calloc(size_t count, size_t size)
{
    if (denied(count * size)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_calloc(count, size);
}

void *realloc(void *old, size_t size)
{
    if (denied(size)) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_realloc(old, size);
}

void free(void *p)
{
    if (p != NULL && p == int_block)
        report("free\n", 5);
    __libc_free(p);
}
