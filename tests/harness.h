// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// Runs the heapint binary as a child process, with its standard streams set up
// for a case, and collects the bytes it wrote and how it ended.
#pragma once

#include <sys/resource.h>

#include <string>
#include <utility>
#include <vector>

// Where the child's standard output goes.
enum class Out {
    Pipe,     // a pipe that the test reads
    File,     // a regular file, read back after the child has ended
    Terminal, // a pseudo-terminal in raw mode, so that no newline is translated
    Closed,   // descriptor 1 not open
    Full,     // /dev/full, where every write fails with ENOSPC
    Widowed,  // a pipe whose read end is already closed
};

enum class In { Null, Closed };

// Where the child's standard error goes.
enum class Err {
    File, // a regular file, read back after the child has ended
    Pipe, // a pipe, which no file-size limit cuts short
};

struct Invocation {
    std::vector<std::string> args; // after argv[0]
    In in = In::Null;
    Out out = Out::Pipe;
    Err err = Err::File;
    bool ignore_sigpipe = false;
    bool block_sigpipe = false; // in the signal mask that heapint inherits
    bool ignore_sigxfsz = false;
    std::vector<std::string> env;           // NAME=VALUE entries added to the environment
    std::vector<std::string> wrapper;       // a command that runs heapint, such as strace
    rlim_t data_limit = RLIM_INFINITY;      // RLIMIT_DATA, in bytes
    rlim_t file_size_limit = RLIM_INFINITY; // RLIMIT_FSIZE, in bytes
    bool fd3 = false; // a regular file at descriptor 3, read back into Result::fd3
};

struct Result {
    std::string ending; // "exit N" or "killed by SIGNAME"
    std::string out;
    std::string err;
    std::string fd3;
};

// Whether the whole of text matches pattern, an ECMAScript regular expression.
// The tests match through this one function, so that only harness.cpp
// includes <regex>, which takes seconds to compile.
bool matches(const std::string &text, const std::string &pattern);

// Runs heapint as set up and waits for it to end.
Result run(const Invocation &how);

// What heapint asked the kernel to write to one descriptor, one entry a call.
struct Write {
    std::string data;
    std::string result; // as strace shows it: "44", or "-1 ENOSPC (...)"
};

struct Trace {
    std::vector<Write> out, err; // the writes to descriptors 1 and 2
};

extern const bool have_strace;
extern const char *const kNoStrace; // why the traced tests are skipped without it

// Runs heapint, and whatever how.wrapper puts before it, under strace, which
// records the write calls. how.env goes to the traced command alone. Extra
// strace options (fault injection) may be given.
std::pair<Result, Trace> traced(Invocation how, const std::vector<std::string> &options = {});
