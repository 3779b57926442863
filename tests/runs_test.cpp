// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// heapint run as a user's script runs it: its two lines and exit 0 whatever
// the arguments and streams, and each failure's report and exit status.

#include "checks.h"

#include <gtest/gtest.h>

#include <sys/personality.h>

#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

struct SuccessCase {
    const char *name;
    std::vector<std::string> args;
    In in;
    Out out;
    Err err;
    std::optional<std::string> argv0; // by default heapint's path
};

void PrintTo(const SuccessCase &c, std::ostream *os)
{
    *os << c.name << ": arguments {";
    for (const std::string &a : c.args)
        *os << (&a == c.args.data() ? "\"" : ", \"") << a << '"';
    *os << "}, stdin " << c.in << ", stdout " << c.out << ", stderr " << c.err;
    if (c.argv0)
        *os << ", argv[0] \"" << *c.argv0 << '"';
}

Invocation invocation(const SuccessCase &c)
{
    Invocation how;
    how.args = c.args;
    how.in = c.in;
    how.out = c.out;
    how.err = c.err;
    how.argv0 = c.argv0;
    how.env = terminal_user(how);
    return how;
}

class Success : public TableTest<SuccessCase> {};

TEST_P(Success, PrintsTheTwoLinesAndExitsZero)
{
    expect_success(run(invocation(GetParam())));
}

// Standard input is by default an open pipe holding a line: a read either
// takes the line or waits, until the run's time limit, for more.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Runs, Success, testing::Values(
    //          name                   arguments                      stdin         stdout         stderr         argv[0]
    SuccessCase{"no_arguments",        {},                            In::Pipe,     Out::Pipe,     Err::File,     {}},
    // What a user tries first, each alone (as argv[1]) and all together.
    SuccessCase{"argument_help",       {"--help"},                    In::Pipe,     Out::Pipe,     Err::File,     {}},
    SuccessCase{"argument_version",    {"--version"},                 In::Pipe,     Out::Pipe,     Err::File,     {}},
    SuccessCase{"argument_h",          {"-h"},                        In::Pipe,     Out::Pipe,     Err::File,     {}},
    SuccessCase{"argument_V",          {"-V"},                        In::Pipe,     Out::Pipe,     Err::File,     {}},
    SuccessCase{"argument_v",          {"-v"},                        In::Pipe,     Out::Pipe,     Err::File,     {}},
    SuccessCase{"argument_usage",      {"--usage"},                   In::Pipe,     Out::Pipe,     Err::File,     {}},
    SuccessCase{"argument_dashdash",   {"--"},                        In::Pipe,     Out::Pipe,     Err::File,     {}},
    SuccessCase{"arguments_ignored",   {"--help", "--version", "-h", "-V", "--", "-x", "42", "",
                                        "-v", "--verbose", "-q", "--usage", "-?", "help", "-"},
                                                                      In::Pipe,     Out::Pipe,     Err::File,     {}},
    SuccessCase{"stdin_regular_file",  {},                            In::File,     Out::Pipe,     Err::File,     {}},
    SuccessCase{"stdin_null",          {},                            In::Null,     Out::Pipe,     Err::File,     {}},
    SuccessCase{"stdin_terminal",      {},                            In::Terminal, Out::Pipe,     Err::File,     {}},
    SuccessCase{"stdin_closed",        {},                            In::Closed,   Out::Pipe,     Err::File,     {}},
    SuccessCase{"stdout_regular_file", {},                            In::Pipe,     Out::File,     Err::File,     {}},
    SuccessCase{"stdout_terminal",     {},                            In::Pipe,     Out::Terminal, Err::File,     {}},
    SuccessCase{"stderr_terminal",     {},                            In::Pipe,     Out::Pipe,     Err::Terminal, {}},
    SuccessCase{"stderr_pipe",         {},                            In::Pipe,     Out::Pipe,     Err::Pipe,     {}},
    SuccessCase{"all_terminals",       {},                            In::Terminal, Out::Terminal, Err::Terminal, {}},
    // Another name, as a link or an exec with another argv[0] gives it.
    SuccessCase{"argv0_other_name",    {},                            In::Pipe,     Out::Pipe,     Err::File,     "cp"},
    SuccessCase{"argv0_empty",         {},                            In::Pipe,     Out::Pipe,     Err::File,     ""}),
    case_name);
// clang-format on

struct FailureCase {
    const char *name;
    Out out;
    Err err;
    Sig sigpipe;
    std::optional<std::string> argv0;
    std::vector<std::string> env;
    std::string ending;
    std::optional<std::string> report; // standard error, where it can be read
};

