// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// Black-box tests of the heapint binary. Each case starts it as a child process
// with its standard streams arranged for the case, then checks the exact bytes
// it wrote, what it said on standard error, and how it ended.

#include "harness.h"

#include <gtest/gtest.h>

#include <sys/personality.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

const std::string kAddressLine = "The ADDRESS stored in ptr is 0x[1-9a-f][0-9a-f]{0,15}\n";
const std::string kValueLine = "The VALUE stored at that address is 99\n";
const std::string kOutOfMemory = "heapint: out of memory\n";
const std::string kFullError = "heapint: write error: No space left on device\n";
const std::string kBadFdError = "heapint: write error: Bad file descriptor\n";
const std::string kBrokenPipe = "heapint: write error: Broken pipe\n";
const std::string kOutput = kAddressLine + kValueLine;
const char *const kNoPrlimit = "prlimit was not found when the tests were configured "
                               "(Debian package util-linux)";

// A stream as read, for a failure message.
std::string shown(const std::optional<std::string> &s)
{
    return s ? '"' + *s + '"' : "(not readable)";
}

// Standard input is never read: where it is a pipe, all it held is still there.
void expect_input_unread(const Result &r)
{
    if (r.unread) {
        EXPECT_EQ(*r.unread, kUnread);
    }
}

// The success contract: exit 0, nothing on standard error, the two lines
// exactly, and standard input unread.
void expect_success(const Result &r)
{
    EXPECT_EQ(r.ending, "exit 0");
    EXPECT_EQ(r.err.value_or("(not readable)"), "");
    ASSERT_TRUE(r.out.has_value());
    EXPECT_TRUE(matches(*r.out, kOutput)) << "standard output: " << *r.out;
    expect_input_unread(r);
}

// The address in a first line: the text after the message, up to the newline.
std::string address_of(const std::string &out)
{
    const std::string message = "The ADDRESS stored in ptr is ";
    return out.rfind(message, 0) == 0 ? out.substr(message.size(), out.find('\n') - message.size())
                                      : "";
}

// The environment that preloads the shim beside the tests (failmalloc.c),
// which denies heapint the requests that FAILMALLOC names. LD_PRELOAD splits
// at spaces, so the library goes by name and is found through
// LD_LIBRARY_PATH, which does not: the build may be in any folder.
std::vector<std::string> failmalloc(const std::string &denied)
{
    return {"LD_LIBRARY_PATH=" FAILMALLOC_DIR, "LD_PRELOAD=" FAILMALLOC_NAME,
            "FAILMALLOC=" + denied};
}

// What a user at a terminal has in the environment, where a run has a
// terminal, on top of how.env: a program that colours its output there
// looks for it.
std::vector<std::string> terminal_user(const Invocation &how)
{
    std::vector<std::string> env = how.env;
    if (how.in == In::Terminal || how.out == Out::Terminal || how.err == Err::Terminal)
        env.emplace_back("TERM=xterm-256color");
    return env;
}

// Names each parametrised case after its table row.
const auto case_name = [](const auto &info) { return std::string(info.param.name); };

struct SuccessCase {
    const char *name;
    std::vector<std::string> args;
    In in;
    Out out;
    Err err;
    std::optional<std::string> argv0; // by default heapint's path
};

class Success : public testing::TestWithParam<SuccessCase> {};

