// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// What heapint shares with its caller: its descriptors' flags, offsets and
// locks, the files' texts and the terminals' modes, read before and after a
// run; and the caller's side after it, with what changed.

#include "common.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <sstream>
#include <string>

namespace harness {

// Takes and compares two views of what heapint shares with its caller. shared_state() records the
// three streams through descriptors that the harness still holds; look_after() calls it again once
// heapint has ended and appends a sentence to the Result for each difference it finds, with the
// text written to files or left unread. The Streams must therefore stay open until look_after()
// returns, and the first view must come before heapint runs. The put_ functions instead fill a
// State under fixed keys, so that two States can be compared key by key.
std::string fd_text(const std::optional<FdState> &s)
{
    if (!s)
        return "not open";
    std::ostringstream text;
    // Octal, as the O_ constants are usually written. Without std::dec the offset would be octal
    // too: 10 would read 12.
    text << "flags 0" << std::oct << s->flags << std::dec << ", offset " << s->pos;
    return text.str();
}

std::string mask_text(unsigned long long mask)
{
    std::ostringstream text;
    text << std::hex << mask;
    return text.str();
}

void put_descriptors(State &s, const std::vector<std::optional<FdState>> &fds,
                     const std::vector<std::string> &terminal_modes)
{
    // Both vectors need at least three elements, indexed by descriptor number; nothing here checks
    // it.
    for (size_t fd = 0; fd < 3; ++fd) {
        s["descriptor " + std::to_string(fd)] = fd_text(fds[fd]);
        s["descriptor " + std::to_string(fd) + "'s terminal modes"] = terminal_modes[fd];
    }
}

void put_limits(State &s, const Limits &limits)
{
    for (size_t resource = 0; resource < limits.size(); ++resource)
        s[std::string("the ") + kLimitNames[resource] + " limit, soft:hard"] =
            limit_text(limits[resource].first) + ':' + limit_text(limits[resource].second);
}

namespace {

// A descriptor's status flags and offset, or nothing where it is not open.
std::optional<FdState> fd_state(int fd)
{
    if (fd < 0)
        return std::nullopt;
    FdState s;
    s.flags = fcntl(fd, F_GETFL);
    // Seeking by 0 from the current position reads the offset without moving it. It fails on a
    // pipe, a socket or a terminal, which then counts as offset 0.
    const off_t pos = lseek(fd, 0, SEEK_CUR);
    s.pos = pos < 0 ? 0 : pos;
    return s;
}

// The flocks and OFD locks taken through the open file at fd, the one that
// heapint's descriptor shares, one line each, as /proc/self/fdinfo lists
// them (with a POSIX lock of this process's, which the tests never take).
// A lock that another process takes on the same file, which it opened for
// itself, is not among them; one that heapint takes through the descriptor
// it was given, and leaves behind it, is. A POSIX lock of heapint's own
// ends with it.
std::vector<std::string> locks_on(int fd)
{
    if (fd < 0)
        return {};
    const std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
    const Fd info(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (info.get() < 0)
        fail("open " + path);
    std::istringstream lines(read_all(info.get()));
    std::vector<std::string> found;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("lock:", 0) == 0)
            found.push_back(line.substr(line.find_first_not_of(" \t", 5)));
    return found;
}

} // namespace

std::string modes(int fd)
{
    termios t{};
    if (fd < 0 || isatty(fd) != 1 || tcgetattr(fd, &t) < 0)
        return "";
    std::ostringstream s;
    s << std::hex << "iflag " << t.c_iflag << " oflag " << t.c_oflag << " cflag " << t.c_cflag
      << " lflag " << t.c_lflag << " speed " << cfgetispeed(&t) << '/' << cfgetospeed(&t) << " cc";
    // Cast to int, as cc_t is a character type and would be put into the text as raw bytes.
    for (const cc_t c : t.c_cc)
        s << ' ' << static_cast<int>(c);
    return s.str();
}

Shared shared_state(const Streams &s)
{
    Shared shared;
    for (size_t i = 0; i < 3; ++i) {
        shared.fds.push_back(fd_state(s[i].child.get()));
        // Asked of the test's side: on Linux a pseudo-terminal's master reports the modes of its
        // other side. A pipe's end gives "".
        shared.modes.push_back(modes(s[i].test.get()));
        shared.locks.push_back(locks_on(s[i].child.get()));
        shared.texts.push_back(s[i].file ? file_text(s[i].child.get()) : "");
    }
    return shared;
}

namespace {

// heapint's writes to a regular file: from where they began to where it left
// the offset. Where they stray beyond, or leave the rest changed, says so.
std::string written(const Stream &s, const std::string &before, const FdState &after,
                    const std::string &text, const char *what, std::vector<std::string> &changed)
{
    if (after.pos < s.start) {
        changed.push_back(std::string(what) + "'s offset moved back, from " +
                          std::to_string(s.start) + " to " + std::to_string(after.pos));
        return "";
    }
    const auto from = static_cast<size_t>(s.start);
    // The offset can lie past the end of the file, after a seek or a truncation; compare() and
    // substr() throw on a start beyond the text.
    const auto to = std::min(static_cast<size_t>(after.pos), text.size());
    // With "abcdef" before, a start of 2 and "XY" written, to is 4 and the text "abXYef": "ab" and
    // "ef" must match the old text, and "XY" is returned. Where the writes reach the old end or
    // pass it, no old tail is left to compare.
    if (text.compare(0, from, before, 0, from) != 0 ||
        (to < before.size() && text.compare(to, std::string::npos, before, to) != 0))
        changed.push_back(std::string(what) +
                          "'s file changed beyond what was written at its offset");
    return text.substr(from, to - from);
}

} // namespace

void look_after(const Streams &streams, const Shared &before, pid_t foreground, const TempDir &cwd,
                Result &r)
{
    const Shared after = shared_state(streams);
    const char *const names[] = {"standard input", "standard output", "standard error"};
    for (size_t i = 0; i < 3; ++i) {
        const std::string what = names[i];
        if (before.fds[i] && after.fds[i] && before.fds[i]->flags != after.fds[i]->flags) {
            std::ostringstream s;
            // std::oct stays in force on the stream, so the second value is octal as well.
            s << what << "'s status flags went from 0" << std::oct << before.fds[i]->flags
              << " to 0" << after.fds[i]->flags;
            r.changed.push_back(s.str());
        }
        if (before.modes[i] != after.modes[i])
            r.changed.push_back(what + "'s terminal modes went from " + before.modes[i] + " to " +
                                after.modes[i]);
        if (before.locks[i] != after.locks[i])
            r.changed.push_back(what + "'s file has a lock left on it: " +
                                (after.locks[i].empty() ? "" : after.locks[i][0]));
    }
    if (streams.in.file && after.fds[0]) {
        if (after.texts[0] != before.texts[0] || after.fds[0]->pos != before.fds[0]->pos)
            r.changed.emplace_back("standard input's file or its offset changed");
        // What lies past the offset is unread: "abc" at offset 1 leaves "bc".
        r.unread = after.texts[0].substr(static_cast<size_t>(after.fds[0]->pos));
    }
    if (streams.out.file)
        r.out = written(streams.out, before.texts[1], *after.fds[1], after.texts[1], names[1],
                        r.changed);
    if (streams.err.file)
        r.err = written(streams.err, before.texts[2], *after.fds[2], after.texts[2], names[2],
                        r.changed);
    if (streams.in.terminal || streams.in.test.get() >= 0) {
        // A pipe or a terminal: what is queued for reading.
        int queued = 0;
        // The count is taken first because the test may still hold the writing end open: reading
        // until the end of input could then block for ever. The loop stops once that many bytes
        // are in hand.
        if (ioctl(streams.in.child.get(), FIONREAD, &queued) < 0)
            fail("FIONREAD");
        std::string unread;
        char buf[4096];
        while (unread.size() < static_cast<size_t>(queued)) {
            const ssize_t n = read(streams.in.child.get(), buf, sizeof buf);
            if (n <= 0)
                break;
            unread.append(buf, static_cast<size_t>(n));
        }
        r.unread = unread;
    }
    // The folder was made empty for this run, so whatever it holds now was left there.
    for (const std::string &name : cwd.entries())
        r.changed.push_back("the working folder holds " + name);
    const int ctty = streams.controlling();
    // Asked through the master, since tcgetpgrp() on the child's side fails in a process that does
    // not have it as its controlling terminal.
    if (ctty >= 0 && tcgetpgrp(streams[static_cast<size_t>(ctty)].test.get()) != foreground)
        r.changed.push_back(
            "the terminal's foreground group went from " + std::to_string(foreground) + " to " +
            std::to_string(tcgetpgrp(streams[static_cast<size_t>(ctty)].test.get())));
}

} // namespace harness
