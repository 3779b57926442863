// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// heapint under file-size limits, and under limits too low for it to start.

#include "checks.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Whether s is how the normal output begins: its first s.size() bytes.
bool begins_output(const std::string &s)
{
    const std::string text = "The ADDRESS stored in ptr is 0x";
    const size_t newline = s.find('\n');
    if (newline == std::string::npos) // within the first line: the text, then the digits
        return s.size() <= text.size() ? text.compare(0, s.size(), s) == 0
                                       : is_address_line(s + '\n');
    const std::string rest = s.substr(newline + 1);
    return is_address_line(s.substr(0, newline + 1)) &&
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

void PrintTo(const FileSizeCase &c, std::ostream *os)
{
    *os << c.name << ": limit ";
    if (c.limit)
        *os << *c.limit << " bytes";
    else
        *os << "the first line but its newline";
    *os << ", SIGXFSZ " << c.sigxfsz << "; expected " << c.ending << " and standard error "
        << quoted(c.err);
}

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

void PrintTo(const ReportLimitCase &c, std::ostream *os)
{
    *os << c.name << ": the " << (c.report == Report::OutOfMemory ? "out-of-memory" : "write-error")
        << " report to a file " << (c.at_limit ? "already at" : "short of") << " its size limit"
        << ", SIGXFSZ " << c.sigxfsz << (c.traced ? ", under strace" : "") << "; expected "
        << c.ending;
}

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

// Limits too low for the program to start: the kernel, or the dynamic loader
// with its own message and status 127, ends the process before heapint runs,
// which then writes nothing. prlimit sets each limit on heapint alone.
struct TooLowCase {
    const char *name;
    std::string limit; // prlimit's option
};

void PrintTo(const TooLowCase &c, std::ostream *os)
{
    *os << c.name << ": prlimit " << c.limit;
}

class TooLowToStart : public testing::TestWithParam<TooLowCase> {};

TEST_P(TooLowToStart, EndsBeforeHeapintRuns)
{
    if (std::string(PRLIMIT_PATH).empty())
        GTEST_SKIP() << kNoPrlimit;
    // Through prlimit without the limit, the binary runs: a refusal below is
    // the limit's, not prlimit's own failure to start a binary that is not there.
    Invocation how;
    how.wrapper = {PRLIMIT_PATH, "--"};
    ASSERT_NO_FATAL_FAILURE(expect_success(run(how)));
    how.wrapper = {PRLIMIT_PATH, GetParam().limit, "--"};
    const Result r = run(how);
    EXPECT_EQ(r.out, "");
    if (r.ending == "exit 127") {
        const std::string err = r.err.value_or("");
        EXPECT_NE(err, "");
        EXPECT_NE(err.rfind("heapint: ", 0), 0u) << err; // not one of heapint's
        EXPECT_NE(err.rfind("prlimit: ", 0), 0u) << err; // nor prlimit's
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

} // namespace
