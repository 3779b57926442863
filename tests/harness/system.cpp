// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// The system's pieces that the harness is made of: descriptors, errors,
// pipes, reads and writes, and terminals (temporary files are temp.cpp's).

#include "common.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace harness {

namespace {

// Wraps the system calls for pipes, terminals, reads and writes, so that a failed one ends in
// fail(), which throws with errno's text. Pipes and terminals come back as pairs of owned
// descriptors, closed on exec. Of the two readers, read_all() uses up a stream and file_text()
// leaves a file's offset alone. describe() and signal_name() put wait statuses and signals into
// words.
std::string os_error(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

} // namespace

// Reads errno, so nothing that may change it can come between the failed call and this one.
// start() and launch() first set it to the error that the child reported.
[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(os_error(what));
}

// The read end comes first, then the write end; callers unpack the pair in that order.
std::pair<Fd, Fd> make_pipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0)
        fail("pipe2");
    return {Fd(fds[0]), Fd(fds[1])};
}

// A single write: a short count throws too. On a blocking pipe that nobody reads, the text must
// fit, or this waits for ever.
void write_all(int fd, const std::string &text)
{
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        fail("write");
}

// Returns only at the end of the stream, so a pipe's write ends must all be closed by then.
std::string read_all(int fd)
{
    std::string data;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            data.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno == EIO) // EIO: a terminal whose other side has closed
            return data;
        else if (errno != EINTR)
            fail("read");
    }
}

std::string file_text(int fd)
{
    std::string data;
    char buf[4096];
    ssize_t n = 0;
    // Reads by position, from the start of the file, and leaves the offset as heapint left it.
    // 5000 bytes come as 4096 at 0, 904 at 4096, then 0, which ends the loop.
    while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(data.size()))) > 0)
        data.append(buf, static_cast<size_t>(n));
    if (n < 0)
        fail("pread");
    return data;
}

// The pointers lead into the strings themselves, so these must outlive the result, unchanged. The
// null at the end is what execve needs.
std::vector<char *> c_strings(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto &s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::string describe(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by SIG") + signal_name(WTERMSIG(status));
    if (WIFSTOPPED(status))
        return std::string("stopped by SIG") + signal_name(WSTOPSIG(status));
    // What is left, such as a continued child's status: "status 65535".
    return "status " + std::to_string(status);
}

// The name lacks its "SIG", which callers add. A number without a name gives "?", never null,
// since describe() appends the result to a string.
const char *signal_name(int sig)
{
    const char *name = sigabbrev_np(sig);
    return name != nullptr ? name : "?";
}

std::pair<Fd, Fd> make_terminal(bool raw_mode)
{
    Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    // The other side can be opened only once it is unlocked, so this comes before the open below.
    if (master.get() < 0 || grantpt(master.get()) < 0 || unlockpt(master.get()) < 0)
        fail("posix_openpt");
    Fd child(open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios raw{};
    if (child.get() < 0 || tcgetattr(child.get(), &raw) < 0)
        fail("open terminal");
    // Raw mode passes bytes unchanged; otherwise the terminal's default settings stay, under which
    // a newline is written as "\r\n".
    if (raw_mode)
        cfmakeraw(&raw);
    if (raw_mode && tcsetattr(child.get(), TCSANOW, &raw) < 0)
        fail("tcsetattr");
    return {std::move(master), std::move(child)};
}

} // namespace harness

std::optional<std::string> no_terminal()
{
    // Tried once, at the first call; later calls get the same answer, which is empty where a
    // terminal can be opened.
    static const std::optional<std::string> why = []() -> std::optional<std::string> {
        try {
            harness::make_terminal();
            return std::nullopt;
        } catch (const std::runtime_error &e) {
            return std::string("no pseudo-terminal can be opened here (") + e.what() + ")";
        }
    }();
    return why;
}