void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name << ": stdout " << c.out << ", stderr " << c.err << ", SIGPIPE " << c.sigpipe;
    if (c.argv0)
        *os << ", argv[0] \"" << *c.argv0 << '"';
    for (const std::string &e : c.env)
        *os << ", " << e;
    *os << "; expected " << c.ending << " and standard error "
        << (c.report ? quoted(*c.report) : "unread");
}

Invocation invocation(const FailureCase &c)
{
    Invocation how;
    how.out = c.out;
    how.err = c.err;
    how.sigpipe = c.sigpipe;
    how.argv0 = c.argv0;
    how.env = c.env;
    how.env = terminal_user(how);
    return how;
}

class Failure : public TableTest<FailureCase> {};

TEST_P(Failure, EndsAsTheCaseSays)
{
    const FailureCase &c = GetParam();
    const Result r = run(invocation(c));
    EXPECT_EQ(r.ending, c.ending);
    EXPECT_EQ(r.err, c.report) << "standard error: " << shown(r.err);
    // Nothing reached standard output, where that can be seen.
    if (r.out) {
        EXPECT_EQ(*r.out, "");
    }
    expect_input_unread(r);
}

// The report is the same whatever heapint is called and whatever standard
// error is; a pipe with no reader on standard error ends it as one on
// standard output does.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Runs, Failure, testing::Values(
    //          name, stdout, stderr, SIGPIPE, argv[0], environment; how it ends, standard error
    FailureCase{"stdout_closed", Out::Closed, Err::File, Sig::Default, {}, {},
                "exit 1", kBadFdError},
    FailureCase{"stdout_full", Out::Full, Err::File, Sig::Default, {}, {},
                "exit 1", kFullError},
    FailureCase{"reader_gone", Out::Widowed, Err::File, Sig::Default, {}, {},
                "killed by SIGPIPE", ""},
    FailureCase{"reader_gone_sigpipe_ignored", Out::Widowed, Err::File, Sig::Ignored, {}, {},
                "exit 1", kBrokenPipe},
    FailureCase{"reader_gone_sigpipe_blocked", Out::Widowed, Err::File, Sig::Blocked, {}, {},
                "exit 1", kBrokenPipe},
    FailureCase{"out_of_memory", Out::Pipe, Err::File, Sig::Default, {}, failmalloc("int"),
                "exit 1", kOutOfMemory},
    FailureCase{"stdout_full_argv0_other_name", Out::Full, Err::File, Sig::Default, "cp", {},
                "exit 1", kFullError},
    FailureCase{"stdout_full_argv0_empty", Out::Full, Err::File, Sig::Default, "", {},
                "exit 1", kFullError},
    FailureCase{"out_of_memory_argv0_other_name", Out::Pipe, Err::File, Sig::Default, "cp",
                failmalloc("int"), "exit 1", kOutOfMemory},
    FailureCase{"stdout_full_stderr_terminal", Out::Full, Err::Terminal, Sig::Default, {}, {},
                "exit 1", kFullError},
    FailureCase{"out_of_memory_stderr_terminal", Out::Pipe, Err::Terminal, Sig::Default, {},
                failmalloc("int"), "exit 1", kOutOfMemory},
    FailureCase{"stdout_full_stderr_closed", Out::Full, Err::Closed, Sig::Default, {}, {},
                "exit 1", {}},
    FailureCase{"stdout_full_stderr_reader_gone", Out::Full, Err::Widowed, Sig::Default, {}, {},
                "killed by SIGPIPE", {}},
    FailureCase{"stdout_full_stderr_reader_gone_sigpipe_ignored", Out::Full, Err::Widowed,
                Sig::Ignored, {}, {}, "exit 1", {}},
    FailureCase{"out_of_memory_stderr_reader_gone", Out::Pipe, Err::Widowed, Sig::Default, {},
                failmalloc("int"), "killed by SIGPIPE", {}},
    FailureCase{"out_of_memory_stderr_reader_gone_sigpipe_blocked", Out::Pipe, Err::Widowed,
                Sig::Blocked, {}, failmalloc("int"), "exit 1", {}}),
    case_name);
// clang-format on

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
        const Result r = run({});
        expect_success(r);
        addresses.insert(r.out.value_or("").substr(0, r.out.value_or("").find('\n')));
    }
    EXPECT_GT(addresses.size(), 1u);
}

} // namespace
