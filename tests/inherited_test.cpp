// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// What heapint inherits from its caller is as the caller gave it while it
// runs: signal dispositions and mask, its descriptors' flags and offsets,
// terminal modes, resource limits, its name, its session and group. (What
// it leaves after it ends, every run checks.)

#include "checks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

namespace {

// A caller's set-up, with heapint held in a write while its state is read;
// then either the test reads on, and it must end with its two lines, or the
// test sends it a signal, or its reader leaves, which must end it. Every
// process gets these from its execve, and a signal or a reader that leaves
// ends any of them alike, so the manual page does not list them; the table
// catches a heapint whose own code sets a handler, a mask, a limit or a
// mode, or renames itself.
class Inherited : public TableTest<Case> {};

TEST_P(Inherited, IsAsTheCallerGaveIt)
{
    const Invocation &how = GetParam().how;
    const Result r = run_checked(how);
    ASSERT_TRUE(r.held.has_value()) << "heapint did not wait in its write; it ended " << r.ending
                                    << ", standard error " << shown(r.err);
    // Each thing that heapint was given, as it had it while it waited.
    const State &held = r.held->state;
    for (const auto &[what, given] : r.given) {
        const auto found = held.find(what);
        EXPECT_EQ(found == held.end() ? "(not read)" : found->second, given) << what;
    }
    for (const auto &[what, value] : held) {
        EXPECT_EQ(r.given.count(what), 1u) << what << " was read, " << value << ", but not given";
    }
    // The write it was held in: its first line, or the value line.
    if (how.hold == Hold::SecondWrite) {
        EXPECT_EQ(r.held->write_size, static_cast<long long>(kValueLine.size()));
    } else if (r.out && !r.out->empty()) {
        EXPECT_EQ(r.held->write_size, static_cast<long long>(r.out->find('\n') + 1));
    }
    // Released, it ends as the caller's signal has it, or with its lines.
    if (how.signal_when_held != 0) {
        EXPECT_EQ(r.ending, std::string("killed by SIG") + sigabbrev_np(how.signal_when_held));
    } else if (how.reader_leaves_when_held) {
        EXPECT_EQ(r.ending, "killed by SIGPIPE");
        ASSERT_TRUE(r.out.has_value());
        const std::string first =
            how.hold == Hold::SecondWrite ? r.out->substr(0, r.out->find('\n') + 1) : "";
        EXPECT_EQ(*r.out, first) << "what reached the reader before it left";
        if (how.hold == Hold::SecondWrite) {
            EXPECT_TRUE(is_address_line(first)) << in_quotes(*r.out);
        }
    } else {
        EXPECT_EQ(r.ending, "exit 0");
        ASSERT_TRUE(r.out.has_value());
        EXPECT_TRUE(is_output(*r.out)) << in_quotes(*r.out);
    }
    EXPECT_EQ(r.err, "");
}

const std::vector<int> kCallerSignals = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGTTOU,
                                         SIGTTIN, SIGTSTP, SIGPIPE, SIGXFSZ, SIGCHLD};

// Held in its first write, to a full pipe, or a stopped terminal.
Invocation held()
{
    return Invocation().held_at(Hold::FirstWrite);
}

// Held in its second write, to a pipe with room for the longest first line.
Invocation held_second()
{
    return Invocation().held_at(Hold::SecondWrite, longest_address_line());
}

Invocation at_terminal()
{
    return held().stdin_from(In::Terminal).stdout_to(Out::Terminal);
}

Invocation with_signals(Invocation how, bool ignore)
{
    for (const int sig : kCallerSignals)
        ignore ? how.ignoring(sig) : how.blocking(sig);
    return how;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Inherited,
    testing::Values(
        // Held in its first write.
        Case{"defaults", held()}, // the hold alone
        Case{"signals_ignored", with_signals(held(), true)},
        Case{"signals_blocked", with_signals(held(), false)},
        Case{"soft_limits_below_hard", held()
                                           .limit(RLIMIT_DATA, 1 << 30)
                                           .limit(RLIMIT_NOFILE, 64)
                                           .limit(RLIMIT_STACK, 1 << 22)
                                           .limit(RLIMIT_AS, 1ULL << 34)
                                           .limit(RLIMIT_FSIZE, 1 << 20)},
        Case{"stdin_nonblocking", held().stdin_from(In::Pipe, O_NONBLOCK)},
        Case{"stdin_regular_file", held().stdin_from(In::File)},
        Case{"stdout_append", held().stdout_to(Out::Pipe, O_APPEND)},
        Case{"stdout_socket", held().stdout_to(Out::Socket)},
        Case{"stderr_holds_text", held().stderr_file("an earlier line\n")},
        Case{"copy_with_another_name", held().copied_as("hi")},
        Case{"argv0_other_name", held().named("cp")},
        Case{"sigint_while_waiting", held().sending_when_held(SIGINT)},
        Case{"sigterm_while_waiting", held().sending_when_held(SIGTERM)},
        Case{"sighup_while_waiting", held().sending_when_held(SIGHUP)},
        Case{"reader_leaves_at_first_write", held().reader_leaving_when_held()},
        // Held in its second write, the first line having gone through.
        Case{"second_write", held_second()},
        Case{"second_write_signals_ignored", with_signals(held_second(), true)},
        Case{"reader_leaves_at_second_write", held_second().reader_leaving_when_held()},
        Case{"terminal", at_terminal()}, Case{"terminal_cooked", at_terminal().terminals_cooked()},
        Case{"terminal_signals_ignored", with_signals(at_terminal(), true)},
        Case{"terminal_sigint", at_terminal().sending_when_held(SIGINT)},
        Case{"terminal_background", at_terminal().in_background()},
        Case{"terminal_background_cooked", at_terminal().terminals_cooked().in_background()}),
    case_name);

} // namespace