TEST_P(Success, PrintsTheTwoLinesAndExitsZero)
{
    const SuccessCase &c = GetParam();
    Invocation how;
    how.args = c.args;
    how.in = c.in;
    how.out = c.out;
    how.err = c.err;
    how.argv0 = c.argv0;
    how.env = terminal_user(how);
    expect_success(run(how));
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

class Failure : public testing::TestWithParam<FailureCase> {};

TEST_P(Failure, EndsAsTheCaseSays)
{
    const FailureCase &c = GetParam();
    Invocation how;
    how.out = c.out;
    how.err = c.err;
    how.sigpipe = c.sigpipe;
    how.argv0 = c.argv0;
    how.env = c.env;
    how.env = terminal_user(how);
    const Result r = run(how);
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

// Whether s is how the normal output begins: its first s.size() bytes.
bool begins_output(const std::string &s)
{
    const std::string text = "The ADDRESS stored in ptr is 0x";
    const size_t newline = s.find('\n');
    if (newline == std::string::npos) // within the first line: the text, then the digits
        return s.size() <= text.size() ? text.compare(0, s.size(), s) == 0
                                       : matches(s + '\n', kAddressLine);
    const std::string rest = s.substr(newline + 1);
    return matches(s.substr(0, newline + 1), kAddressLine) &&
           kValueLine.compare(0, rest.size(), rest) == 0;
}

// Standard output is a regular file under a file-size limit (RLIMIT_FSIZE),
// and standard error a pipe, which the limit does not cut. The kernel takes
// the part of a line that fits, and the C library's next call, for the rest,
// fails with EFBIG, or ends the process by SIGXFSZ where that is at its
// default action.
struct FileSizeCase {
    const char *name;
    std::optional<rlim_t> limit; // bytes; by default a first line, measured, less its newline
    Sig sigxfsz;
    std::string ending;
    std::string err;
};

class FileSizeLimit : public testing::TestWithParam<FileSizeCase> {};

TEST_P(FileSizeLimit, KeepsWhatFitsAndEnds)
{
    const FileSizeCase &c = GetParam();
    const rlim_t limit = c.limit ? *c.limit : run({}).out.value_or("").find('\n');
    Invocation how;
    how.out = Out::File;
    how.err = Err::Pipe;
    how.file_size_limit = limit;
    how.sigxfsz = c.sigxfsz;
    const Result r = run(how);
    EXPECT_EQ(r.ending, c.ending);
    EXPECT_EQ(r.err, c.err);
    // The file holds what fitted, nothing lost or written twice.
    ASSERT_TRUE(r.out.has_value());
    EXPECT_EQ(r.out->size(), limit) << *r.out;
    EXPECT_TRUE(begins_output(*r.out)) << *r.out;
}

const std::string kTooLarge = "heapint: write error: File too large\n";

// The first line is 44 bytes with the 12-digit addresses of x86-64 Linux, and
// at most 48: 10 bytes cut it short, and 60 hold it and part of the second.
// A blocked SIGXFSZ is not sent, and the write fails as where it is ignored.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Runs, FileSizeLimit, testing::Values(
    //           name                              limit  SIGXFSZ       how it ends          standard error
    FileSizeCase{"limit_10",                       10,    Sig::Ignored, "exit 1",            kTooLarge},
    FileSizeCase{"first_line_but_newline",         {},    Sig::Ignored, "exit 1",            kTooLarge},
    FileSizeCase{"limit_60",                       60,    Sig::Ignored, "exit 1",            kTooLarge},
    FileSizeCase{"limit_10_sigxfsz",               10,    Sig::Default, "killed by SIGXFSZ", ""},
    FileSizeCase{"limit_60_sigxfsz",               60,    Sig::Default, "killed by SIGXFSZ", ""},
    FileSizeCase{"limit_10_sigxfsz_blocked",       10,    Sig::Blocked, "exit 1",            kTooLarge},
    FileSizeCase{"limit_60_sigxfsz_blocked",       60,    Sig::Blocked, "exit 1",            kTooLarge}),
    case_name);
// clang-format on

// Standard error is a regular file under a file-size limit, and a report is
// due: the kernel takes what fits of the report's one write, and the rest is
// dropped, not tried again, which would fail with EFBIG or end the process
// by SIGXFSZ. Where the file is already at the limit, the write itself sends
// SIGXFSZ, which ends heapint unless it is ignored or blocked.
enum class Report { WriteError, OutOfMemory };

struct ReportLimitCase {
    const char *name;
    Report report;
    bool at_limit; // the file already holds kEarlierLog, and the limit is its size
    Sig sigxfsz;
    bool traced; // under strace, which must show the report's one write
    std::string ending;
};

const std::string kEarlierLog = "an earlier line of the log\n";
constexpr rlim_t kReportCut = 20; // the limit that cuts a report short

class ReportLimit : public testing::TestWithParam<ReportLimitCase> {};

