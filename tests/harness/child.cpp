// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// The child's set-up: the files of a run, the command that runs heapint
// (under strace or prlimit where asked for), and the plan that the child
// follows after the fork to become heapint.

#include "common.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <string>

namespace harness {

Files::Files(const Invocation &how) : cwd("cwd")
{
    if (!how.copy_name.empty()) {
        copy.emplace("copy");
        binary = copy->path + "/" + how.copy_name;
        const Fd from(open(HEAPINT_PATH, O_RDONLY | O_CLOEXEC));
        const Fd to(open(binary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
        if (from.get() < 0 || to.get() < 0)
            fail("copy " + binary);
        write_all(to.get(), read_all(from.get()));
    }
    if (how.trace)
        trace.emplace("trace");
}

namespace {

// The limits that the child sets for how, from this process's own.
Limits child_limits(const Invocation &how)
{
    Limits limits;
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
        rlimit l{};
        getrlimit(resource, &l);
        limits.emplace_back(l.rlim_cur, l.rlim_max);
    }
    limits[RLIMIT_CPU] = {10, 10};
    limits[RLIMIT_CORE].first = std::min<rlim_t>(1, limits[RLIMIT_CORE].second);
    if (!how.limits_by_prlimit)
        for (const Limit &l : how.limits)
            limits[static_cast<size_t>(l.resource)] = {l.soft, l.hard};
    return limits;
}

// The command that runs heapint: strace and prlimit where asked for, then
// the binary.
std::vector<std::string> command(const Invocation &how, const Files &files)
{
    std::vector<std::string> args;
    if (how.trace) {
        // --seccomp-bpf: stop at the traced calls only (a wrapper's start-up
        // is otherwise slow). -qq: no notes of its own; -xx -s 4096: whole
        // buffers, every byte hex-escaped.
        const std::string writes =
            "write,writev,pwrite64,pwritev,pwritev2,sendfile,splice,vmsplice,tee,copy_file_range";
        const std::string traced = how.trace_files ? "%file,%network," + writes : writes;
        args = {STRACE_PATH, "-f", "--seccomp-bpf", "-qq", "-xx", "-s", "4096"};
        args.insert(args.end(), {"-e", "trace=" + traced, "-o", files.trace->path});
        for (const std::string &e : how.env) // for heapint alone
            args.insert(args.end(), {"-E", e});
        args.insert(args.end(), how.strace_options.begin(), how.strace_options.end());
        args.emplace_back("--");
    }
    if (how.limits_by_prlimit) {
        args.emplace_back(PRLIMIT_PATH);
        for (const Limit &l : how.limits)
            args.push_back(std::string("--") + kLimitNames[l.resource] + '=' + limit_text(l.soft) +
                           ':' + limit_text(l.hard));
        args.emplace_back("--");
    }
    args.push_back(args.empty() && how.argv0 ? *how.argv0 : files.binary);
    args.insert(args.end(), how.args.begin(), how.args.end());
    return args;
}

} // namespace

Plan make_plan(const Invocation &how, const Streams &streams, const Files &files, int exec_report)
{
    Plan plan(how);
    plan.args = command(how, files);
    plan.program = how.trace ? STRACE_PATH : how.limits_by_prlimit ? PRLIMIT_PATH : files.binary;
    plan.argv = c_strings(plan.args);
    plan.env = how.trace ? std::vector<std::string>{} : how.env; // strace passes how.env on
    plan.envp = c_strings(plan.env);
    for (size_t i = 0; i < 3; ++i)
        plan.sources[i] = streams[i].child.get();
    plan.sources[3] = streams.fd3.get();
    const int ctty = streams.controlling();
    plan.ctty = ctty < 0 ? -1 : streams[static_cast<size_t>(ctty)].child.get();
    if (how.background && ctty < 0)
        throw std::runtime_error("a run in the background needs a terminal");
    if ((how.orphaned || how.foreground_when_stopped) && !how.background)
        throw std::runtime_error("only a run in the background can be orphaned or brought to the "
                                 "foreground");
    plan.fg_request = streams.fg_request.get();
    if (plan.ctty >= 0) {
        const char *path = ttyname(plan.ctty);
        if (path == nullptr)
            fail("ttyname");
        plan.ctty_path = path;
    }
    plan.limits = child_limits(how);
    plan.cwd = files.cwd.path;
    plan.exec_report = exec_report;
    return plan;
}

[[noreturn]] void become_heapint(const Plan &plan, pid_t group)
{
    if (group != getpgrp() && setpgid(0, group) < 0)
        _exit(125);
    // Moved above 3 first, so that none is clobbered by the dup2 of another.
    int moved[4];
    for (int i = 0; i < 4; ++i)
        moved[i] = plan.sources[i] < 0 ? -1 : fcntl(plan.sources[i], F_DUPFD_CLOEXEC, 4);
    const int report = fcntl(plan.exec_report, F_DUPFD_CLOEXEC, 4);
    for (int i = 0; i < 4; ++i) {
        if (moved[i] < 0)
            close(i);
        else
            dup2(moved[i], i);
    }
    // Nothing else of this process's is handed on, whatever opened it.
    close_range(4, ~0U, CLOSE_RANGE_CLOEXEC);
    // Every signal at its default action, those that the C library keeps
    // for its threads too, which signal() refuses: by the system call, with
    // the kernel's struct sigaction as x86-64 lays it out.
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned char mask[_NSIG / 8]; // the kernel's signal set, a bit a signal
    } default_action = {SIG_DFL, 0, nullptr, {}};
    for (int sig = 1; sig < NSIG; ++sig)
        syscall(SYS_rt_sigaction, sig, &default_action, nullptr, sizeof default_action.mask);
    for (const int sig : plan.how.ignored)
        static_cast<void>(signal(sig, SIG_IGN));
    sigset_t mask;
    sigemptyset(&mask);
    for (const int sig : plan.how.blocked)
        sigaddset(&mask, sig);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    // A soft core limit of 1 byte: a regression that aborts leaves no core
    // file behind. A regression that spins (a new-handler that returns, say)
    // is stopped by SIGXCPU, where a run takes milliseconds.
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
        const rlimit l{plan.limits[resource].first, plan.limits[resource].second};
        if (setrlimit(resource, &l) < 0)
            _exit(125);
    }
    if (chdir(plan.cwd.c_str()) < 0)
        _exit(125);
    execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
    const int error = errno;
    if (write(report, &error, sizeof error) < 0)
        _exit(126);
    _exit(127);
}

} // namespace harness
