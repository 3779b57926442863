// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// Runs the heapint binary as a child process, set up as a case says, and
// collects what it wrote, how it ended, its state while it waited, and what
// it left changed of what it shares with its caller.
#pragma once

#include <sys/resource.h>

#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Where the child's standard input comes from.
enum class In {
    Pipe,     // a pipe holding kUnread, its write end held open until heapint ends
    File,     // a regular file holding kUnread, open at its start
    Null,     // /dev/null
    Terminal, // a pseudo-terminal with kUnread typed ahead into it
    Closed,   // descriptor 0 not open
};

// Where the child's standard output goes.
enum class Out {
    Pipe,         // a pipe that the test reads
    File,         // a regular file, read back after the child has ended
    Terminal,     // a pseudo-terminal, raw unless the run is cooked
    Closed,       // descriptor 1 not open
    Full,         // /dev/full, where every write fails with ENOSPC
    PipeNoReader, // a pipe whose read end is already closed
    Socket,       // a stream socket that the test reads
    SocketNoPeer, // a stream socket whose other end is already closed
};

// Where the child's standard error goes.
enum class Err {
    File,         // a regular file holding Invocation::err_text, read back afterwards
    Pipe,         // a pipe, which no file-size limit cuts short
    Terminal,     // a pseudo-terminal, raw unless the run is cooked
    PipeNoReader, // a pipe whose read end is already closed
    Closed,       // descriptor 2 not open
};

// Where heapint is made to wait while the test reads its state: in its
// first write, to a full pipe or socket or a stopped terminal (as ^S stops
// it), or in its second, to a pipe with room for the first line only.
enum class Hold { None, FirstWrite, SecondWrite };

// What standard input holds, which heapint must leave unread.
extern const char *const kUnread;

struct Limit {
    int resource; // RLIMIT_*
    rlim_t soft, hard;
};

// How heapint is run. By default: no arguments, argv[0] its path, standard
// input a pipe holding kUnread, standard output a pipe, standard error an
// empty file; every signal at its default action and unblocked; this
// process's limits, but RLIMIT_CPU (10 s) and RLIMIT_CORE (a soft limit of
// 1 byte, too small for any core, where the hard limit allows); an empty
// environment; an empty working folder of its own, which it must leave
// empty; and a session and a process group that it does not lead, as in a
// shell's pipeline, whose controlling terminal, where a stream is a
// terminal, is the first of standard output, input and error that is one;
// terminals raw, with tostop off, and heapint's group in their foreground.
//
// Each setting is a member and the setter beside it, which returns the
// invocation, so that a case is one expression:
// Invocation().stdout_to(Out::Full).ignoring(SIGPIPE).
struct Invocation {
    std::vector<std::string> args; // after argv[0]
    Invocation &arguments(std::vector<std::string> a)
    {
        args = std::move(a);
        return *this;
    }

    std::optional<std::string> argv0; // by default heapint's path; not with a wrapper
    Invocation &named(std::string name)
    {
        argv0 = std::move(name);
        return *this;
    }

    // The streams, and the file status flags (O_NONBLOCK, O_APPEND) that
    // each gets with F_SETFL.
    In in = In::Pipe;
    Out out = Out::Pipe;
    Err err = Err::File;
    int in_flags = 0, out_flags = 0, err_flags = 0;
    Invocation &stdin_from(In i, int flags = 0)
    {
        in = i;
        in_flags = flags;
        return *this;
    }
    Invocation &stdout_to(Out o, int flags = 0)
    {
        out = o;
        out_flags = flags;
        return *this;
    }
    Invocation &stderr_to(Err e, int flags = 0)
    {
        err = e;
        err_flags = flags;
        return *this;
    }

    std::string out_text;             // what a standard output file holds first
    std::optional<long long> out_pos; // its offset then; by default its end
    Invocation &stdout_file(std::string text, std::optional<long long> pos = {}, int flags = 0)
    {
        out = Out::File;
        out_text = std::move(text);
        out_pos = pos;
        out_flags = flags;
        return *this;
    }

    std::string err_text; // what the standard error file holds first
    Invocation &stderr_file(std::string text)
    {
        err = Err::File;
        err_text = std::move(text);
        return *this;
    }

    bool cooked = false; // terminals in their ordinary mode, not raw
    Invocation &terminals_cooked()
    {
        cooked = true;
        return *this;
    }

    bool background = false; // in a background group of its controlling terminal
    Invocation &in_background()
    {
        background = true;
        return *this;
    }

    bool tostop = false; // terminals stop a background group's writes (stty tostop)
    Invocation &stopping_background_writes()
    {
        tostop = true;
        return *this;
    }

    // Its group orphaned: heapint leads it, and its parent, the test, is in
    // another session, as when the shell that started a job has gone.
    bool orphaned = false;
    Invocation &in_orphaned_group()
    {
        orphaned = true;
        return *this;
    }

    // Once stopped, its group is made the terminal's foreground one and
    // continued, as by a shell's fg (Result::continued).
    bool foreground_when_stopped = false;
    Invocation &brought_to_foreground_when_stopped()
    {
        foreground_when_stopped = true;
        return *this;
    }

