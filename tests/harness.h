// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// Runs the heapint binary as a child process, with its standard streams set up
// for a case, and collects the bytes it wrote and how it ended.
#pragma once

#include <sys/resource.h>

#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Where the child's standard input comes from.
enum class In {
    Pipe,     // a pipe holding kUnread, its write end held open until heapint ends
    File,     // a regular file holding kUnread, open at its start
    Null,     // /dev/null
    Terminal, // a pseudo-terminal that nobody types into
    Closed,   // descriptor 0 not open
};

// Where the child's standard output goes.
enum class Out {
    Pipe,     // a pipe that the test reads
    File,     // a regular file, read back after the child has ended
    Terminal, // a pseudo-terminal in raw mode, so that no newline is translated
    Closed,   // descriptor 1 not open
    Full,     // /dev/full, where every write fails with ENOSPC
    Widowed,  // a pipe whose read end is already closed
    Socket,   // a stream socket that the test reads
};

// Where the child's standard error goes.
enum class Err {
    File,     // a regular file holding Invocation::err_before, read back afterwards
    Pipe,     // a pipe, which no file-size limit cuts short
    Terminal, // a pseudo-terminal in raw mode
    Widowed,  // a pipe whose read end is already closed
    Closed,   // descriptor 2 not open
};

// How a signal stands when heapint starts.
enum class Sig { Default, Ignored, Blocked };

// What a standard input pipe holds, which heapint must leave unread.
extern const char *const kUnread;

struct Invocation {
    std::vector<std::string> args;    // after argv[0]
    std::optional<std::string> argv0; // by default heapint's path; not with a wrapper
    In in = In::Pipe;
    Out out = Out::Pipe;
    Err err = Err::File;
    std::string err_before; // written to the standard error file first
    Sig sigpipe = Sig::Default;
    Sig sigxfsz = Sig::Default;
    // heapint's whole environment, NAME=VALUE: nothing is inherited, since
    // the loader and the C library read variables of their own.
    std::vector<std::string> env;
    std::vector<std::string> wrapper;       // a command that runs heapint, such as strace
    rlim_t data_limit = RLIM_INFINITY;      // RLIMIT_DATA, in bytes
    rlim_t file_size_limit = RLIM_INFINITY; // RLIMIT_FSIZE, in bytes
    bool fd3 = false; // a regular file at descriptor 3, read back into Result::fd3

    // What else heapint inherits. Every other signal is at its default
    // action and unblocked, and every other limit is this process's, but
    // RLIMIT_CPU (10 s) and RLIMIT_CORE (a soft limit of 1 byte, too small
    // for any core to be written, where the hard limit allows).
    std::vector<int> ignored, blocked;              // signals
    std::vector<std::pair<int, rlimit>> limits;     // setrlimit's resources and values
    int in_flags = 0, out_flags = 0, err_flags = 0; // O_NONBLOCK, O_APPEND, set with F_SETFL
    std::string out_before;                         // written to a standard output file first
    bool cooked = false;                            // terminals in their ordinary mode, not raw
    // Standard output is full (a pipe or a socket) or stopped (a terminal)
    // when heapint starts, so that its first write waits until the test lets
    // it go: while it waits, the test reads its state (Result::held), then
    // sends it this signal, if any.
    bool out_full = false;
    int signal_when_held = 0;
};

// A descriptor's file status flags and offset, as fcntl and lseek give them
// (an offset of 0 where it has none).
struct FdState {
    int flags = 0;
    long long pos = 0;
};
bool operator==(const FdState &a, const FdState &b);
std::ostream &operator<<(std::ostream &os, const FdState &s);

using Limits = std::vector<std::pair<rlim_t, rlim_t>>; // soft and hard, by resource number

// heapint's state while it waits in its first write, from /proc/PID.
struct Held {
    unsigned long long ignored = 0, blocked = 0, caught = 0; // SigIgn, SigBlk, SigCgt
    std::vector<std::optional<FdState>> fds;                 // descriptors 0 to 2, where open
    Limits limits;
    std::string comm;
    std::string maps;
};

// What the test could read of a run. A stream that it cannot read (closed,
// /dev/full, a pipe with no reader) is left empty-handed: std::nullopt.
struct Result {
    std::string ending; // "exit N", "killed by SIGNAME" or "still running after N s"
    std::optional<std::string> out;
    std::optional<std::string> err;
    std::string fd3;
    std::optional<std::string> unread; // what a standard input pipe or file still held

    // What heapint was given, and what the caller's side of it held after.
    std::vector<std::optional<FdState>> fds_given, fds_after; // descriptors 0 to 2
    Limits limits_given;
    std::string comm_given;     // the name the kernel gives heapint, from its path
    bool terminals_kept = true; // every terminal's modes as they were before the run
    std::optional<Held> held;   // where Invocation::out_full had heapint wait
};

// The mask of signals that /proc/PID/status shows for these.
unsigned long long signal_mask(const std::vector<int> &signals);

// The streams and signal states, by name, for a case's description.
std::ostream &operator<<(std::ostream &os, In in);
std::ostream &operator<<(std::ostream &os, Out out);
std::ostream &operator<<(std::ostream &os, Err err);
std::ostream &operator<<(std::ostream &os, Sig sig);

// Whether a run has a pseudo-terminal on one of its standard streams.
bool uses_terminal(const Invocation &how);

// Why no pseudo-terminal can be opened here (as where devpts is mounted
// without its group), or nothing where one can.
std::optional<std::string> no_terminal();

// HEAPINT_REQUIRE_ALL_TESTS: what a test needs and lacks fails it rather
// than skips it.
extern const bool kRequireAllTests;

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
