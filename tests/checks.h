// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// What the tests expect of heapint, shared by the test files: its lines and
// reports, the checks that every run must pass, and the fixture of a table.
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

// heapint's texts, each written only in checks.cpp: the first line's up to
// its address, the second line, and the reports.
extern const std::string kAddressMessage;
extern const std::string kValueLine;
extern const std::string kOutOfMemory;
// The report of a failed write, with the C library's reason for it.
std::string write_error_report(const std::string &reason);
extern const std::string kFullError;
extern const std::string kBadFdError;
extern const std::string kBrokenPipe;

// The longest first line: the message, "0x", 16 digits and the newline.
size_t longest_address_line();

// Whether line is a whole address line: the message, "0x" and 1 to 16
// lowercase hexadecimal digits with no leading zero, then a newline.
bool is_address_line(const std::string &line);
// Whether out is the whole output: an address line, then the value line.
bool is_output(const std::string &out);

// The address in a first line: the text after the message, up to the newline.
std::string address_of(const std::string &out);

// s in double quotes, with its newlines as \n, for a failure message.
std::string in_quotes(const std::string &s);

// A stream as read, for a failure message.
std::string shown(const std::optional<std::string> &s);

// Runs heapint through run_unchecked(), with TERM set where a stream is a
// terminal and the case sets none, as a user at one has it; then checks
// what every run must pass, each miss a test failure: what heapint shares
// with its caller left as it found it, standard input unread, a cooked
// terminal's newlines, and under strace, a write after a short one holding
// only the rest.
Result run_checked(const Invocation &how);

// The success contract: exit 0, nothing on standard error, the two lines
// exactly.
void expect_success(const Result &r);

// Under strace, what heapint wrote, checked against the bytes expected.
// Standard output had each line of out (each piece up to a newline, and
// what follows the last one) in a write of its own, and no other write.
void expect_each_line_in_one_write(const Trace &t, const std::string &out);
// Standard error had the report whole in one write, even where a limit let
// only part of it through, not retried, and nothing else written; where
// report is "", no write at all.
void expect_report_in_one_write(const Trace &t, const std::string &report);
// Standard output had the address line, then the value line where failed is
// 2, up to the write that failed (the failed'th), which was neither retried
// nor followed.
void expect_output_ends_at_failed_write(const Trace &t, size_t failed);

// A run with a terminal on each of its three streams, as a user's at one.
Invocation at_terminals();

// The environment that preloads the shim beside the tests
// (tests/preload/failmalloc.c), which denies heapint the requests that
// FAILMALLOC names.
std::vector<std::string> failmalloc(const std::string &denied);

// What a skip means, for every test: it needs what is missing here, and
// says what and why. A tool or a package that was not found when the tests
// were configured (strace, prlimit, the German locale's sources and
// messages) is a missing build dependency: under HEAPINT_REQUIRE_ALL_TESTS
// the configure fails instead (tests/CMakeLists.txt). What the machine
// lacks as the tests run, a pseudo-terminal that this user may open or
// address randomisation, is no fault of the build, and skips under the
// option too. ctest's summary lists the skipped tests, and its
// LastTest.log holds each one's reason.
//
// skip_without() skips a test whose invocation needs what is missing (a
// terminal, strace, prlimit). For a fixture's SetUp.
void skip_without(const Invocation &how);

// A row of a table whose cases are a name and an invocation.
struct Case {
    const char *name;
    Invocation how;
};
void PrintTo(const Case &c, std::ostream *os);

// How a run must end, and what standard error must then hold: a report, or
// "" for none.
struct Outcome {
    std::string ending;
    std::string err;
};
std::ostream &operator<<(std::ostream &os, const Outcome &o);

// A row of a table whose cases are a name, an invocation and an outcome.
struct OutcomeCase {
    const char *name;
    Invocation how;
    Outcome expected;
};
void PrintTo(const OutcomeCase &c, std::ostream *os);

// A fixture for a table of cases, each of which holds its invocation as
// `how`: a case that needs what is missing is skipped before it runs.
template <class Case> class TableTest : public testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        skip_without(this->GetParam().how);
    }
};

// Names each parametrised case after its table row.
inline const auto case_name = [](const auto &info) { return std::string(info.param.name); };
