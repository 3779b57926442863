// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// heapint under file-size limits, and under limits too low for it to start.
// Each limit is a soft one below the hard one, which is what binds.

#include "checks.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Whether s is how the normal output begins: its first s.size() bytes.
bool begins_output(const std::string &s)
{
    const std::string text = kAddressMessage + "0x";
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
// default action. Traced, that next call holds the rest of the line only.
// Where the cut falls is the kernel's, as for any writer; that heapint
// leaves SIGXFSZ as it was given is the manual page's; that the file keeps
// every byte that fitted, none twice, is heapint's own, off the page.
struct FileSizeCase {
    const char *name;
    std::optional<rlim_t> limit; // bytes; by default a first line, measured, less its newline
    Invocation how;
    Outcome expected;
};

void PrintTo(const FileSizeCase &c, std::ostream *os)
{
    *os << c.name << ": limit ";
    if (c.limit)
        *os << *c.limit << " bytes";
    else
        *os << "the first line but its newline";
    *os << ", " << c.how << "; " << c.expected;
}

class FileSizeLimit : public TableTest<FileSizeCase> {};

TEST_P(FileSizeLimit, KeepsWhatFitsAndEnds)
{
    const FileSizeCase &c = GetParam();
    const rlim_t limit = c.limit ? *c.limit : run_checked(Invocation()).out.value_or("").find('\n');
    Invocation how = c.how;
    how.limit(RLIMIT_FSIZE, limit);
    const Result r = run_checked(how);
    EXPECT_EQ(r.ending, c.expected.ending);
    EXPECT_EQ(r.err, c.expected.err);
    // The file holds what fitted, nothing lost or written twice.
    ASSERT_TRUE(r.out.has_value());
    EXPECT_EQ(r.out->size(), limit) << *r.out;
    EXPECT_TRUE(begins_output(*r.out)) << *r.out;
    if (r.trace) {
        ASSERT_GE(r.trace->out.size(), 2u) << "the call after the cut";
        EXPECT_EQ(r.trace->out[0].result, std::to_string(limit));
    }
}

const std::string kTooLarge = write_error_report("File too large");

Invocation to_file()
{
    return Invocation().stdout_to(Out::File).stderr_to(Err::Pipe);
}

// Half the first line's text cuts it short, within the text; the longest
// first line and half the second hold the first line and part of the
// second. Both come from the texts in checks.cpp, read when GoogleTest
// makes the rows, in main. A blocked SIGXFSZ is not sent, and the write
// fails as where it is ignored.
rlim_t in_text()
{
    return kAddressMessage.size() / 2;
}

rlim_t into_second_line()
{
    return longest_address_line() + kValueLine.size() / 2;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FileSizeLimit,
    testing::Values(
        FileSizeCase{"in_text", in_text(), to_file().ignoring(SIGXFSZ), {"exit 1", kTooLarge}},
        FileSizeCase{"in_text_traced",
                     in_text(),
                     to_file().ignoring(SIGXFSZ).through_prlimit().traced(),
                     {"exit 1", kTooLarge}},
        FileSizeCase{
            "first_line_but_newline", {}, to_file().ignoring(SIGXFSZ), {"exit 1", kTooLarge}},
        FileSizeCase{"into_second_line",
                     into_second_line(),
                     to_file().ignoring(SIGXFSZ),
                     {"exit 1", kTooLarge}},
        FileSizeCase{"in_text_sigxfsz", in_text(), to_file(), {"killed by SIGXFSZ", ""}},
        FileSizeCase{
            "into_second_line_sigxfsz", into_second_line(), to_file(), {"killed by SIGXFSZ", ""}},
        FileSizeCase{"in_text_sigxfsz_blocked",
                     in_text(),
                     to_file().blocking(SIGXFSZ),
                     {"exit 1", kTooLarge}},
        FileSizeCase{"into_second_line_sigxfsz_blocked",
                     into_second_line(),
                     to_file().blocking(SIGXFSZ),
                     {"exit 1", kTooLarge}}),
    case_name);

// Standard error is a regular file under a file-size limit, and a report is
// due: the kernel takes what fits of the report's one write, and the rest is
// dropped, not tried again, which would fail with EFBIG or end the process
// by SIGXFSZ. Where the file is already at the limit, the write itself sends
// SIGXFSZ, which ends heapint unless it is ignored or blocked. Traced, on
// heapint alone, the trace shows the report's one write, which it tried
// even where nothing of it fitted.
//
// Each case's outcome holds the whole report; standard error must hold what
// of it the limit lets through. A report in a single write, never tried
// again, is a choice of heapint's own code: the page gives only its text,
// and this table holds heapint to the choice under a real limit.
class ReportLimit : public TableTest<OutcomeCase> {};

TEST_P(ReportLimit, KeepsWhatFitsOfTheOneWrite)
{
    const OutcomeCase &c = GetParam();
    const Result r = run_checked(c.how);
    rlim_t limit = 0;
    for (const Limit &l : c.how.limits)
        limit = l.soft;
    EXPECT_EQ(r.ending, c.expected.ending);
    EXPECT_EQ(r.err, c.expected.err.substr(0, limit - c.how.err_text.size()))
        << "the report, cut at the limit of " << limit << " bytes";
    if (r.out) {
        EXPECT_EQ(*r.out, "");
    }
    if (r.trace)
        expect_report_in_one_write(*r.trace, c.expected.err);
}

const std::string kEarlierLog = "an earlier line of the log\n";
constexpr rlim_t kReportCut = 20; // the limit that cuts a report short

// The write-error report, with the limit cutting it, or the file at the limit.
Invocation write_error(bool at_limit)
{
    return Invocation()
        .stdout_to(Out::Full)
        .stderr_file(at_limit ? kEarlierLog : "")
        .limit(RLIMIT_FSIZE, at_limit ? kEarlierLog.size() : kReportCut);
}

Invocation out_of_memory(bool at_limit)
{
    return write_error(at_limit).stdout_to(Out::Pipe).environment(failmalloc("int"));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ReportLimit,
    testing::Values(
        OutcomeCase{"write_error_cut", write_error(false), {"exit 1", kFullError}},
        OutcomeCase{"write_error_cut_sigxfsz_ignored",
                    write_error(false).ignoring(SIGXFSZ),
                    {"exit 1", kFullError}},
        OutcomeCase{"write_error_cut_traced",
                    write_error(false).ignoring(SIGXFSZ).through_prlimit().traced(),
                    {"exit 1", kFullError}},
        OutcomeCase{"write_error_at_limit", write_error(true), {"killed by SIGXFSZ", kFullError}},
        OutcomeCase{"write_error_at_limit_sigxfsz_ignored",
                    write_error(true).ignoring(SIGXFSZ).through_prlimit().traced(),
                    {"exit 1", kFullError}},
        OutcomeCase{"write_error_at_limit_sigxfsz_blocked",
                    write_error(true).blocking(SIGXFSZ).through_prlimit().traced(),
                    {"exit 1", kFullError}},
        OutcomeCase{"out_of_memory_cut", out_of_memory(false), {"exit 1", kOutOfMemory}},
        OutcomeCase{"out_of_memory_cut_traced",
                    out_of_memory(false).ignoring(SIGXFSZ).through_prlimit().traced(),
                    {"exit 1", kOutOfMemory}},
        OutcomeCase{
            "out_of_memory_at_limit", out_of_memory(true), {"killed by SIGXFSZ", kOutOfMemory}},
        OutcomeCase{"out_of_memory_at_limit_sigxfsz_blocked",
                    out_of_memory(true).blocking(SIGXFSZ).through_prlimit().traced(),
                    {"exit 1", kOutOfMemory}}),
    case_name);

// Limits too low for the program to start: the kernel, or the dynamic loader
// with its own message and status 127, ends the process before heapint runs,
// which then writes nothing. prlimit sets each limit on heapint alone. Any
// program ends so under these limits, and the manual page promises nothing
// of it; the table guards that no code of heapint's runs first, such as a
// report or a line from before main.
class TooLowToStart : public TableTest<Case> {};

TEST_P(TooLowToStart, EndsBeforeHeapintRuns)
{
    // Through prlimit without the limit, the binary runs: a refusal below is
    // the limit's, not prlimit's own failure to start a binary that is not there.
    ASSERT_NO_FATAL_FAILURE(expect_success(run_checked(Invocation().through_prlimit())));
    const Result r = run_checked(GetParam().how);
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

INSTANTIATE_TEST_SUITE_P(
    Runs, TooLowToStart,
    testing::Values(
        // Each set on heapint alone, by prlimit.
        Case{"data_48k", Invocation().limit(RLIMIT_DATA, 49152).through_prlimit()},
        Case{"address_space_900k", Invocation().limit(RLIMIT_AS, 921600).through_prlimit()},
        Case{"stack_4k", Invocation().limit(RLIMIT_STACK, 4096).through_prlimit()},
        // Descriptors 0 to 2 are open: the loader can open no library.
        Case{"open_files_3", Invocation().limit(RLIMIT_NOFILE, 3).through_prlimit()}),
    case_name);

} // namespace
