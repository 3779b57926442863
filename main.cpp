// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// heapint: take one int from the free store, store 99 in it through ptr, and
// print the address ptr holds and the value found there.
//
// For a first course, four statements of main are the lesson, marked
// "Lesson" below: the new, the store through ptr, and the two output
// statements. Everything else here deals with what can go wrong: no memory
// for the int, or output that cannot be written. LESSON.md follows the four
// in a debugger.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>

#include <unistd.h>

int main()
{
    // A failed allocation reports here rather than by throwing: when memory is
    // exhausted, the runtime has often had none for its reserve of exceptions
    // either, and a thrown bad_alloc would end the process in an abort.
    std::set_new_handler([] {
        static const char msg[] = "heapint: out of memory\n";
        [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
        _exit(1);
    });
    // Without a buffer of its own, the C library would take standard output's
    // from the heap at the first write, and if that failed it would write each
    // piece of a line as it came.
    static char outbuf[BUFSIZ];
    static_cast<void>(std::setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf)); // cannot fail here

    // Lesson: new takes one int from the free store, which gives back its
    // address; ptr, a variable of main, keeps it.
    int *ptr = new int;
    // The cell is never deleted: it is needed until the last line is written,
    // and the system takes it back when the process exits.
    // Lesson: 99 goes into the int whose address ptr holds.
    *ptr = 99;

    // Lesson: the address that ptr holds, then the value found there.
    // Each line is flushed as soon as it is complete, so that it leaves the
    // process before the next one is begun (whether standard output is a
    // terminal, a pipe or a file), and a failed write is caught at its line.
    // After a failed write std::cout is in a failed state, in which the
    // second statement writes nothing: the report below follows at once.
    std::cout << "The ADDRESS stored in ptr is " << static_cast<const void *>(ptr) << '\n'
              << std::flush;
    std::cout << "The VALUE stored at that address is " << *ptr << '\n' << std::flush;
    if (!std::cout) {
        // Made in fixed buffers, since the heap may be what ran out: the GNU
        // strerror_r returns a static text or fills reason, and never allocates.
        // glibc's longest reason is 49 bytes, so the line fits msg whole.
        const int err = errno;
        char reason[64];
        char msg[128];
        const int n = std::snprintf(msg, sizeof msg, "heapint: write error: %s\n",
                                    strerror_r(err, reason, sizeof reason));
        const size_t len = std::min(static_cast<size_t>(n), sizeof msg - 1);
        [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, msg, len);
        return 1;
    }
    return 0;
}