TEST_P(ReportLimit, KeepsWhatFitsOfTheOneWrite)
{
    const ReportLimitCase &c = GetParam();
    if (c.traced && !have_strace)
        GTEST_SKIP() << kNoStrace;
    if (c.traced && std::string(PRLIMIT_PATH).empty())
        GTEST_SKIP() << kNoPrlimit;
    const bool oom = c.report == Report::OutOfMemory;
    const std::string &report = oom ? kOutOfMemory : kFullError;
    Invocation how;
    how.out = oom ? Out::Pipe : Out::Full;
    how.env = oom ? failmalloc("int") : std::vector<std::string>{};
    how.sigxfsz = c.sigxfsz;
    how.err_before = c.at_limit ? kEarlierLog : "";
    const rlim_t limit = c.at_limit ? kEarlierLog.size() : kReportCut;
    Result r;
    Trace t;
    if (c.traced) {
        // On heapint alone: strace's own writes of the trace must not be cut.
        how.wrapper = {PRLIMIT_PATH, "--fsize=" + std::to_string(limit), "--"};
        std::tie(r, t) = traced(how);
    } else {
        how.file_size_limit = limit;
        r = run(how);
    }
    EXPECT_EQ(r.ending, c.ending);
    EXPECT_EQ(r.err, how.err_before + report.substr(0, limit - how.err_before.size()));
    if (r.out) {
        EXPECT_EQ(*r.out, "");
    }
    if (c.traced) {
        ASSERT_EQ(t.err.size(), 1u) << "the report must leave in one write, and not be retried";
        EXPECT_EQ(t.err[0].data, report);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Runs, ReportLimit, testing::Values(
    //              name                                   report               at limit SIGXFSZ       traced how it ends
    ReportLimitCase{"write_error_cut",                     Report::WriteError,  false,   Sig::Default, false, "exit 1"},
    ReportLimitCase{"write_error_cut_sigxfsz_ignored",     Report::WriteError,  false,   Sig::Ignored, false, "exit 1"},
    ReportLimitCase{"write_error_cut_traced",              Report::WriteError,  false,   Sig::Ignored, true,  "exit 1"},
    ReportLimitCase{"write_error_at_limit",                Report::WriteError,  true,    Sig::Default, false, "killed by SIGXFSZ"},
    ReportLimitCase{"write_error_at_limit_sigxfsz_ignored",Report::WriteError,  true,    Sig::Ignored, false, "exit 1"},
    ReportLimitCase{"write_error_at_limit_sigxfsz_blocked",Report::WriteError,  true,    Sig::Blocked, false, "exit 1"},
    ReportLimitCase{"out_of_memory_cut",                   Report::OutOfMemory, false,   Sig::Default, false, "exit 1"},
    ReportLimitCase{"out_of_memory_cut_traced",            Report::OutOfMemory, false,   Sig::Ignored, true,  "exit 1"},
    ReportLimitCase{"out_of_memory_at_limit",              Report::OutOfMemory, true,    Sig::Default, false, "killed by SIGXFSZ"},
    ReportLimitCase{"out_of_memory_at_limit_sigxfsz_blocked",Report::OutOfMemory,true,   Sig::Blocked, false, "exit 1"}),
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

// The allocator honours its own variables, as the manual page says: with
// every request served by mmap, the int lands in a mapping of its own, 16
// bytes past a page's start, above the heap.
TEST(Environment, ReachesTheAllocator)
{
    const Result heap = run({});
    Invocation how;
    how.env = {"MALLOC_MMAP_THRESHOLD_=0"};
    const Result mapped = run(how);
    expect_success(heap);
    expect_success(mapped);
    const auto address = [](const Result &r) {
        return std::stoull(address_of(r.out.value_or("")), nullptr, 16);
    };
    EXPECT_EQ(address(mapped) % 4096, 16u) << *mapped.out;
    EXPECT_GT(address(mapped), address(heap)) << *heap.out << *mapped.out;
}

// Limits too low for the program to start: the kernel, or the dynamic loader
// with its own message and status 127, ends the process before heapint runs,
// which then writes nothing. prlimit sets each limit on heapint alone.
struct TooLowCase {
    const char *name;
    std::string limit; // prlimit's option
};

class TooLowToStart : public testing::TestWithParam<TooLowCase> {};

TEST_P(TooLowToStart, EndsBeforeHeapintRuns)
{
    if (std::string(PRLIMIT_PATH).empty())
        GTEST_SKIP() << kNoPrlimit;
    Invocation how;
    how.wrapper = {PRLIMIT_PATH, GetParam().limit, "--"};
    const Result r = run(how);
    EXPECT_EQ(r.out, "");
    if (r.ending == "exit 127") {
        EXPECT_NE(r.err, "");
        EXPECT_NE(r.err.value_or("").rfind("heapint: ", 0), 0u) << *r.err; // not one of heapint's
    } else {
        EXPECT_EQ(r.ending, "killed by SIGSEGV");
        EXPECT_EQ(r.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, TooLowToStart,
                         testing::Values(TooLowCase{"data_48k", "--data=49152"},
                                         TooLowCase{"address_space_900k", "--as=921600"},
                                         TooLowCase{"stack_4k", "--stack=4096"}),
                         case_name);

class Traced : public testing::Test {
protected:
    void SetUp() override
    {
        if (!have_strace)
            GTEST_SKIP() << kNoStrace;
    }
};

struct TracedCase {
    const char *name;
    Out out;
};

class OneWritePerLine : public Traced, public testing::WithParamInterface<TracedCase> {};

TEST_P(OneWritePerLine, EachLineLeavesInOneWrite)
{
    Invocation how;
    how.out = GetParam().out;
    const auto [r, trace] = traced(how);
    const std::vector<Write> &writes = trace.out;
    ASSERT_NO_FATAL_FAILURE(expect_success(r));
    ASSERT_EQ(writes.size(), 2u);
    const size_t end_of_first = r.out->find('\n') + 1;
    EXPECT_EQ(writes[0].data, r.out->substr(0, end_of_first));
    EXPECT_EQ(writes[1].data, r.out->substr(end_of_first));
}

INSTANTIATE_TEST_SUITE_P(Runs, OneWritePerLine,
                         testing::Values(TracedCase{"stdout_pipe", Out::Pipe},
                                         TracedCase{"stdout_regular_file", Out::File},
                                         TracedCase{"stdout_terminal", Out::Terminal}),
                         case_name);

// A write to standard output fails: on /dev/full, or as strace makes it fail.
struct WriteFailureCase {
    const char *name;
    Out out;
    std::vector<std::string> inject; // strace's options
    std::vector<std::string> env;
    size_t failed; // which write to standard output fails: 1 or 2
    std::string err;
};

class WriteFailure : public Traced, public testing::WithParamInterface<WriteFailureCase> {};

TEST_P(WriteFailure, IsReportedInOneWriteAndNothingFollows)
{
    const WriteFailureCase &c = GetParam();
    Invocation how;
    how.out = c.out;
    how.env = c.env;
    const auto [r, trace] = traced(how, c.inject);
    const std::vector<Write> &writes = trace.out;
    EXPECT_EQ(r.ending, "exit 1");
    EXPECT_EQ(r.err, c.err);
    ASSERT_EQ(trace.err.size(), 1u) << "the report must leave in one write";
    EXPECT_EQ(trace.err[0].data, c.err);
    // Each line was handed over once, up to the one that failed, which was
    // neither retried nor followed.
    ASSERT_EQ(writes.size(), c.failed);
    EXPECT_TRUE(matches(writes[0].data, kAddressLine)) << writes[0].data;
    if (c.failed == 2) {
        EXPECT_EQ(writes[1].data, kValueLine);
        EXPECT_EQ(r.out, writes[0].data);
    }
    EXPECT_EQ(writes.back().result.rfind("-1 ", 0), 0u) << writes.back().result;
}

const std::vector<std::string> kFailFirst = {"-e", "inject=write:error=4095:when=1"};
const std::string kUnknownError = "heapint: write error: Unknown error 4095\n";

// 4095 is an errno that the C library has no text for: the report then holds
// the number, and is made without the heap even when the heap is gone.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Runs, WriteFailure, testing::Values(
    //               name, stdout, injected, environment; failed write, standard error
    WriteFailureCase{"stdout_full", Out::Full, {}, {},
                     1, kFullError},
    WriteFailureCase{"second_line_eio", Out::Pipe, {"-e", "inject=write:error=EIO:when=2"}, {},
                     2, "heapint: write error: Input/output error\n"},
    WriteFailureCase{"unknown_errno", Out::Pipe, kFailFirst, {},
                     1, kUnknownError},
    // The longest reason the C library has, which must not be cut.
    WriteFailureCase{"longest_reason", Out::Pipe, {"-e", "inject=write:error=EILSEQ:when=1"}, {},
                     1, "heapint: write error: Invalid or incomplete multibyte or wide character\n"},
    WriteFailureCase{"unknown_errno_heap_gone", Out::Pipe, kFailFirst, failmalloc("after-int"),
                     1, kUnknownError}),
    case_name);
// clang-format on

// Genuine exhaustion: the real binary, nothing preloaded, under each RLIMIT_DATA
// of a sweep. The lowest limits fail before main, in the kernel's execve, the
// dynamic loader or the C library; above them, limits where the int cannot be
// had come in bands between limits with room for a normal run. Where the bands
// lie depends on the binary's layout, the C library and malloc's settings, so
// the test finds them rather than knowing them.
struct ExhaustionCase {
    const char *name;
    std::vector<std::string> env; // malloc's tunables
    Out out;                      // Pipe or Full
    bool traced;                  // under strace, with the limit on heapint alone
    bool expect_out_of_memory;    // some limit must give the report
};

// Which allowed ending a run under a limit came to, or "" if none.
std::string ending_under_limit(const Result &r, Out out)
{
    // Before main: the loader or the C library reports with status 127, or
    // the process dies by SIGSEGV without a word, killed by the kernel when
    // it cannot finish the execve, or by a fault in the loader.
    // Standard error is a file, always read back; standard output is read
    // where it is a pipe.
    const std::string err = r.err.value_or("(not readable)");
    const bool printed_nothing = !r.out || r.out->empty();
    if ((r.ending == "exit 127" && printed_nothing && !err.empty() &&
         err.rfind("heapint:", 0) != 0) ||
        (r.ending == "killed by SIGSEGV" && printed_nothing && err.empty()))
        return "before main";
    if (r.ending == "exit 1" && printed_nothing && err == kOutOfMemory)
        return "out of memory";
    if (out == Out::Pipe && r.ending == "exit 0" && err.empty() && matches(*r.out, kOutput))
        return "two lines";
    if (out == Out::Full && r.ending == "exit 1" && r.err == kFullError)
        return "write error";
    return "";
}

// Under strace: each line on standard output and the diagnostic on standard
// error each left in one write, and nothing else was written.
void expect_whole_writes(const std::string &ending, const Result &r, const Trace &t)
{
    std::vector<std::string> lines;
    if (ending == "two lines")
        lines = {r.out->substr(0, r.out->find('\n') + 1), r.out->substr(r.out->find('\n') + 1)};
    std::vector<std::string> out;
    for (const Write &w : t.out)
        out.push_back(w.data);
    if (ending == "write error") {
        ASSERT_EQ(out.size(), 1u);
        ASSERT_TRUE(matches(out[0], kAddressLine)) << out[0];
    } else {
        ASSERT_EQ(out, lines);
    }
    std::vector<std::string> err;
    for (const Write &w : t.err)
        err.push_back(w.data);
    const std::string report = r.err.value_or("");
    ASSERT_EQ(err, report.empty() ? std::vector<std::string>{} : std::vector<std::string>{report});
}

class Exhaustion : public testing::TestWithParam<ExhaustionCase> {};

TEST_P(Exhaustion, EveryLimitEndsInAReportOrTheTwoLines)
{
    const ExhaustionCase &c = GetParam();
    if (c.traced && !have_strace)
        GTEST_SKIP() << kNoStrace;
    if (c.traced && std::string(PRLIMIT_PATH).empty())
        GTEST_SKIP() << kNoPrlimit;
    std::string bands; // where each run of equal endings begins
    std::string last;
    bool reached_main = false;
    bool out_of_memory = false;
    bool normal = false;
    for (rlim_t kib = 64; kib <= 1024; kib += 4) { // the kernel counts the limit in pages
        const rlim_t limit = kib * 1024;
        Invocation how;
        how.out = c.out;
        how.env = c.env;
        Result r;
        Trace t;
        if (c.traced) {
            how.wrapper = {PRLIMIT_PATH, "--data=" + std::to_string(limit), "--"};
            std::tie(r, t) = traced(how);
        } else {
            how.data_limit = limit;
            r = run(how);
        }
        const std::string ending = ending_under_limit(r, c.out);
        ASSERT_NE(ending, "") << "at " << kib << " KiB: " << r.ending
                              << "\nstandard output: " << shown(r.out)
                              << "\nstandard error: " << shown(r.err);
        ASSERT_FALSE(reached_main && ending == "before main")
            << "at " << kib << " KiB, below which a run had reached main: " << shown(r.err);
        reached_main = reached_main || ending != "before main";
        out_of_memory = out_of_memory || ending == "out of memory";
        normal = normal || ending == "two lines" || ending == "write error";
        if (c.traced && ending != "before main") {
            SCOPED_TRACE("at " + std::to_string(kib) + " KiB");
            ASSERT_NO_FATAL_FAILURE(expect_whole_writes(ending, r, t));
        }
        if (ending != last)
            bands += (bands.empty() ? "" : ", ") + std::to_string(kib) + " KiB: " + ending;
        last = ending;
    }
    std::cout << "from " << bands << '\n';
    EXPECT_TRUE(normal) << "no limit up to 1 MiB left room for a normal run";
    EXPECT_TRUE(out_of_memory || !c.expect_out_of_memory)
        << "no limit gave the out-of-memory report";
}

const std::vector<std::string> kDefault = {};
const std::vector<std::string> kNoTopPad = {"MALLOC_TOP_PAD_=0"};
const std::vector<std::string> kAllMmap = {"MALLOC_MMAP_THRESHOLD_=0"};

// clang-format off
INSTANTIATE_TEST_SUITE_P(RlimitData, Exhaustion, testing::Values(
    //             name                        malloc     stdout     traced report
    ExhaustionCase{"default_pipe",             kDefault,  Out::Pipe, false, true},
    ExhaustionCase{"default_full",             kDefault,  Out::Full, false, true},
    ExhaustionCase{"no_top_pad_pipe",          kNoTopPad, Out::Pipe, false, false},
    ExhaustionCase{"no_top_pad_full",          kNoTopPad, Out::Full, false, false},
    ExhaustionCase{"all_mmap_pipe",            kAllMmap,  Out::Pipe, false, false},
    ExhaustionCase{"all_mmap_full",            kAllMmap,  Out::Full, false, false},
    ExhaustionCase{"default_pipe_traced",      kDefault,  Out::Pipe, true,  true},
    ExhaustionCase{"default_full_traced",      kDefault,  Out::Full, true,  true},
    ExhaustionCase{"no_top_pad_pipe_traced",   kNoTopPad, Out::Pipe, true,  false},
    ExhaustionCase{"no_top_pad_full_traced",   kNoTopPad, Out::Full, true,  false},
    ExhaustionCase{"all_mmap_pipe_traced",     kAllMmap,  Out::Pipe, true,  false},
    ExhaustionCase{"all_mmap_full_traced",     kAllMmap,  Out::Full, true,  false}),
    case_name);
// clang-format on

// The heap all but gone, from the shim: every request after the int's fails,
// or every request of 1 KiB or more. The output and the reports must not
// change, nor leave in more writes. The shim also tells the address that
// malloc returned for the int, which must be the one printed.
struct MallocCase {
    const char *name;
    const char *denied; // FAILMALLOC
    Out out;
    bool traced;
    std::string ending;
    std::string err;
};

class Malloc : public testing::TestWithParam<MallocCase> {};

TEST_P(Malloc, PrintsTheCellAndNeedsNoMoreMemory)
{
    const MallocCase &c = GetParam();
    if (c.traced && !have_strace)
        GTEST_SKIP() << kNoStrace;
    Invocation how;
    how.out = c.out;
    how.env = failmalloc(c.denied);
    how.env.emplace_back("FAILMALLOC_REPORT_FD=3");
    how.fd3 = true;
    Result r;
    Trace t;
    if (c.traced)
        std::tie(r, t) = traced(how);
    else
        r = run(how);
    EXPECT_EQ(r.ending, c.ending);
    EXPECT_EQ(r.err, c.err);
    const bool two_lines = c.ending == "exit 0";
    if (two_lines) {
        ASSERT_TRUE(r.out.has_value());
        EXPECT_TRUE(matches(*r.out, kOutput)) << "standard output: " << *r.out;
    } else if (r.out) {
        EXPECT_EQ(*r.out, "");
    }
    // The address in the first line, printed or tried, is the one the single
    // request for 4 bytes was given.
    const std::string first = two_lines ? *r.out : t.out.empty() ? "" : t.out[0].data;
    if (!first.empty()) {
        EXPECT_EQ(address_of(first) + '\n', r.fd3) << "printed: " << first;
    }
    if (c.traced) {
        const std::string ending = two_lines               ? "two lines"
                                   : c.err == kOutOfMemory ? "out of memory"
                                                           : "write error";
        expect_whole_writes(ending, r, t);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Preload, Malloc, testing::Values(
    //         name                      denied       stdout       traced  ending    standard error
    MallocCase{"after_int_pipe",         "after-int", Out::Pipe,   false,  "exit 0", ""},
    MallocCase{"after_int_full",         "after-int", Out::Full,   false,  "exit 1", kFullError},
    MallocCase{"after_int_closed",       "after-int", Out::Closed, false,  "exit 1", kBadFdError},
    MallocCase{"large_pipe",             "large",     Out::Pipe,   false,  "exit 0", ""},
    MallocCase{"large_full",             "large",     Out::Full,   false,  "exit 1", kFullError},
    MallocCase{"int_pipe_traced",        "int",       Out::Pipe,   true,   "exit 1", kOutOfMemory},
    MallocCase{"after_int_pipe_traced",  "after-int", Out::Pipe,   true,   "exit 0", ""},
    MallocCase{"after_int_full_traced",  "after-int", Out::Full,   true,   "exit 1", kFullError},
    MallocCase{"after_int_closed_traced","after-int", Out::Closed, true,   "exit 1", kBadFdError},
    MallocCase{"large_pipe_traced",      "large",     Out::Pipe,   true,   "exit 0", ""},
    MallocCase{"large_full_traced",      "large",     Out::Full,   true,   "exit 1", kFullError}),
    case_name);
// clang-format on

// Sets an environment variable of this process for as long as it lives.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        const char *old = getenv(name);
        had_ = old != nullptr;
        old_ = had_ ? old : "";
        setenv(name, value, 1);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char *name_;
    bool had_;
    std::string old_;
};

// A user whose locale is German, with the C library's messages in German: a
// locale the program must not take up, since its output and reports are the
// same for every user. The locale is made in the build folder from Debian's
// sources (package locales); the translations come from package libc-l10n.
const std::vector<std::string> kGermanUser = {"LOCPATH=" LOCALE_DIR, "LC_ALL=de_DE.UTF-8",
                                              "LANGUAGE=de"};
const char *const kGermanMessages = "/usr/share/locale/de/LC_MESSAGES/libc.mo";

class TranslatedLocale : public testing::Test {
protected:
    void SetUp() override
    {
        if (std::string(LOCALE_DIR).empty())
            GTEST_SKIP() << "the de_DE locale was not made: its sources were not found when the "
                            "tests were configured (Debian package locales)";
        if (access(kGermanMessages, R_OK) != 0)
            GTEST_SKIP() << kGermanMessages << " is missing (Debian package libc-l10n)";
        ASSERT_EQ(access(LOCALE_DIR "/de_DE.UTF-8", R_OK), 0)
            << LOCALE_DIR "/de_DE.UTF-8 is not made yet: build the test_locale target";
    }
};

TEST_F(TranslatedLocale, ChangesNeitherTheLinesNorTheReports)
{
    {
        // The locale does translate the C library's messages, or this test
        // would prove nothing: ENOSPC's text in it is not the English one.
        const ScopedEnv locpath("LOCPATH", LOCALE_DIR);
        const ScopedEnv language("LANGUAGE", "de");
        const locale_t german = newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr);
        ASSERT_NE(german, nullptr) << "newlocale: " << std::strerror(errno);
        const std::string translated = strerror_l(ENOSPC, german);
        freelocale(german);
        ASSERT_NE(translated, "No space left on device");
    }

    Invocation how;
    how.env = kGermanUser;
    expect_success(run(how));
    how.out = Out::Full;
    const Result full = run(how);
    EXPECT_EQ(full.ending, "exit 1");
    EXPECT_EQ(full.err, kFullError);
    how.out = Out::Closed;
    const Result closed = run(how);
    EXPECT_EQ(closed.ending, "exit 1");
    EXPECT_EQ(closed.err, kBadFdError);
}

} // namespace
