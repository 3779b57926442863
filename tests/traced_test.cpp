// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// heapint under strace: the write calls it makes, how a failed or short one
// ends it, and that it opens, connects to and writes nothing else.

#include "checks.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Each line leaves in one write, whatever standard output is: heapint
// flushes a line as it ends it, so that a reader gets whole lines. The page
// keeps this detail of heapint's code to itself; this table guards it.
class OneWritePerLine : public TableTest<Case> {};

TEST_P(OneWritePerLine, EachLineLeavesInOneWrite)
{
    const Result r = run_checked(GetParam().how);
    ASSERT_NO_FATAL_FAILURE(expect_success(r));
    expect_each_line_in_one_write(*r.trace, *r.out);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, OneWritePerLine,
    testing::Values(
        Case{"stdout_pipe", Invocation().traced()},
        Case{"stdout_regular_file", Invocation().stdout_to(Out::File).traced()},
        Case{"stdout_socket", Invocation().stdout_to(Out::Socket).traced()},
        Case{"stdout_terminal", Invocation().stdout_to(Out::Terminal).traced()},
        // The C library would take a terminal's buffer from the heap.
        Case{"stdout_terminal_heap_gone",
             Invocation().stdout_to(Out::Terminal).environment(failmalloc("after-int")).traced()}),
    case_name);

// A write to standard output fails: on /dev/full, or as strace makes it fail.
// The report's text is on the manual page; that it goes out in a single
// write and no line follows is heapint's own code, guarded here.
struct WriteFailureCase {
    const char *name;
    Invocation how;
    size_t failed; // which write to standard output fails: 1 or 2
    Outcome expected;
};

void PrintTo(const WriteFailureCase &c, std::ostream *os)
{
    *os << c.name << ": " << c.how << "; write " << c.failed << " fails; " << c.expected;
}

class WriteFailure : public TableTest<WriteFailureCase> {};

TEST_P(WriteFailure, IsReportedInOneWriteAndNothingFollows)
{
    const WriteFailureCase &c = GetParam();
    const Result r = run_checked(c.how);
    EXPECT_EQ(r.ending, c.expected.ending);
    EXPECT_EQ(r.err, c.expected.err);
    const Trace &t = *r.trace;
    expect_report_in_one_write(t, c.expected.err);
    ASSERT_NO_FATAL_FAILURE(expect_output_ends_at_failed_write(t, c.failed));
    if (c.failed == 2) {
        EXPECT_EQ(r.out, t.out[0].data);
    }
}

const std::vector<std::string> kFailFirst = {"-e", "inject=write:error=4095:when=1"};
const std::string kUnknownError = write_error_report("Unknown error 4095");

// 4095 is an errno that the C library has no text for: the report then holds
// the number, and is made without the heap even when the heap is gone.
INSTANTIATE_TEST_SUITE_P(
    Runs, WriteFailure,
    testing::Values(
        WriteFailureCase{
            "stdout_full", Invocation().stdout_to(Out::Full).traced(), 1, {"exit 1", kFullError}},
        WriteFailureCase{"second_line_eio",
                         Invocation().traced({"-e", "inject=write:error=EIO:when=2"}),
                         2,
                         {"exit 1", write_error_report("Input/output error")}},
        WriteFailureCase{
            "unknown_errno", Invocation().traced(kFailFirst), 1, {"exit 1", kUnknownError}},
        // The longest reason the C library has, which must not be cut.
        WriteFailureCase{
            "longest_reason",
            Invocation().traced({"-e", "inject=write:error=EILSEQ:when=1"}),
            1,
            {"exit 1", write_error_report("Invalid or incomplete multibyte or wide character")}},
        WriteFailureCase{"unknown_errno_heap_gone",
                         Invocation().environment(failmalloc("after-int")).traced(kFailFirst),
                         1,
                         {"exit 1", kUnknownError}}),
    case_name);

// A short write: strace makes the first write give back 10 without writing
// anything, as a file-size limit or a nearly full device may cut a line (the
// tests of the limit cut it for real). The next call writes the rest of the
// line, and only that; then the value line follows.
TEST(ShortWrite, IsFinishedByTheNextCall)
{
    const Invocation how = Invocation().traced({"-e", "inject=write:retval=10:when=1"});
    skip_without(how);
    if (IsSkipped() || HasFatalFailure())
        return;
    const Result r = run_checked(how);
    EXPECT_EQ(r.ending, "exit 0");
    EXPECT_EQ(r.err, "");
    const std::vector<Write> &writes = r.trace->out;
    ASSERT_EQ(writes.size(), 3u);
    ASSERT_TRUE(is_address_line(writes[0].data)) << writes[0].data;
    EXPECT_EQ(writes[2].data, kValueLine);
    EXPECT_EQ(r.out, writes[0].data.substr(10) + kValueLine);
}

// What the trace may show besides the two lines and the report: the loader
// and the C library starting the program. They read the loader's cache and
// preload list, and look for the libraries that end up mapped (the probes
// that find nothing too), named as they are or by their shorter names.
bool loader_may(const Call &c, const std::string &maps)
{
    if ((c.path.empty() && c.fd >= 0) || c.path == "/etc/ld.so.cache" ||
        c.path == "/etc/ld.so.preload") // an empty path: a call on a descriptor, such as fstat
        return true;
    if (c.path.empty())
        return false;
    const std::string base = c.path.substr(c.path.rfind('/') + 1);
    std::istringstream lines(maps);
    for (std::string line; std::getline(lines, line);) {
        const size_t slash = line.rfind('/');
        if (slash == std::string::npos || line.find(" /") == std::string::npos)
            continue;
        const std::string mapped = line.substr(slash + 1);
        if (mapped == base || mapped.rfind(base + ".", 0) == 0)
            return true;
    }
    return false;
}

// Over a whole run, traced: every call that names a file or a socket, or
// writes, is the loader's, or the start of heapint itself, or a write to
// descriptor 1 or 2. A file opened "where present" is opened where absent
// too, and fails this. The libraries come from a held run of the same case.
// The loader's opens happen in any dynamically linked program and are let
// through; heapint's own code must touch no file, socket or descriptor more.
class TouchesNothingElse : public TableTest<Case> {};

TEST_P(TouchesNothingElse, ButTheLoaderAndItsTwoDescriptors)
{
    Invocation held = GetParam().how;
    held.trace = held.trace_files = false;
    held.hold = Hold::FirstWrite;
    const Result mapped = run_checked(held);
    ASSERT_TRUE(mapped.held.has_value()) << mapped.ending;
    const Result r = run_checked(GetParam().how);
    expect_success(r);
    const std::string binary = HEAPINT_PATH;
    std::set<std::string> refused;
    for (const Call &c : r.trace->calls) {
        const bool writes = c.name.rfind("write", 0) == 0 || c.name.rfind("pwrite", 0) == 0;
        if ((writes && (c.fd == 1 || c.fd == 2)) || (c.name == "execve" && c.path == binary) ||
            (!writes && c.name != "execve" && loader_may(c, mapped.held->maps)))
            continue;
        refused.insert(c.name + "(" + (c.fd >= 0 ? std::to_string(c.fd) : in_quotes(c.path)) +
                       ") = " + c.result);
    }
    EXPECT_TRUE(refused.empty()) << "heapint made these calls: " << testing::PrintToString(refused);
}

INSTANTIATE_TEST_SUITE_P(Runs, TouchesNothingElse,
                         testing::Values(Case{"pipes", Invocation().traced_with_files()},
                                         Case{"terminals", at_terminals().traced_with_files()}),
                         case_name);

} // namespace
