// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// heapint under strace: the write calls it makes, and how a failed one ends it.

#include "checks.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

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

void PrintTo(const TracedCase &c, std::ostream *os)
{
    *os << c.name << ": stdout " << c.out;
}

class OneWritePerLine : public Traced, public testing::WithParamInterface<TracedCase> {
protected:
    void SetUp() override
    {
        Traced::SetUp();
        Invocation how;
        how.out = GetParam().out;
        require_terminal(how);
    }
};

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

void PrintTo(const WriteFailureCase &c, std::ostream *os)
{
    *os << c.name << ": stdout " << c.out << ", strace";
    for (const std::string &o : c.inject)
        *os << ' ' << o;
    for (const std::string &e : c.env)
        *os << ", " << e;
    *os << "; expected write " << c.failed << " to fail, and standard error " << quoted(c.err);
}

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
    EXPECT_TRUE(is_address_line(writes[0].data)) << writes[0].data;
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

} // namespace