    bool fd3 = false; // a regular file at descriptor 3, read back into Result::fd3
    Invocation &with_fd3()
    {
        fd3 = true;
        return *this;
    }

    std::vector<int> ignored, blocked; // signals
    Invocation &ignoring(int sig)
    {
        ignored.push_back(sig);
        return *this;
    }
    Invocation &blocking(int sig)
    {
        blocked.push_back(sig);
        return *this;
    }

    // heapint's whole environment, NAME=VALUE: nothing is inherited, since
    // the loader and the C library read variables of their own.
    std::vector<std::string> env;
    Invocation &environment(std::vector<std::string> e)
    {
        env = std::move(e);
        return *this;
    }

    std::vector<Limit> limits; // set in the child, or on heapint alone by prlimit
    // A soft limit, and a hard one, by default this process's own.
    Invocation &limit(int resource, rlim_t soft, std::optional<rlim_t> hard = {});

    bool limits_by_prlimit = false; // prlimit(1) runs heapint, with the limits, as under strace
    Invocation &through_prlimit()
    {
        limits_by_prlimit = true;
        return *this;
    }

    std::string copy_name; // run a copy of the binary with this file name
    Invocation &copied_as(std::string name)
    {
        copy_name = std::move(name);
        return *this;
    }

    // Under strace (Result::trace), with its extra options (fault injection):
    // the calls that write, and where asked for, every call that names a
    // file or a socket too.
    bool trace = false;
    bool trace_files = false;
    std::vector<std::string> strace_options;
    Invocation &traced(std::vector<std::string> options = {})
    {
        trace = true;
        strace_options = std::move(options);
        return *this;
    }
    Invocation &traced_with_files()
    {
        trace = trace_files = true;
        return *this;
    }

    // For Hold::SecondWrite, room is the bytes left free in the pipe: enough
    // for the longest first line, and less than both lines.
    Hold hold = Hold::None;
    size_t hold_room = 0;
    Invocation &held_at(Hold h, size_t room = 0)
    {
        hold = h;
        hold_room = room;
        return *this;
    }

    int signal_when_held = 0; // sent to heapint once its state is read
    Invocation &sending_when_held(int sig)
    {
        signal_when_held = sig;
        return *this;
    }

    bool reader_leaves_when_held = false; // standard output's reader closes its end then
    Invocation &reader_leaving_when_held()
    {
        reader_leaves_when_held = true;
        return *this;
    }
};

// A case's set-up, as a failure's message gives it: its three streams
// always, then each other setting that differs from the defaults.
std::ostream &operator<<(std::ostream &os, const Invocation &how);

// Whether a run has a pseudo-terminal on one of its standard streams.
bool uses_terminal(const Invocation &how);

// What heapint inherits from its caller, each thing by what it is, such as
// "ignored signals (SigIgn)", "descriptor 1" or "the cpu limit", as text: as
// it was given, and as read from /proc/PID and prlimit(2), and through its
// terminals, while it waited.
using State = std::map<std::string, std::string>;

struct Held {
    State state;
    std::string maps;
    long long write_size = 0; // the size of the write it waits in
};

// What heapint asked the kernel to write to one descriptor, one entry a call.
struct Write {
    std::string data;
    std::string result; // as strace shows it: "44", or "-1 ENOSPC (...)"
};

// A traced call.
struct Call {
    std::string name;
    long long fd = -1; // its first argument, where that is a number
    std::string path;  // its first string argument, where it has one
    std::string result;
};

struct Trace {
    std::vector<Write> out, err; // the writes to descriptors 1 and 2
    std::vector<Call> calls;     // every call traced, in order
};

// What the test could read of a run. A stream that it cannot read (closed,
// /dev/full, a pipe with no reader) is left empty-handed: std::nullopt. Of a
// regular file, out and err are what heapint wrote: the bytes from where it
// began writing to where it left the offset.
struct Result {
    // "exit N", "killed by SIGNAME", "stopped by SIGNAME" or "still running after N s"
    std::string ending;
    // "stopped by SIGNAME", where heapint was stopped and then brought to the
    // foreground, before it ended as ending says.
    std::string continued;
    std::optional<std::string> out;
    std::optional<std::string> err;
    std::string fd3;
    std::optional<std::string> unread; // what standard input still held
    State given;                       // what heapint was given
    std::optional<Held> held;          // where the run had heapint wait
    std::optional<Trace> trace;        // where it was traced
    // What heapint left changed of what it shares with its caller, once it
    // had ended: the status flags of the open files of its descriptors 0 to
    // 2 and the locks taken through them, a regular file's text beyond what
    // it wrote, a terminal's modes and foreground group, and the working
    // folder (its input, queued or not, is in unread). One line a change;
    // none is expected.
    std::vector<std::string> changed;
};

// Why no pseudo-terminal can be opened here (as where devpts is mounted
// without its group), or nothing where one can.
std::optional<std::string> no_terminal();

extern const bool have_strace;
extern const bool have_prlimit;

// Runs heapint as set up, waits for it to end, and returns what it found,
// judging none of it: run_checked() (tests/checks.h) adds the checks.
Result run_unchecked(const Invocation &how);
