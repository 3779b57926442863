// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// heapint run as a user's script runs it: its two lines and exit 0 whatever
// the arguments and streams, and each failure's report and exit status.

#include "checks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/personality.h>

#include <csignal>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

// Exit 0 and the two lines, whatever a caller hands heapint: arguments, a
// name, and streams of every kind, flags and offset. The rows at a terminal
// in the background meet the kernel's job control, which treats every
// process alike and which the manual page leaves out; they stay to catch a
// heapint that meddles with its signals or its terminal.
class Success : public TableTest<Case> {};

TEST_P(Success, PrintsTheTwoLinesAndExitsZero)
{
    expect_success(run_checked(GetParam().how));
}

// A job in the background of its terminal, with tostop on.
Invocation tostop_background()
{
    return Invocation().stdout_to(Out::Terminal).stopping_background_writes().in_background();
}

// A file that already holds text at the shared offset, as after
// "{ echo earlier; heapint; } >f", or whose offset stands before its end.
const std::string kEarlier = "earlier\n";
const std::string kToOverwrite = "text that stands after the offset, to be written over\n";

// Standard input is by default an open pipe holding a line: a read either
// takes the line or waits, until the run's time limit, for more.
INSTANTIATE_TEST_SUITE_P(
    Runs, Success,
    testing::Values(
        Case{"no_arguments", Invocation()},
        // What a user tries first, each alone (as argv[1]) and all together.
        Case{"argument_help", Invocation().arguments({"--help"})},
        Case{"argument_version", Invocation().arguments({"--version"})},
        Case{"argument_h", Invocation().arguments({"-h"})},
        Case{"argument_V", Invocation().arguments({"-V"})},
        Case{"argument_v", Invocation().arguments({"-v"})},
        Case{"argument_usage", Invocation().arguments({"--usage"})},
        Case{"argument_dashdash", Invocation().arguments({"--"})},
        Case{"arguments_ignored",
             Invocation().arguments({"--help", "--version", "-h", "-V", "--", "-x", "42", "", "-v",
                                     "--verbose", "-q", "--usage", "-?", "help", "-"})},
        Case{"stdin_regular_file", Invocation().stdin_from(In::File)},
        Case{"stdin_null", Invocation().stdin_from(In::Null)},
        Case{"stdin_terminal", Invocation().stdin_from(In::Terminal)},
        Case{"stdin_closed", Invocation().stdin_from(In::Closed)},
        Case{"stdout_regular_file", Invocation().stdout_to(Out::File)},
        Case{"stdout_file_after_text", Invocation().stdout_file(kEarlier)},
        Case{"stdout_file_append", Invocation().stdout_file(kEarlier, {}, O_APPEND)},
        Case{"stdout_file_offset_before_end",
             Invocation().stdout_file(kEarlier + kToOverwrite + kToOverwrite,
                                      static_cast<long long>(kEarlier.size()))},
        Case{"stdout_socket", Invocation().stdout_to(Out::Socket)},
        Case{"stdout_terminal", Invocation().stdout_to(Out::Terminal)},
        Case{"stderr_terminal", Invocation().stderr_to(Err::Terminal)},
        Case{"stderr_pipe", Invocation().stderr_to(Err::Pipe)},
        Case{"all_terminals", at_terminals()},
        // Terminals in their ordinary (cooked) mode, as a user's are, where the
        // kernel shows each newline as "\r\n".
        Case{"all_terminals_cooked", at_terminals().terminals_cooked()},
        // A job in the background of its terminal, which with tostop off, as
        // a terminal starts, nothing stops, even where its group is orphaned.
        Case{"background", Invocation().stdout_to(Out::Terminal).in_background()},
        Case{"background_orphaned",
             Invocation().stdout_to(Out::Terminal).in_background().in_orphaned_group()},
        Case{"background_cooked", Invocation()
                                      .stdin_from(In::Terminal)
                                      .stdout_to(Out::Terminal)
                                      .terminals_cooked()
                                      .in_background()},
        // With tostop on, in the foreground, or in the background where the
        // caller ignores or blocks SIGTTOU, which the kernel then does not send.
        Case{"tostop_foreground",
             Invocation().stdout_to(Out::Terminal).stopping_background_writes()},
        Case{"tostop_foreground_cooked",
             at_terminals().terminals_cooked().stopping_background_writes()},
        Case{"tostop_background_sigttou_ignored", tostop_background().ignoring(SIGTTOU)},
        Case{"tostop_background_sigttou_blocked", tostop_background().blocking(SIGTTOU)},
        Case{"tostop_background_orphaned_sigttou_ignored",
             tostop_background().in_orphaned_group().ignoring(SIGTTOU)},
        // Another name, as a link or an exec with another argv[0] gives it.
        Case{"argv0_other_name", Invocation().named("cp")},
        Case{"argv0_empty", Invocation().named("")}),
    case_name);

