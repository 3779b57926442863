// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// The invocation: the setter that reads this process's limits (the others
// are beside their members in harness.h), and a case's set-up in a
// failure's message.

#include "../harness.h"
#include "common.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>

// Prepares a case's resource limits and puts its set-up into words for a failure's message. The
// setter caps the soft limit at this process's hard limit, which also stands in for a hard limit
// not given: under a hard limit of 4096, a request for 10000 is stored as 4096:4096. It appends,
// so a second call for the same resource adds an entry. The stream operator later reads those
// entries with the rest of the invocation, through small helpers that turn enumerators and numbers
// into text.
Invocation &Invocation::limit(int resource, rlim_t soft, std::optional<rlim_t> hard)
{
    rlimit ours{};
    getrlimit(resource, &ours);
    limits.push_back({resource, std::min(soft, ours.rlim_max), hard.value_or(ours.rlim_max)});
    return *this;
}

namespace harness {

// prlimit(1)'s option for each resource, by number.
const char *const kLimitNames[RLIM_NLIMITS] = {
    "cpu",     "fsize", "data",  "stack",      "core",     "rss",  "nproc",  "nofile",
    "memlock", "as",    "locks", "sigpending", "msgqueue", "nice", "rtprio", "rttime"};

// RLIM_INFINITY is a number like the others to std::to_string, so it is caught first; it would
// print as a long row of digits.
std::string limit_text(rlim_t value)
{
    return value == RLIM_INFINITY ? "unlimited" : std::to_string(value);
}

} // namespace harness

using harness::kLimitNames;
using harness::limit_text;
using harness::signal_name;

namespace {

// Each stream's kind, as a failure's message names it. A switch without a
// default, so that the compiler names a kind left out (-Wswitch).
const char *kind(In in)
{
    switch (in) {
    case In::Pipe:
        return "a pipe";
    case In::File:
        return "a regular file";
    case In::Null:
        return "/dev/null";
    case In::Terminal:
        return "a terminal";
    case In::Closed:
        return "closed";
    }
    // Reached only by a value that is no enumerator; without it such a value would run off the
    // function's end.
    return "?";
}

const char *kind(Out out)
{
    switch (out) {
    case Out::Pipe:
        return "a pipe";
    case Out::File:
        return "a regular file";
    case Out::Terminal:
        return "a terminal";
    case Out::Closed:
        return "closed";
    case Out::Full:
        return "/dev/full";
    case Out::PipeNoReader:
        return "a pipe with no reader";
    case Out::Socket:
        return "a socket";
    case Out::SocketNoPeer:
        return "a socket with no peer";
    }
    return "?";
}

const char *kind(Err err)
{
    switch (err) {
    case Err::File:
        return "a regular file";
    case Err::Pipe:
        return "a pipe";
    case Err::Terminal:
        return "a terminal";
    case Err::PipeNoReader:
        return "a pipe with no reader";
    case Err::Closed:
        return "closed";
    }
    return "?";
}

} // namespace

// The three streams are told in every case; what follows is told only where the case sets it, so a
// plain run gives a short line.
std::ostream &operator<<(std::ostream &os, const Invocation &how)
{
    const auto flags = [&](int f) {
        if ((f & O_NONBLOCK) != 0)
            os << " with O_NONBLOCK";
        if ((f & O_APPEND) != 0)
            os << " with O_APPEND";
    };
    os << "stdin " << kind(how.in);
    flags(how.in_flags);
    os << ", stdout " << kind(how.out);
    flags(how.out_flags);
    // Without out_pos the offset is the text's end, as output_stream() sets it: for "abc" this
    // gives "holding 3 bytes, offset 3".
    if (!how.out_text.empty())
        os << " holding " << how.out_text.size() << " bytes, offset "
           << how.out_pos.value_or(static_cast<long long>(how.out_text.size()));
    os << ", stderr " << kind(how.err);
    flags(how.err_flags);
    // No offset here, since error_stream() starts at the end of the text.
    if (!how.err_text.empty())
        os << " holding " << how.err_text.size() << " bytes";
    if (how.cooked)
        os << ", terminals cooked";
    if (how.tostop)
        os << ", tostop";
    if (how.background)
        os << (how.orphaned ? ", in an orphaned background group" : ", in the background");
    if (how.foreground_when_stopped)
        os << ", brought to the foreground when stopped";
    // The quotes keep an empty argument, or one with spaces, visible.
    if (!how.args.empty()) {
        os << ", arguments";
        for (const std::string &a : how.args)
            os << " \"" << a << '"';
    }
    if (how.argv0)
        os << ", argv[0] \"" << *how.argv0 << '"';
    if (!how.copy_name.empty())
        os << ", a copy named " << how.copy_name;
    for (const int sig : how.ignored)
        os << ", SIG" << signal_name(sig) << " ignored";
    for (const int sig : how.blocked)
        os << ", SIG" << signal_name(sig) << " blocked";
    // The resource indexes the table directly, so it must be below RLIM_NLIMITS. Soft comes before
    // hard, as in "nofile limit 64:4096".
    for (const Limit &l : how.limits)
        os << ", " << kLimitNames[l.resource] << " limit " << limit_text(l.soft) << ':'
           << limit_text(l.hard);
    // Must follow the loop directly, as it qualifies the limits just listed.
    if (how.limits_by_prlimit)
        os << " (by prlimit)";
    for (const std::string &e : how.env)
        os << ", " << e;
    if (how.fd3)
        os << ", a file at fd 3";
    if (how.trace) {
        os << (how.trace_files ? ", under strace, with files" : ", under strace");
        for (const std::string &o : how.strace_options)
            os << ' ' << o;
    }
    if (how.hold != Hold::None)
        os << ", held at its " << (how.hold == Hold::FirstWrite ? "first" : "second") << " write";
    // fill() accepts room only in a pipe, and requires it for a hold at the second write.
    if (how.hold_room != 0)
        os << " with " << how.hold_room << " bytes free in the pipe";
    if (how.signal_when_held != 0)
        os << ", then sent SIG" << signal_name(how.signal_when_held);
    if (how.reader_leaves_when_held)
        os << ", then its reader leaves";
    return os;
}

// One terminal among the three is enough; these are the cases that go through terminal_stream(),
// where cooked and tostop take effect.
bool uses_terminal(const Invocation &how)
{
    return how.in == In::Terminal || how.out == Out::Terminal || how.err == Err::Terminal;
}
