// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// What the tests expect of heapint, shared by the test files: its lines and
// reports, and the checks and set-ups that several tests make.
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

extern const std::string kValueLine;
extern const std::string kOutOfMemory;
extern const std::string kFullError;
extern const std::string kBadFdError;
extern const std::string kBrokenPipe;
extern const char *const kNoPrlimit; // why the tests under prlimit are skipped without it

// Whether line is a whole address line: the message, "0x" and 1 to 16
// lowercase hexadecimal digits with no leading zero, then a newline.
bool is_address_line(const std::string &line);
// Whether out is the whole output: an address line, then the value line.
bool is_output(const std::string &out);

// s in double quotes, with its newlines as \n, for a case's description.
std::string quoted(const std::string &s);

// A stream as read, for a failure message.
std::string shown(const std::optional<std::string> &s);

// Standard input is never read: where it is a pipe or a file, all it held is
// still there.
void expect_input_unread(const Result &r);

// The success contract: exit 0, nothing on standard error, the two lines
// exactly, and standard input unread.
void expect_success(const Result &r);

// The address in a first line: the text after the message, up to the newline.
std::string address_of(const std::string &out);

// The environment that preloads the shim beside the tests (failmalloc.c),
// which denies heapint the requests that FAILMALLOC names.
std::vector<std::string> failmalloc(const std::string &denied);

// how.env, and what a user at a terminal has in the environment where a run
// has a terminal: a program that colours its output there looks for it.
std::vector<std::string> terminal_user(const Invocation &how);

// Where how needs a pseudo-terminal and none can be opened here, skips the
// test, or fails it where every test is required. For a fixture's SetUp.
void require_terminal(const Invocation &how);

// A fixture for a table of cases, each of whose types has an
// invocation(const Case &) that sets up its run: a case that needs a terminal
// where none can be opened is skipped, or failed, before it runs.
template <class Case> class TableTest : public testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        require_terminal(invocation(this->GetParam()));
    }
};

// Names each parametrised case after its table row.
inline const auto case_name = [](const auto &info) { return std::string(info.param.name); };
