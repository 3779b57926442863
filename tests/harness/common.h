// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// What the harness's files share, and no test file includes: the system's
// pieces (descriptors, temporary files, pipes, terminals), the streams of a
// run, its processes, and the steps that run_unchecked() takes.
#pragma once

#include "../harness.h"

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace harness {

// ---- The system's pieces (system.cpp; temporary files, temp.cpp) ----

// Owns one file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    [[nodiscard]] int get() const
    {
        return fd_;
    }

private:
    int fd_ = -1;
};

// Throws what failed, with errno's text.
[[noreturn]] void fail(const std::string &what);

// A new temporary file, open for reading and writing, removed when this goes.
struct TempFile {
    explicit TempFile(const char *what);
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile();
    std::string path;
    Fd fd;
};

// A new temporary folder, removed with what it holds when this goes.
struct TempDir {
    explicit TempDir(const char *what);
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir();
    // The names of what it holds.
    [[nodiscard]] std::vector<std::string> entries() const;
    std::string path;
};

// An unlinked temporary regular file, open for reading and writing.
Fd temp_file();
// A pipe's read and write ends.
std::pair<Fd, Fd> make_pipe();
// A pseudo-terminal's two sides, the child's in raw mode, so that no newline
// is translated, unless it is to be left cooked.
std::pair<Fd, Fd> make_terminal(bool raw_mode = true);
void write_all(int fd, const std::string &text);
// What fd gives until its end.
std::string read_all(int fd);
// A regular file's whole text, read without moving its offset.
std::string file_text(int fd);
// The strings as execve takes them: pointers into them, then a null.
std::vector<char *> c_strings(std::vector<std::string> &strings);
// A wait status as Result::ending has it: "exit 1", "killed by SIGPIPE".
std::string describe(int status);
// A signal's name without "SIG", or "?".
const char *signal_name(int sig);

// ---- The invocation (invocation.cpp) ----

// prlimit(1)'s option for each resource, by number.
extern const char *const kLimitNames[RLIM_NLIMITS];
// A limit's value as prlimit(1) takes it: a number or "unlimited".
std::string limit_text(rlim_t value);

// ---- What heapint shares with its caller (caller.cpp) ----

// A descriptor's file status flags and offset (an offset of 0 where it has none).
struct FdState {
    int flags = 0;
    long long pos = 0;
};
// "flags 02, offset 0", or "not open".
std::string fd_text(const std::optional<FdState> &s);
// A mask of signals as /proc/PID/status shows it, in hexadecimal.
std::string mask_text(unsigned long long mask);

using Limits = std::vector<std::pair<rlim_t, rlim_t>>; // soft and hard, by resource number

// What State holds of descriptors 0 to 2 (their status flags and offsets,
// and their terminals' modes) and of the resource limits, named alike for
// what heapint was given and what it was found to have.
void put_descriptors(State &s, const std::vector<std::optional<FdState>> &fds,
                     const std::vector<std::string> &terminal_modes);
void put_limits(State &s, const Limits &limits);

// ---- The streams (streams.cpp) ----

// One of heapint's standard streams: the child's descriptor, which the test
// keeps until heapint has ended, so as to see how it was left, and the
// test's own side (a pipe's other end, a socket's, a terminal's master).
struct Stream {
    Fd child;
    Fd test;
    bool terminal = false;
    bool read = false;   // the test reads what heapint writes there, through test
    bool file = false;   // a regular file, read back afterwards
    long long start = 0; // where heapint's writes to the file begin
};

struct Streams {
    Stream in, out, err;
    Fd fd3;
    Fd stopped; // a terminal whose output is stopped, while heapint is held
    // A pipe on which the test asks the session to bring heapint's group to
    // the foreground: the end that the session reads, and the test's.
    Fd fg_request, fg_ask;
    size_t filler = 0; // what the test wrote into standard output first, to hold heapint
    [[nodiscard]] const Stream &operator[](size_t i) const
    {
        return i == 0 ? in : i == 1 ? out : err;
    }
    // The stream whose terminal is heapint's controlling one, or -1.
    [[nodiscard]] int controlling() const
    {
        for (const int i : {1, 0, 2})
            if ((*this)[static_cast<size_t>(i)].terminal)
                return i;
        return -1;
    }
};

// The streams as how has them, heapint held in its first or second write
// where it says so.
Streams open_streams(const Invocation &how);

// ---- The caller's side, before and after (caller.cpp) ----

// What the caller's side of the shared things holds, before and after.
struct Shared {
    std::vector<std::optional<FdState>> fds;
    std::vector<std::string> modes;
    std::vector<std::vector<std::string>> locks;
    std::vector<std::string> texts;
};

