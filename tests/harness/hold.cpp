// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// Holding heapint in a write while its state is read from /proc/PID and
// prlimit(2); then doing to it what the case says (a signal, a reader that
// leaves) and letting it go.

#include "common.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <sstream>
#include <string>

namespace harness {

bool has_ended(const Fd &child)
{
    pollfd ended = {child.get(), POLLIN, 0};
    return poll(&ended, 1, 0) > 0;
}

namespace {

// The text of /proc/PID/NAME, "" where there is no such file (a descriptor
// that is not open), or nothing once the child has ended. While it exits,
// the kernel gives its files to root alone (mode 0400) from the moment its
// memory is released, before its pidfd reports the exit: a read that fails
// is retried until the pidfd does, or a live child that stays unreadable
// fails the test at the deadline.
std::optional<std::string> read_proc(pid_t pid, const Fd &child, const std::string &name,
                                     Deadline deadline)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    for (;;) {
        const Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0 && errno == ENOENT && !has_ended(child))
            return "";
        if (fd.get() >= 0) {
            std::string text;
            char buf[4096];
            ssize_t n = 0;
            while ((n = read(fd.get(), buf, sizeof buf)) > 0)
                text.append(buf, static_cast<size_t>(n));
            if (n == 0)
                return text;
        }
        const int error = errno;
        if (has_ended(child))
            return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) {
            errno = error;
            fail("read " + path + " of a live child");
        }
        usleep(1000);
    }
}

// The value of a "Name:\tvalue" line of /proc/PID/status or fdinfo.
std::string field(const std::string &text, const std::string &name)
{
    const size_t at = text.find(name + ":\t");
    if (at == std::string::npos)
        return "";
    const size_t from = at + name.size() + 2;
    return text.substr(from, text.find('\n', from) - from);
}

// The size of the write to descriptor 1 that the child waits in, or 0 where
// it waits in none, from the call's number and its arguments, which the
// kernel shows only while the call sleeps ("running" where the child runs);
// nothing once it has ended.
std::optional<long long> waiting_write(pid_t pid, const Fd &child, Deadline deadline)
{
    const std::optional<std::string> call = read_proc(pid, child, "syscall", deadline);
    if (!call || has_ended(child))
        return std::nullopt;
    const std::string write_to_stdout = std::to_string(SYS_write) + " 0x1 ";
    if (call->rfind(write_to_stdout, 0) != 0)
        return 0;
    std::istringstream args(call->substr(write_to_stdout.size()));
    std::string buffer;
    std::string size;
    args >> buffer >> size;
    return std::stoll(size, nullptr, 16);
}

// The child's state while it waits in its write, or nothing where it has
// ended, or begun to, before all was read: its descriptors are then gone.
std::optional<Held> snapshot(pid_t pid, const Fd &child, const Streams &streams, Deadline deadline)
{
    const auto read = [&](const std::string &name) {
        return read_proc(pid, child, name, deadline);
    };
    Held h;
    State &s = h.state;
    const std::optional<std::string> status = read("status");
    const std::optional<std::string> stat = read("stat");
    if (!status || !stat)
        return std::nullopt;
    s["ignored signals (SigIgn)"] = mask_text(std::stoull(field(*status, "SigIgn"), nullptr, 16));
    s["blocked signals (SigBlk)"] = mask_text(std::stoull(field(*status, "SigBlk"), nullptr, 16));
    s["signals with a handler (SigCgt)"] =
        mask_text(std::stoull(field(*status, "SigCgt"), nullptr, 16));
    // After the name in brackets: state, parent, group and session.
    std::istringstream after_name(stat->substr(stat->rfind(')') + 1));
    std::string state;
    long long parent = 0;
    long long group = 0;
    long long session = 0;
    after_name >> state >> parent >> group >> session;
    s["its process group"] = std::to_string(group);
    s["its session"] = std::to_string(session);
    std::vector<std::optional<FdState>> fds;
    std::vector<std::string> terminal_modes;
    for (size_t fd = 0; fd < 3; ++fd) {
        const std::optional<std::string> info = read("fdinfo/" + std::to_string(fd));
        if (!info)
            return std::nullopt;
        terminal_modes.push_back(modes(streams[fd].test.get()));
        if (info->empty()) {
            fds.emplace_back(); // not open
            continue;
        }
        FdState f;
        // fdinfo adds the descriptor's own close-on-exec flag to the file's.
        f.flags = static_cast<int>(std::stoul(field(*info, "flags"), nullptr, 8)) & ~O_CLOEXEC;
        f.pos = std::stoll(field(*info, "pos"));
        fds.emplace_back(f);
    }
    put_descriptors(s, fds, terminal_modes);
    Limits limits;
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
        rlimit l{};
        if (prlimit(pid, static_cast<__rlimit_resource>(resource), nullptr, &l) < 0)
            return std::nullopt;
        limits.emplace_back(l.rlim_cur, l.rlim_max);
    }
    put_limits(s, limits);
    const std::optional<std::string> comm = read("comm");
    const std::optional<std::string> maps = read("maps");
    if (!comm || !maps || comm->empty())
        return std::nullopt;
    s["its name"] = comm->substr(0, comm->size() - 1); // less its newline
    h.maps = *maps;
    // Still waiting, so that all of it was read from a child held there.
    const std::optional<long long> size = waiting_write(pid, child, deadline);
    if (!size || *size == 0)
        return std::nullopt;
    h.write_size = *size;
    return h;
}

} // namespace

std::optional<Held> hold(const Invocation &how, const Job &job, const Fd &child, Streams &streams,
                         std::string &out_text, Deadline deadline)
{
    std::optional<Held> held;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::optional<long long> size = waiting_write(job.heapint, child, deadline);
        if (!size)
            break;
        if (*size > 0) {
            held = snapshot(job.heapint, child, streams, deadline);
            break;
        }
        usleep(1000);
    }
    if (held && how.signal_when_held != 0)
        kill(job.heapint, how.signal_when_held);
    if (held && how.reader_leaves_when_held) {
        // What has reached the pipe so far, copied by tee(2), which leaves
        // it there, so that heapint still waits; then the reader is gone.
        auto [copy, copy_end] = make_pipe();
        if (fcntl(copy_end.get(), F_SETPIPE_SZ, 1 << 20) < 0 ||
            tee(streams.out.test.get(), copy_end.get(), 1 << 20, SPLICE_F_NONBLOCK) < 0)
            fail("tee");
        copy_end = Fd();
        out_text = read_all(copy.get());
        streams.out.test = Fd();
    }
    if (streams.stopped.get() >= 0 && tcflow(streams.stopped.get(), TCOON) < 0)
        fail("restart the terminal");
    streams.stopped = Fd();
    return held;
}

} // namespace harness
