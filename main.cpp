// heapint: take one int from the free store, store 99 in it through ptr, and
// print the address ptr holds and the value found there.

#include <cerrno>
#include <cstring>
#include <iostream>
#include <new>
#include <string>

int main()
{
    int *ptr = nullptr;
    try {
        ptr = new int;
    } catch (const std::bad_alloc &) {
        std::cerr << "heapint: out of memory\n";
        return 1;
    }
    // The cell is never deleted: it is needed until the last line is written,
    // and the system takes it back when the process exits.
    *ptr = 99;

    // Each line is flushed as soon as it is complete, so that it leaves the
    // process before the next one is begun (whether standard output is a
    // terminal, a pipe or a file), and a failed write is caught at its line.
    std::cout << "The ADDRESS stored in ptr is " << static_cast<const void *>(ptr) << '\n'
              << std::flush;
    if (std::cout)
        std::cout << "The VALUE stored at that address is " << *ptr << '\n' << std::flush;
    if (!std::cout) {
        const int err = errno;
        std::cerr << std::string("heapint: write error: ") + std::strerror(err) + '\n';
        return 1;
    }
    return 0;
}
