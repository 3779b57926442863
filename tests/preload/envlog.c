/* SPDX-FileCopyrightText: 2026 The heapint authors
 * SPDX-License-Identifier: MIT
 *
 * Preloaded (LD_PRELOAD) into heapint by the tests to see which environment
 * variables it asks for. Each name passed to getenv or secure_getenv by the
 * program or a library it loads is written, one a line, to the descriptor
 * that ENVLOG_FD names, after a line "(loaded)"; the C library's own look-ups
 * do not come through here. The value is looked up as the C library would. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char **environ;

static char *lookup(const char *name)
{
    const size_t n = strlen(name);
    for (char **e = environ; e != NULL && *e != NULL; ++e)
        if (strncmp(*e, name, n) == 0 && (*e)[n] == '=')
            return *e + n + 1;
    return NULL;
}

static void log_name(const char *name)
{
    const char *fd = lookup("ENVLOG_FD");
    if (fd == NULL)
        return;
    const int out = atoi(fd);
    if (write(out, name, strlen(name)) < 0 || write(out, "\n", 1) < 0)
        abort();
}

__attribute__((constructor)) static void loaded(void)
{
    log_name("(loaded)");
}

char *getenv(const char *name)
{
    log_name(name);
    return lookup(name);
}

char *secure_getenv(const char *name)
{
    log_name(name);
    return getuid() == geteuid() && getgid() == getegid() ? lookup(name) : NULL;
}
