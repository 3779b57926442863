// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// What heapint shares with its caller it leaves as it found it: signal
// dispositions and mask, its descriptors' flags and offsets, terminal modes,
// resource limits and its name. It reads no environment variable of its own.

#include "checks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A caller's set-up, with heapint waiting in its first write to a full pipe
// (or socket) while its state is read; then either the test reads, and it
// must end with its two lines, or the test sends it a signal that must end it.
struct InheritedCase {
    const char *name;
    std::vector<int> ignored, blocked;
    std::vector<std::pair<int, rlimit>> limits;
    In in;
    Out out; // Pipe or Socket
    int in_flags, out_flags;
    std::string err_before;
    int signal; // sent while heapint waits, or 0
};

void PrintTo(const InheritedCase &c, std::ostream *os)
{
    const auto names = [os](const char *what, const std::vector<int> &signals) {
        for (const int sig : signals)
            *os << ", SIG" << sigabbrev_np(sig) << ' ' << what;
    };
    *os << c.name << ": stdin " << c.in << " with flags 0" << std::oct << c.in_flags
        << ", stdout a full " << c.out << " with flags 0" << c.out_flags << std::dec;
    names("ignored", c.ignored);
    names("blocked", c.blocked);
    for (const auto &[resource, l] : c.limits)
        *os << ", limit " << resource << " at " << l.rlim_cur << " of " << l.rlim_max;
    if (!c.err_before.empty())
        *os << ", stderr a file holding " << quoted(c.err_before);
    if (c.signal != 0)
        *os << ", SIG" << sigabbrev_np(c.signal) << " sent while it waits";
}

// A soft limit below the hard one, which the hard one allows.
std::pair<int, rlimit> soft_below_hard(int resource, rlim_t soft)
{
    rlimit l{};
    getrlimit(resource, &l);
    return {resource, {std::min(soft, l.rlim_max), l.rlim_max}};
}

std::string hex(unsigned long long mask)
{
    std::ostringstream s;
    s << std::hex << mask;
    return s.str();
}

Invocation invocation(const InheritedCase &c)
{
    Invocation how;
    how.in = c.in;
    how.out = c.out;
    how.out_full = true;
    how.ignored = c.ignored;
    how.blocked = c.blocked;
    how.limits = c.limits;
    how.in_flags = c.in_flags;
    how.out_flags = c.out_flags;
    how.err_before = c.err_before;
    how.signal_when_held = c.signal;
    how.env = terminal_user(how);
    return how;
}

class Inherited : public TableTest<InheritedCase> {};

TEST_P(Inherited, LeavesItAsItWas)
{
    const InheritedCase &c = GetParam();
    const Result r = run(invocation(c));
    ASSERT_TRUE(r.held.has_value()) << "heapint did not wait in its first write; it ended "
                                    << r.ending << ", standard error " << shown(r.err);
    const Held &h = *r.held;
    EXPECT_EQ(hex(h.ignored), hex(signal_mask(c.ignored))) << "ignored signals (SigIgn)";
    EXPECT_EQ(hex(h.blocked), hex(signal_mask(c.blocked))) << "blocked signals (SigBlk)";
    EXPECT_EQ(hex(h.caught), "0") << "signals with a handler (SigCgt)";
    for (size_t fd = 0; fd < 3; ++fd) {
        EXPECT_EQ(h.fds[fd], r.fds_given[fd]) << "descriptor " << fd;
    }
    EXPECT_EQ(h.limits, r.limits_given) << "resource limits, soft and hard, by number";
    EXPECT_EQ(h.comm, r.comm_given) << "its name";
    // Released, it ends as the caller's signal has it, or with its lines.
    if (c.signal != 0) {
        EXPECT_EQ(r.ending, std::string("killed by SIG") + sigabbrev_np(c.signal));
    } else {
        EXPECT_EQ(r.ending, "exit 0");
        ASSERT_TRUE(r.out.has_value());
        EXPECT_TRUE(is_output(*r.out)) << quoted(*r.out);
    }
    EXPECT_EQ(r.err, c.err_before);
    expect_input_unread(r);
}

const std::vector<int> kCallerSignals = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGTTOU,
                                         SIGTTIN, SIGTSTP, SIGPIPE, SIGXFSZ, SIGCHLD};