Shared shared_state(const Streams &s);
// A terminal's modes, as one line of text, or "" where fd is none.
std::string modes(int fd);
// The caller's side after heapint has ended: what changed, what it wrote to
// files, and what standard input still holds. foreground: the controlling
// terminal's foreground group as it should be: as before, or heapint's where
// the test brought it there; or -1.
void look_after(const Streams &streams, const Shared &before, pid_t foreground, const TempDir &cwd,
                Result &r);

// ---- The child's set-up (child.cpp) ----

// All that the child needs, made before the fork: after it, the child calls
// nothing that allocates. The case's own settings it reads from how.
struct Plan {
    explicit Plan(const Invocation &h) : how(h) {}
    const Invocation &how;
    std::string program;
    std::vector<std::string> args, env;
    std::vector<char *> argv, envp;
    int sources[4] = {-1, -1, -1, -1}; // what becomes descriptors 0 to 3
    int ctty = -1;                     // the child's side of its controlling terminal
    int fg_request = -1;   // where the session reads a request to bring heapint to the foreground
    std::string ctty_path; // the controlling terminal's, /dev/pts/N
    Limits limits;         // every resource's, as set in the child
    std::string cwd;
    int exec_report = -1; // where the child writes errno if execve fails
};

// The files of a run: its working folder, the copy of the binary that it
// runs where it is to have another name, and strace's trace.
struct Files {
    explicit Files(const Invocation &how);
    TempDir cwd;
    std::optional<TempDir> copy;
    std::string binary = HEAPINT_PATH;
    std::optional<TempFile> trace;
};

Plan make_plan(const Invocation &how, const Streams &streams, const Files &files, int exec_report);
// In the child, after the fork: the descriptors, signals and limits as
// planned, then heapint. Async-signal-safe calls only.
[[noreturn]] void become_heapint(const Plan &plan, pid_t group);

// ---- The processes of a run (job.cpp) ----

// The processes of a run. heapint is the test's child, but made by a leader,
// which starts the session, as a shell would, and the group that heapint
// joins. Each is made as posix_spawn makes a child, with CLONE_VM and
// CLONE_VFORK: it runs on a stack of its own in its parent's memory, and its
// parent waits, until it exits or calls execve. The leader exits once heapint
// runs, or, where the session has a terminal, which lives only as long as its
// leader, becomes sleep(1). There heapint's group is led by another sleep, a
// child of the leader, so that the group is not orphaned and job control
// applies to it as under a shell; the leader's own group is in the foreground
// where heapint's is not. An orphaned group is heapint's alone (see
// Invocation::orphaned). Where heapint is to be brought to the foreground, a
// third child of the leader waits to do it.
struct Job {
    pid_t leader = -1, group = -1, heapint = -1;
    bool leader_reaped = false, heapint_reaped = false;
};

// Kills the processes of a run, and reaps them, unless they have been
// reaped: a run that throws leaves no process behind.
struct Reaper {
    const Job &job;
    explicit Reaper(const Job &j) : job(j) {}
    Reaper(const Reaper &) = delete;
    Reaper &operator=(const Reaper &) = delete;
    ~Reaper();
};

// Starts the processes of a run, as planned.
Job start(const Plan &plan);

// ---- Waiting for heapint (hold.cpp, wait.cpp) ----

// A run that takes longer than this has hung: one takes milliseconds.
constexpr int kRunSeconds = 15;

using Deadline = std::chrono::steady_clock::time_point;

// A child's pidfd, readable once the child has ended, whether or not it has
// been reaped yet.
bool has_ended(const Fd &child);
// Waits until heapint waits in a write to descriptor 1, reads its state, and
// does to it what the case says; then lets it go.
std::optional<Held> hold(const Invocation &how, const Job &job, const Fd &child, Streams &streams,
                         std::string &out_text, Deadline deadline);
int milliseconds_to(Deadline deadline);
// Reads what is there to read from the sources, and drops each that has
// ended. Waits up to timeout_ms for something to read, or for wake (a pidfd)
// to be readable.
void read_some(std::vector<std::pair<int, std::string *>> &sources, int timeout_ms,
               const Fd *wake = nullptr);
// Reads the streams while heapint runs, until it has ended, been stopped or
// passed the deadline; in the last two cases it is killed, unless it is the
// first stop of a run to be brought to the foreground (fg_ask), which the
// test then asks for, saying in continued how it was stopped. Returns how it
// ended.
std::string wait_for_end(const Job &job, const Fd &child,
                         std::vector<std::pair<int, std::string *>> &sources, Deadline deadline,
                         const Fd &fg_ask, std::string &continued);

// ---- The trace (trace.cpp) ----

// strace's output, as the run's command asked for it.
Trace parse_trace(const std::string &text);

} // namespace harness