// A failure: how heapint ends, and the report it must make on standard
// error ("" for none), which is checked where standard error can be read,
// and in the one write made to it where the run is traced. The rows with
// no reader hold heapint to the manual page's word on SIGPIPE. The tostop
// rows are job control again, the same for any process: they catch a
// heapint that would handle SIGTTOU, or hide the error that an orphaned
// group's write gets.
class Failure : public TableTest<OutcomeCase> {};

TEST_P(Failure, EndsAsTheCaseSays)
{
    const OutcomeCase &c = GetParam();
    const Result r = run_checked(c.how);
    EXPECT_EQ(r.ending, c.expected.ending);
    EXPECT_FALSE(r.held.has_value()) << "heapint waited in a write that fails";
    if (r.err) {
        EXPECT_EQ(in_quotes(*r.err), in_quotes(c.expected.err)) << "standard error";
    }
    if (r.trace)
        expect_report_in_one_write(*r.trace, c.expected.err);
    // Nothing reached standard output, where that can be seen.
    if (r.out) {
        EXPECT_EQ(in_quotes(*r.out), "\"\"");
    }
}

Invocation out_of_memory()
{
    return Invocation().environment(failmalloc("int"));
}

// The report is the same whatever heapint is called and whatever else is
// closed; a pipe with no reader on standard error ends it as one on standard
// output does. Where standard error cannot be read, the trace shows the
// report that heapint tried to write.
INSTANTIATE_TEST_SUITE_P(
    Runs, Failure,
    testing::Values(
        OutcomeCase{"stdout_closed", Invocation().stdout_to(Out::Closed), {"exit 1", kBadFdError}},
        OutcomeCase{"stdout_full", Invocation().stdout_to(Out::Full), {"exit 1", kFullError}},
        OutcomeCase{
            "reader_gone", Invocation().stdout_to(Out::PipeNoReader), {"killed by SIGPIPE", ""}},
        OutcomeCase{"reader_gone_sigpipe_ignored",
                    Invocation().stdout_to(Out::PipeNoReader).ignoring(SIGPIPE),
                    {"exit 1", kBrokenPipe}},
        OutcomeCase{"reader_gone_sigpipe_blocked",
                    Invocation().stdout_to(Out::PipeNoReader).blocking(SIGPIPE),
                    {"exit 1", kBrokenPipe}},
        // A stream socket whose peer has gone fails a write with EPIPE, as a
        // pipe does, and the kernel sends SIGPIPE with it.
        OutcomeCase{"socket_peer_gone",
                    Invocation().stdout_to(Out::SocketNoPeer),
                    {"killed by SIGPIPE", ""}},
        OutcomeCase{"socket_peer_gone_sigpipe_ignored",
                    Invocation().stdout_to(Out::SocketNoPeer).ignoring(SIGPIPE),
                    {"exit 1", kBrokenPipe}},
        // A full pipe that does not block: the first write fails at once with
        // EAGAIN, which is reported as any write error is, and not waited out.
        OutcomeCase{"full_nonblocking_pipe",
                    Invocation().stdout_to(Out::Pipe, O_NONBLOCK).held_at(Hold::FirstWrite),
                    {"exit 1", write_error_report("Resource temporarily unavailable")}},
        OutcomeCase{"out_of_memory", out_of_memory(), {"exit 1", kOutOfMemory}},
        // With tostop on, a job in the background is stopped at its first
        // write to its terminal (and here killed then, writing nothing); in
        // an orphaned group, which no shell could bring back, the write fails.
        OutcomeCase{"tostop_background", tostop_background(), {"stopped by SIGTTOU", ""}},
        OutcomeCase{"tostop_background_orphaned",
                    tostop_background().in_orphaned_group(),
                    {"exit 1", write_error_report("Input/output error")}},
        OutcomeCase{"stdout_full_argv0_other_name",
                    Invocation().stdout_to(Out::Full).named("cp"),
                    {"exit 1", kFullError}},
        OutcomeCase{"stdout_full_argv0_empty",
                    Invocation().stdout_to(Out::Full).named(""),
                    {"exit 1", kFullError}},
        OutcomeCase{"out_of_memory_argv0_other_name",
                    out_of_memory().named("cp"),
                    {"exit 1", kOutOfMemory}},
        OutcomeCase{"stdout_full_stdin_closed",
                    Invocation().stdout_to(Out::Full).stdin_from(In::Closed),
                    {"exit 1", kFullError}},
        OutcomeCase{"stdout_full_stderr_terminal",
                    Invocation().stdout_to(Out::Full).stderr_to(Err::Terminal),
                    {"exit 1", kFullError}},
        OutcomeCase{"out_of_memory_stderr_terminal",
                    out_of_memory().stderr_to(Err::Terminal),
                    {"exit 1", kOutOfMemory}},
        OutcomeCase{"stdout_full_stderr_closed",
                    Invocation().stdout_to(Out::Full).stderr_to(Err::Closed).traced(),
                    {"exit 1", kFullError}},
        OutcomeCase{"stdout_full_stderr_reader_gone",
                    Invocation().stdout_to(Out::Full).stderr_to(Err::PipeNoReader),
                    {"killed by SIGPIPE", kFullError}},
        OutcomeCase{"stdout_full_stderr_reader_gone_sigpipe_ignored",
                    Invocation()
                        .stdout_to(Out::Full)
                        .stderr_to(Err::PipeNoReader)
                        .ignoring(SIGPIPE)
                        .traced(),
                    {"exit 1", kFullError}},
        OutcomeCase{"out_of_memory_stderr_reader_gone",
                    out_of_memory().stderr_to(Err::PipeNoReader),
                    {"killed by SIGPIPE", kOutOfMemory}},
        OutcomeCase{"out_of_memory_stderr_reader_gone_sigpipe_blocked",
                    out_of_memory().stderr_to(Err::PipeNoReader).blocking(SIGPIPE).traced(),
                    {"exit 1", kOutOfMemory}}),
    case_name);

