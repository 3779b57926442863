// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// run_unchecked(): a run from its start to what it left, step by step,
// each step in the file that its name says.

#include "common.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

const char *const kUnread = "input that heapint must leave unread\n";
const bool have_strace = !std::string(STRACE_PATH).empty();
const bool have_prlimit = !std::string(PRLIMIT_PATH).empty();

namespace harness {
namespace {

// The mask of signals that /proc/PID/status shows for these.
unsigned long long signal_mask(const std::vector<int> &signals)
{
    unsigned long long mask = 0;
    for (const int sig : signals)
        mask |= 1ULL << (sig - 1);
    return mask;
}

// What heapint is given, as the case and the plan have it, named as
// snapshot() (hold.cpp) names what it was found to have. Its group and
// session are known once it has started.
State given(const Invocation &how, const Plan &plan, const Files &files, const Shared &before)
{
    State s;
    s["ignored signals (SigIgn)"] = mask_text(signal_mask(how.ignored));
    s["blocked signals (SigBlk)"] = mask_text(signal_mask(how.blocked));
    s["signals with a handler (SigCgt)"] = mask_text(0);
    Limits limits = plan.limits;
    if (how.limits_by_prlimit)
        for (const Limit &l : how.limits)
            limits[static_cast<size_t>(l.resource)] = {l.soft, l.hard};
    put_limits(s, limits);
    s["its name"] = files.binary.substr(files.binary.rfind('/') + 1).substr(0, 15);
    put_descriptors(s, before.fds, before.modes);
    return s;
}

// Waits for heapint to end, reading its streams, and collects the rest: how
// it left what it shares, what it wrote, and the trace.
void collect(const Invocation &how, Job &job, const Fd &child, Streams &streams,
             const Shared &before, const Files &files, std::string &out_text, Deadline deadline,
             Result &r)
{
    std::string err_text;
    std::vector<std::pair<int, std::string *>> sources;
    if (streams.out.test.get() >= 0)
        sources.emplace_back(streams.out.test.get(), &out_text);
    if (streams.err.test.get() >= 0)
        sources.emplace_back(streams.err.test.get(), &err_text);
    r.ending = wait_for_end(job, child, sources, deadline, streams.fg_ask, r.continued);
    job.heapint_reaped = true;
    look_after(streams, before, how.background && r.continued.empty() ? job.leader : job.group,
               files.cwd, r);
    // Closed now, so that a pipe or terminal reader sees the end.
    for (Stream *s : {&streams.in, &streams.out, &streams.err})
        s->child = Fd();
    while (!sources.empty() && milliseconds_to(deadline) > 0)
        read_some(sources, milliseconds_to(deadline));
    if (out_text.compare(0, streams.filler, std::string(streams.filler, 'x')) != 0)
        throw std::runtime_error("standard output lost the bytes that filled it");
    out_text.erase(0, std::min(streams.filler, out_text.size()));
    if (streams.out.read)
        r.out = out_text;
    if (streams.err.read)
        r.err = err_text;
    if (streams.fd3.get() >= 0)
        r.fd3 = file_text(streams.fd3.get());
    if (files.trace)
        r.trace = parse_trace(file_text(files.trace->fd.get()));
}

} // namespace
} // namespace harness

Result run_unchecked(const Invocation &how)
{
    using namespace harness;
    if (how.trace && !have_strace)
        throw std::runtime_error("strace was not found when the tests were configured");
    if (how.limits_by_prlimit && !have_prlimit)
        throw std::runtime_error("prlimit was not found when the tests were configured");
    if (how.trace && !how.limits.empty() && !how.limits_by_prlimit)
        throw std::runtime_error("a traced run's limits are set by prlimit, on heapint alone");
    Streams streams = open_streams(how);
    const Files files(how);
    auto [exec_read, exec_write] = make_pipe(); // carries the child's errno if exec fails
    const Plan plan = make_plan(how, streams, files, exec_write.get());
    const Shared before = shared_state(streams);
    Result r;
    r.given = given(how, plan, files, before);

    Job job = start(plan);
    const Reaper reaper(job);
    r.given["its process group"] = std::to_string(job.group);
    r.given["its session"] = std::to_string(job.leader);
    exec_write = Fd();
    int exec_errno = 0;
    if (read(exec_read.get(), &exec_errno, sizeof exec_errno) > 0) {
        errno = exec_errno;
        fail(plan.program);
    }
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRunSeconds);
    const Fd child(static_cast<int>(syscall(SYS_pidfd_open, job.heapint, 0)));
    if (child.get() < 0)
        fail("pidfd_open");
    std::string out_text;
    if (how.hold != Hold::None)
        r.held = hold(how, job, child, streams, out_text, deadline);
    collect(how, job, child, streams, before, files, out_text, deadline, r);
    return r;
}
