// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// heapint's standard streams, set up as a case says: pipes, files, sockets,
// terminals, /dev/null, /dev/full or closed, and filled or stopped where
// heapint is to be held in a write.

#include "common.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>

namespace harness {
namespace {

Stream pipe_to_test(bool reader_gone)
{
    Stream s;
    std::tie(s.test, s.child) = make_pipe();
    if (reader_gone)
        s.test = Fd();
    s.read = !reader_gone;
    return s;
}

Stream terminal_stream(const Invocation &how)
{
    Stream s;
    std::tie(s.test, s.child) = make_terminal(!how.cooked);
    s.terminal = true;
    if (how.tostop) { // as stty tostop sets it
        termios t{};
        if (tcgetattr(s.child.get(), &t) < 0)
            fail("tcgetattr");
        t.c_lflag |= TOSTOP;
        if (tcsetattr(s.child.get(), TCSANOW, &t) < 0)
            fail("tcsetattr");
    }
    s.read = true;
    return s;
}

Stream file_stream(const std::string &text, long long pos)
{
    Stream s;
    s.child = temp_file();
    s.file = true;
    write_all(s.child.get(), text);
    if (lseek(s.child.get(), pos, SEEK_SET) != pos)
        fail("lseek");
    return s;
}

Stream input_stream(const Invocation &how)
{
    Stream s;
    switch (how.in) {
    case In::Pipe: // the test keeps the write end, so that a read waits rather than meets the end
        std::tie(s.child, s.test) = make_pipe();
        write_all(s.test.get(), kUnread);
        break;
    case In::File:
        s = file_stream(kUnread, 0);
        break;
    case In::Null:
        s.child = Fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
        break;
    case In::Terminal: {
        // Typed ahead: queued once the line discipline has taken it in.
        s = terminal_stream(how);
        write_all(s.test.get(), kUnread);
        int queued = 0;
        for (int tries = 0; queued != static_cast<int>(std::strlen(kUnread)); ++tries) {
            if (tries == 5000)
                throw std::runtime_error("the input typed ahead was not queued in 5 s");
            usleep(1000);
            if (ioctl(s.child.get(), FIONREAD, &queued) < 0)
                fail("FIONREAD");
        }
        break;
    }
    case In::Closed:
        break;
    }
    return s;
}

Stream output_stream(const Invocation &how)
{
    Stream s;
    int ends[2];
    switch (how.out) {
    case Out::Socket:
    case Out::SocketNoPeer:
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0)
            fail("socketpair");
        s.test = Fd(ends[0]);
        s.child = Fd(ends[1]);
        if (how.out == Out::SocketNoPeer)
            s.test = Fd();
        s.read = how.out == Out::Socket;
        break;
    case Out::Pipe:
    case Out::PipeNoReader:
        s = pipe_to_test(how.out == Out::PipeNoReader);
        break;
    case Out::File:
        s = file_stream(how.out_text,
                        how.out_pos.value_or(static_cast<long long>(how.out_text.size())));
        // Under O_APPEND, the writes go to the end, wherever the offset was.
        s.start = (how.out_flags & O_APPEND) != 0
                      ? static_cast<long long>(how.out_text.size())
                      : how.out_pos.value_or(static_cast<long long>(how.out_text.size()));
        break;
    case Out::Terminal:
        s = terminal_stream(how);
        break;
    case Out::Full:
        s.child = Fd(open("/dev/full", O_WRONLY | O_CLOEXEC));
        if (s.child.get() < 0)
            fail("open /dev/full");
        break;
    case Out::Closed:
        break;
    }
    return s;
}

Stream error_stream(const Invocation &how)
{
    switch (how.err) {
    case Err::File: {
        Stream s = file_stream(how.err_text, static_cast<long long>(how.err_text.size()));
        s.start = static_cast<long long>(how.err_text.size());
        return s;
    }
    case Err::Pipe:
    case Err::PipeNoReader:
        return pipe_to_test(how.err == Err::PipeNoReader);
    case Err::Terminal:
        return terminal_stream(how);
    case Err::Closed:
        break;
    }
    return {};
}

// Fills a pipe or a socket, so that the next write to it waits for a
// reader, without changing its flags; for a hold at the second write, a
// pipe is left with the invocation's room. Returns the bytes written.
size_t fill(int fd, const Invocation &how)
{
    const size_t room = how.hold == Hold::SecondWrite ? how.hold_room : 0;
    if (how.hold == Hold::SecondWrite && room == 0)
        throw std::runtime_error("a hold at the second write needs room for the first line");
    const int pipe_size = fcntl(fd, F_GETPIPE_SZ);
    if (pipe_size > 0) { // an empty pipe takes what fits in one write
        const size_t size = static_cast<size_t>(pipe_size) - room;
        write_all(fd, std::string(size, 'x'));
        return size;
    }
    if (room != 0)
        throw std::runtime_error("only a pipe can be held with room in it");
    size_t filled = 0;
    const std::string chunk(4096, 'x');
    for (;;) {
        const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN)
            return filled;
        if (n < 0)
            fail("send");
        filled += static_cast<size_t>(n);
    }
}

} // namespace

Streams open_streams(const Invocation &how)
{
    Streams s;
    s.in = input_stream(how);
    s.out = output_stream(how);
    s.err = error_stream(how);
    if (how.fd3)
        s.fd3 = temp_file();
    if (how.foreground_when_stopped)
        std::tie(s.fg_request, s.fg_ask) = make_pipe();
    const std::pair<const Fd *, int> flags[] = {
        {&s.in.child, how.in_flags}, {&s.out.child, how.out_flags}, {&s.err.child, how.err_flags}};
    for (const auto &[fd, add] : flags)
        if (add != 0 && fcntl(fd->get(), F_SETFL, fcntl(fd->get(), F_GETFL) | add) < 0)
            fail("fcntl");
    if (how.hold == Hold::FirstWrite && how.out == Out::Terminal) {
        const std::string path = "/proc/self/fd/" + std::to_string(s.out.child.get());
        s.stopped = Fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (s.stopped.get() < 0 || tcflow(s.stopped.get(), TCOOFF) < 0)
            fail("stop the terminal");
    } else if (how.hold != Hold::None) {
        s.filler = fill(s.out.child.get(), how);
    }
    return s;
}

} // namespace harness