// With tostop on, a job in the background is stopped at its first write;
// once the test, as fg would, gives its group the terminal and continues it,
// it writes its two lines. The stop and the resumption are the kernel's and
// a shell's, for any job; what this guards is heapint's part, both lines
// written whole after it, none lost or doubled.
class Continued : public TableTest<Case> {};

TEST_P(Continued, WritesItsLinesInTheForeground)
{
    const Result r = run_checked(GetParam().how);
    EXPECT_EQ(r.continued, "stopped by SIGTTOU") << "how it was stopped in the background";
    expect_success(r);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Continued,
    testing::Values(
        // At a raw terminal, and at a user's, cooked.
        Case{"tostop_background", tostop_background().brought_to_foreground_when_stopped()},
        Case{"tostop_background_cooked", at_terminals()
                                             .terminals_cooked()
                                             .stopping_background_writes()
                                             .in_background()
                                             .brought_to_foreground_when_stopped()}),
    case_name);

TEST(Addresses, VaryFromRunToRun)
{
    std::ifstream aslr("/proc/sys/kernel/randomize_va_space");
    int level = 0;
    if (!(aslr >> level) || level == 0)
        GTEST_SKIP() << "address space randomisation is off on this machine";
    // heapint inherits the personality of this process, which setarch -R gives.
    const int persona = personality(0xffffffff);
    if (persona != -1 && (persona & ADDR_NO_RANDOMIZE) != 0)
        GTEST_SKIP() << "address space randomisation is off for this process (setarch -R)";
    std::set<std::string> addresses;
    for (int i = 0; i < 8; ++i) {
        const Result r = run_checked(Invocation());
        expect_success(r);
        addresses.insert(address_of(r.out.value_or("")));
    }
    EXPECT_GT(addresses.size(), 1u);
}

} // namespace