// clang-format off
INSTANTIATE_TEST_SUITE_P(Runs, Inherited, testing::Values(
    //            name                         ignored          blocked          limits
    //            stdin     stdout       stdin flags  stdout flags  stderr before     signal
    InheritedCase{"defaults",                  {},              {},              {},
                  In::Pipe, Out::Pipe,   0,           0,            "",               0},
    InheritedCase{"signals_ignored",           kCallerSignals,  {},              {},
                  In::Pipe, Out::Pipe,   0,           0,            "",               0},
    InheritedCase{"signals_blocked",           {},              kCallerSignals,  {},
                  In::Pipe, Out::Pipe,   0,           0,            "",               0},
    InheritedCase{"soft_limits_below_hard",    {},              {},
                  {soft_below_hard(RLIMIT_DATA, 1 << 30), soft_below_hard(RLIMIT_NOFILE, 64),
                   soft_below_hard(RLIMIT_STACK, 1 << 22), soft_below_hard(RLIMIT_AS, 1ULL << 34)},
                  In::Pipe, Out::Pipe,   0,           0,            "",               0},
    InheritedCase{"stdin_nonblocking",         {},              {},              {},
                  In::Pipe, Out::Pipe,   O_NONBLOCK,  0,            "",               0},
    InheritedCase{"stdin_regular_file",        {},              {},              {},
                  In::File, Out::Pipe,   0,           0,            "",               0},
    InheritedCase{"stdout_append",             {},              {},              {},
                  In::Pipe, Out::Pipe,   0,           O_APPEND,     "",               0},
    InheritedCase{"stdout_socket",             {},              {},              {},
                  In::Pipe, Out::Socket, 0,           0,            "",               0},
    InheritedCase{"terminal",                  {},              {},              {},
                  In::Terminal, Out::Terminal, 0,     0,            "",               0},
    InheritedCase{"terminal_signals_ignored",  kCallerSignals,  {},              {},
                  In::Terminal, Out::Terminal, 0,     0,            "",               0},
    InheritedCase{"terminal_sigint",           {},              {},              {},
                  In::Terminal, Out::Terminal, 0,     0,            "",               SIGINT},
    InheritedCase{"stderr_holds_text",         {},              {},              {},
                  In::Pipe, Out::Pipe,   0,           0,            "an earlier line\n", 0},
    InheritedCase{"sigint_while_waiting",      {},              {},              {},
                  In::Pipe, Out::Pipe,   0,           0,            "",               SIGINT},
    InheritedCase{"sigterm_while_waiting",     {},              {},              {},
                  In::Pipe, Out::Pipe,   0,           0,            "",               SIGTERM},
    InheritedCase{"sighup_while_waiting",      {},              {},              {},
                  In::Pipe, Out::Pipe,   0,           0,            "",               SIGHUP}),
    case_name);
// clang-format on

// Terminals in their ordinary (cooked) mode, as a user's are: the kernel
// shows each newline as "\r\n", and the modes are the same after the run.
TEST(Inherited, TerminalModesAreKept)
{
    Invocation how;
    how.in = In::Terminal;
    how.out = Out::Terminal;
    how.err = Err::Terminal;
    how.cooked = true;
    how.env = terminal_user(how);
    require_terminal(how);
    if (IsSkipped() || HasFatalFailure())
        return;
    const Result r = run(how);
    EXPECT_EQ(r.ending, "exit 0");
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.out.has_value());
    std::string out = *r.out;
    for (size_t at = 0; (at = out.find("\r\n", at)) != std::string::npos;)
        out.erase(at, 1); // the kernel's carriage returns, and no others
    EXPECT_TRUE(is_output(out) && out.size() + 2 == r.out->size()) << quoted(*r.out);
    EXPECT_TRUE(r.terminals_kept) << "a terminal's modes changed";
}

// A file that already holds text at the shared offset, as after
// "{ echo earlier; heapint; } >f": the text stays, heapint's lines follow it,
// and the offset and flags are left where the lines ended. Also with
// O_APPEND, which must stay on.
TEST(Inherited, FileOffsetAndFlagsAreKept)
{
    for (const int flags : {0, O_APPEND}) {
        SCOPED_TRACE(flags == 0 ? "without O_APPEND" : "with O_APPEND");
        Invocation how;
        how.out = Out::File;
        how.out_before = "earlier\n";
        how.out_flags = flags;
        const Result r = run(how);
        EXPECT_EQ(r.ending, "exit 0");
        ASSERT_TRUE(r.out.has_value());
        ASSERT_EQ(r.out->rfind(how.out_before, 0), 0u) << quoted(*r.out);
        EXPECT_TRUE(is_output(r.out->substr(how.out_before.size()))) << quoted(*r.out);
        ASSERT_TRUE(r.fds_given[1] && r.fds_after[1]);
        EXPECT_EQ(r.fds_after[1]->flags, r.fds_given[1]->flags);
        EXPECT_EQ(r.fds_after[1]->pos, static_cast<long long>(r.out->size()));
    }
}

// A non-blocking pipe that is full: the first write fails at once with
// EAGAIN, which is reported as any write error is, and not waited out.
TEST(Inherited, FullNonBlockingPipeIsAWriteError)
{
    Invocation how;
    how.out_full = true;
    how.out_flags = O_NONBLOCK;
    const Result r = run(how);
    EXPECT_FALSE(r.held.has_value()) << "heapint waited on a non-blocking pipe";
    EXPECT_EQ(r.ending, "exit 1");
    EXPECT_EQ(r.err, "heapint: write error: Resource temporarily unavailable\n");
    EXPECT_EQ(r.out, "");
}

// The variables the program itself asks for, with getenv or secure_getenv,
// as a preloaded shim (envlog.c) logs them: none but the C++ runtime's own.
// The caller's environment holds what a program might look for.
TEST(Inherited, NoEnvironmentVariableIsRead)
{
    Invocation how;
    how.env = {std::string("LD_LIBRARY_PATH=") + ENVLOG_DIR,
               std::string("LD_PRELOAD=") + ENVLOG_NAME,
               "ENVLOG_FD=3",
               "HOME=/root",
               "TERM=xterm-256color",
               "LANG=C.UTF-8",
               "DEBUG=1",
               "HEAPINT_DEBUG=1",
               "VERBOSE=1",
               "NO_COLOR=1",
               "COLUMNS=80",
               "POSIXLY_CORRECT=1"};
    how.fd3 = true;
    const Result r = run(how);
    expect_success(r);
    ASSERT_NE(r.fd3.find("(loaded)\n"), std::string::npos) << "the shim was not loaded";
    const std::set<std::string> allowed = {"(loaded)", "GLIBCXX_TUNABLES"};
    std::istringstream names(r.fd3);
    for (std::string name; std::getline(names, name);) {
        EXPECT_TRUE(allowed.count(name) == 1) << "heapint read the variable " << name;
    }
}

} // namespace
