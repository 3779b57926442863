// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// Waiting for heapint to end, reading its streams meanwhile, within the
// run's time limit.

#include "common.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>

namespace harness {

// Polls once, then takes a single read of up to 4096 bytes from each ready source into its string.
// Sources that have ended leave the list; wake only cuts the wait short and is not read.
void read_some(std::vector<std::pair<int, std::string *>> &sources, int timeout_ms, const Fd *wake)
{
    std::vector<pollfd> fds;
    fds.reserve(sources.size() + 1);
    for (const auto &source : sources)
        fds.push_back({source.first, POLLIN, 0});
    // Last, so that fds[i] still matches sources[i]; poll passes over an entry of -1.
    fds.push_back({wake != nullptr ? wake->get() : -1, POLLIN, 0});
    if (poll(fds.data(), fds.size(), timeout_ms) < 0) {
        if (errno == EINTR)
            return;
        fail("poll");
    }
    std::vector<std::pair<int, std::string *>> open;
    for (size_t i = 0; i < sources.size(); ++i) {
        // A hang-up also sets revents, and the read below then finds the end.
        if (fds[i].revents == 0) {
            open.push_back(sources[i]);
            continue;
        }
        char buf[4096];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0)
            sources[i].second->append(buf, static_cast<size_t>(n));
        else if (n < 0 && errno != EIO &&
                 errno != EINTR) // EIO: a terminal whose other side has closed
            fail("read");
        if (n > 0 || (n < 0 && errno == EINTR))
            open.push_back(sources[i]);
    }
    sources = open;
}

int milliseconds_to(Deadline deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Never negative, which poll would take as no time limit. Part milliseconds are dropped: 0.9
    // ms left gives 0.
    return static_cast<int>(std::max<long long>(0, left.count()));
}

std::string wait_for_end(const Job &job, const Fd &child,
                         std::vector<std::pair<int, std::string *>> &sources, Deadline deadline,
                         const Fd &fg_ask, std::string &continued)
{
    std::string stopped;
    for (;;) {
        int status = 0;
        // WNOHANG gives 0 while nothing has changed, so the streams are still drained; WUNTRACED
        // reports stops too.
        const pid_t got = waitpid(job.heapint, &status, WNOHANG | WUNTRACED);
        if (got < 0 && errno != EINTR)
            fail("waitpid");
        // Only the first stop is answered this way: once continued is filled, another stop goes to
        // the branch below and kills.
        if (got > 0 && WIFSTOPPED(status) && fg_ask.get() >= 0 && continued.empty()) {
            continued = describe(status);
            write_all(fg_ask.get(), "f");
        } else if (got > 0 && WIFSTOPPED(status)) {
            stopped = describe(status);
            kill(job.heapint, SIGKILL);
        } else if (got > 0) {
            // An earlier stop or timeout is returned instead of the SIGKILL it led to.
            return stopped.empty() ? describe(status) : stopped;
        }
        // Setting stopped keeps this to one pass; the loop then goes on until waitpid reaps the
        // child.
        if (milliseconds_to(deadline) == 0 && stopped.empty()) {
            stopped = "still running after " + std::to_string(kRunSeconds) + " s";
            kill(-job.group, SIGKILL);
            kill(job.heapint, SIGKILL);
        }
        // The pidfd wakes this at the exit; a stop is seen within 10 ms.
        read_some(sources, std::min(10, std::max(1, milliseconds_to(deadline))),
                  has_ended(child) ? nullptr : &child);
    }
}

} // namespace harness
