// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT

#include "harness.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace {

// Owns one file descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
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
    int fd_;
};

std::string os_error(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// A new temporary file in $TMPDIR, or in /tmp where that is unset or empty,
// open for reading and writing, and removed when this goes.
struct TempFile {
    explicit TempFile(const char *what)
    {
        const char *dir = std::getenv("TMPDIR");
        path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/heapint-" + what +
               "-XXXXXX";
        fd = Fd(mkostemp(path.data(), O_CLOEXEC));
        if (fd.get() < 0)
            throw std::runtime_error(os_error(("mkostemp " + path).c_str()));
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile()
    {
        unlink(path.c_str());
    }
    std::string path;
    Fd fd;
};

// An unlinked temporary regular file, open for reading and writing.
Fd temp_file()
{
    TempFile file("test");
    return std::move(file.fd);
}

// A pipe's read and write ends.
std::pair<Fd, Fd> make_pipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0)
        throw std::runtime_error(os_error("pipe2"));
    return {Fd(fds[0]), Fd(fds[1])};
}

// The strings as execve takes them: pointers into them, then a null.
std::vector<char *> c_strings(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto &s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::string read_all(int fd)
{
    std::string data;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            data.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno == EIO) // EIO: a terminal whose other side has closed
            return data;
        else if (errno != EINTR)
            throw std::runtime_error(os_error("read"));
    }
}

std::string read_file(int fd)
{
    if (lseek(fd, 0, SEEK_SET) < 0)
        throw std::runtime_error(os_error("lseek"));
    return read_all(fd);
}

std::string describe(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char *name = sigabbrev_np(WTERMSIG(status));
        return std::string("killed by SIG") +
               (name != nullptr ? name : std::to_string(WTERMSIG(status)));
    }
    return "status " + std::to_string(status);
}

} // namespace

const char *const kUnread = "input that heapint must leave unread\n";

namespace {

// A pseudo-terminal's two sides, the child's in raw mode, so that no newline
// is translated, unless it is to be left cooked.
std::pair<Fd, Fd> make_terminal(bool raw_mode = true)
{
    Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0 || grantpt(master.get()) < 0 || unlockpt(master.get()) < 0)
        throw std::runtime_error(os_error("posix_openpt"));
    Fd child(open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios raw{};
    if (child.get() < 0 || tcgetattr(child.get(), &raw) < 0)
        throw std::runtime_error(os_error("open terminal"));
    if (raw_mode)
        cfmakeraw(&raw);
    if (raw_mode && tcsetattr(child.get(), TCSANOW, &raw) < 0)
        throw std::runtime_error(os_error("tcsetattr"));
    return {std::move(master), std::move(child)};
}

} // namespace

std::ostream &operator<<(std::ostream &os, In in)
{
    const char *const names[] = {"pipe", "regular file", "/dev/null", "terminal", "closed"};
    return os << names[static_cast<int>(in)];
}

std::ostream &operator<<(std::ostream &os, Out out)
{
    const char *const names[] = {"pipe",      "regular file",        "terminal", "closed",
                                 "/dev/full", "pipe with no reader", "socket"};
    return os << names[static_cast<int>(out)];
}

std::ostream &operator<<(std::ostream &os, Err err)
{
    const char *const names[] = {"regular file", "pipe", "terminal", "pipe with no reader",
                                 "closed"};
    return os << names[static_cast<int>(err)];
}

std::ostream &operator<<(std::ostream &os, Sig sig)
{
    const char *const names[] = {"default", "ignored", "blocked"};
    return os << names[static_cast<int>(sig)];
}

bool operator==(const FdState &a, const FdState &b)
{
    return a.flags == b.flags && a.pos == b.pos;
}

std::ostream &operator<<(std::ostream &os, const FdState &s)
{
    return os << "flags 0" << std::oct << s.flags << std::dec << ", offset " << s.pos;
}

unsigned long long signal_mask(const std::vector<int> &signals)
{
    unsigned long long mask = 0;
    for (const int sig : signals)
        mask |= 1ULL << (sig - 1);
    return mask;
}

bool uses_terminal(const Invocation &how)
{
    return how.in == In::Terminal || how.out == Out::Terminal || how.err == Err::Terminal;
}

std::optional<std::string> no_terminal()
{
    static const std::optional<std::string> why = []() -> std::optional<std::string> {
        try {
            make_terminal();
            return std::nullopt;
        } catch (const std::runtime_error &e) {
            return std::string("no pseudo-terminal can be opened here (") + e.what() + ")";
        }
    }();
    return why;
}

const bool kRequireAllTests = REQUIRE_ALL_TESTS != 0;

namespace {

// Writes all of text to fd.
void write_all(int fd, const std::string &text)
{
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error(os_error("write"));
}

// The child's side of a stream, and the test's side where it reads one.
struct Stream {
    Fd read;
    Fd child;
};

// A pipe for the child to write to, whose read end is closed at once where
// the reader is to be gone.
Stream pipe_stream(bool reader_gone)
{
    Stream s;
    std::tie(s.read, s.child) = make_pipe();
    if (reader_gone)
        s.read = Fd();
    return s;
}

Stream output_stream(Out out, bool raw_mode)
{
    Stream s;
    int ends[2];
    switch (out) {
    case Out::Socket:
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0)
            throw std::runtime_error(os_error("socketpair"));
        s.read = Fd(ends[0]);
        s.child = Fd(ends[1]);
        break;
    case Out::Pipe:
    case Out::Widowed:
        s = pipe_stream(out == Out::Widowed);
        break;
    case Out::File:
        s.child = temp_file();
        break;
    case Out::Terminal:
        std::tie(s.read, s.child) = make_terminal(raw_mode);
        break;
    case Out::Full:
        s.child = Fd(open("/dev/full", O_WRONLY | O_CLOEXEC));
        if (s.child.get() < 0)
            throw std::runtime_error(os_error("open /dev/full"));
        break;
    case Out::Closed:
        break;
    }
    return s;
}

Stream error_stream(Err err, const std::string &before, bool raw_mode)
{
    Stream s;
    switch (err) {
    case Err::File:
        s.child = temp_file();
        write_all(s.child.get(), before);
        break;
    case Err::Pipe:
    case Err::Widowed:
        s = pipe_stream(err == Err::Widowed);
        break;
    case Err::Terminal:
        std::tie(s.read, s.child) = make_terminal(raw_mode);
        break;
    case Err::Closed:
        break;
    }
    return s;
}

// Fills a pipe or a socket, so that the next write to it waits for a
// reader, without changing its flags. Returns the bytes written.
size_t fill(int fd)
{
    const int pipe_size = fcntl(fd, F_GETPIPE_SZ);
    if (pipe_size > 0) { // an empty pipe takes its whole size in one write
        write_all(fd, std::string(static_cast<size_t>(pipe_size), 'x'));
        return static_cast<size_t>(pipe_size);
    }
    size_t filled = 0;
    const std::string chunk(4096, 'x');
    for (;;) {
        const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN)
            return filled;
        if (n < 0)
            throw std::runtime_error(os_error("send"));
        filled += static_cast<size_t>(n);
    }
}

std::optional<FdState> fd_state(int fd)
{
    if (fd < 0)
        return std::nullopt;
    FdState s;
    s.flags = fcntl(fd, F_GETFL);
    const off_t pos = lseek(fd, 0, SEEK_CUR);
    s.pos = pos < 0 ? 0 : pos;
    return s;
}

// A run that takes longer than this has hung: one takes milliseconds.
constexpr int kRunSeconds = 15;

using Deadline = std::chrono::steady_clock::time_point;

// A child's pidfd, readable once the child has ended, whether or not it has
// been reaped yet.
bool has_ended(const Fd &child)
{
    pollfd ended = {child.get(), POLLIN, 0};
    return poll(&ended, 1, 0) > 0;
}

// The text of /proc/PID/NAME, "" where there is no such file (a descriptor
// that is not open), or nothing once the child has ended. While it exits,
// the kernel gives its files to root alone (mode 0400) from the moment its
// memory is released, before its pidfd reports the exit: a read that fails
// is retried until the pidfd does, or a live child that stays unreadable
// fails the test at the deadline.
std::optional<std::string> read_proc(pid_t pid, const Fd &child, const std::string &name,
                                     Deadline deadline)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    for (;;) {
        const Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0 && errno == ENOENT && !has_ended(child))
            return "";
        if (fd.get() >= 0) {
            std::string text;
            char buf[4096];
            ssize_t n = 0;
            while ((n = read(fd.get(), buf, sizeof buf)) > 0)
                text.append(buf, static_cast<size_t>(n));
            if (n == 0)
                return text;
        }
        const int error = errno;
        if (has_ended(child))
            return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) {
            errno = error;
            throw std::runtime_error(os_error(("read " + path + " of a live child").c_str()));
        }
        usleep(1000);
    }
}

// The value of a "Name:\tvalue" line of /proc/PID/status or fdinfo.
std::string field(const std::string &text, const std::string &name)
{
    const size_t at = text.find(name + ":\t");
    if (at == std::string::npos)
        return "";
    const size_t from = at + name.size() + 2;
    return text.substr(from, text.find('\n', from) - from);
}

// /proc/PID/limits: a heading, then a line a resource, in their numbers' order.
Limits parse_limits(const std::string &text)
{
    Limits limits;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        const auto value = [&](size_t from) {
            const std::string v = line.substr(from, line.find(' ', from) - from);
            return v == "unlimited" ? RLIM_INFINITY : std::stoull(v);
        };
        const size_t soft = line.find_first_not_of(' ', 26);
        const size_t hard = line.find_first_not_of(' ', line.find(' ', soft));
        limits.emplace_back(value(soft), value(hard));
    }
    return limits;
}

// Whether the child waits in a write to descriptor 1, from the call's number
// (1 is write on x86-64) and its arguments, which the kernel shows only
// while the call sleeps ("running" where the child runs); nothing once it
// has ended.
std::optional<bool> in_first_write(pid_t pid, const Fd &child, Deadline deadline)
{
    const std::optional<std::string> call = read_proc(pid, child, "syscall", deadline);
    if (!call)
        return std::nullopt;
    return call->rfind("1 0x1 ", 0) == 0;
}

// The child's state while it waits in its write, or nothing where it has
// ended, or begun to, before all was read: its descriptors are then gone.
std::optional<Held> snapshot(pid_t pid, const Fd &child, Deadline deadline)
{
    const auto read = [&](const std::string &name) {
        return read_proc(pid, child, name, deadline);
    };
    Held h;
    const std::optional<std::string> status = read("status");
    if (!status)
        return std::nullopt;
    h.ignored = std::stoull(field(*status, "SigIgn"), nullptr, 16);
    h.blocked = std::stoull(field(*status, "SigBlk"), nullptr, 16);
    h.caught = std::stoull(field(*status, "SigCgt"), nullptr, 16);
    for (int fd = 0; fd < 3; ++fd) {
        const std::optional<std::string> info = read("fdinfo/" + std::to_string(fd));
        if (!info)
            return std::nullopt;
        if (info->empty()) {
            h.fds.emplace_back(); // not open
            continue;
        }
        FdState s;
        // fdinfo adds the descriptor's own close-on-exec flag to the file's.
        s.flags = static_cast<int>(std::stoul(field(*info, "flags"), nullptr, 8)) & ~O_CLOEXEC;
        s.pos = std::stoll(field(*info, "pos"));
        h.fds.emplace_back(s);
    }
    const std::optional<std::string> limits = read("limits");
    const std::optional<std::string> comm = read("comm");
    const std::optional<std::string> maps = read("maps");
    if (!limits || !comm || !maps || comm->empty())
        return std::nullopt;
    h.limits = parse_limits(*limits);
    h.comm = comm->substr(0, comm->size() - 1); // less its newline
    h.maps = *maps;
    // Still waiting, so that all of it was read from a child held there.
    if (in_first_write(pid, child, deadline) != true || has_ended(child))
        return std::nullopt;
    return h;
}

// The limits that the child sets for how, from this process's own.
Limits limits_for(const Invocation &how)
{
    Limits limits;
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
        rlimit l{};
        getrlimit(resource, &l);
        limits.emplace_back(l.rlim_cur, l.rlim_max);
    }
    limits[RLIMIT_CPU] = {10, 10};
    limits[RLIMIT_CORE].first = std::min<rlim_t>(1, limits[RLIMIT_CORE].second);
    if (how.data_limit != RLIM_INFINITY)
        limits[RLIMIT_DATA] = {how.data_limit, how.data_limit};
    if (how.file_size_limit != RLIM_INFINITY)
        limits[RLIMIT_FSIZE] = {how.file_size_limit, how.file_size_limit};
    for (const auto &[resource, l] : how.limits)
        limits[static_cast<size_t>(resource)] = {l.rlim_cur, l.rlim_max};
    return limits;
}

bool same_modes(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc) &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// Waits until the child waits in a write to descriptor 1, or has ended, or
// the deadline has passed. Returns whether it waits there.
bool wait_for_write(pid_t pid, const Fd &child, Deadline deadline)
{
    while (std::chrono::steady_clock::now() < deadline) {
        const std::optional<bool> waits = in_first_write(pid, child, deadline);
        if (!waits || has_ended(child))
            return false;
        if (*waits)
            return true;
        usleep(1000);
    }
    return false;
}

// Kills a child with its process group, and reaps it, unless it has been
// reaped already: a run that throws leaves no process behind.
class Reaper {
public:
    explicit Reaper(pid_t pid) : pid_(pid) {}
    Reaper(const Reaper &) = delete;
    Reaper &operator=(const Reaper &) = delete;
    ~Reaper()
    {
        if (pid_ < 0)
            return;
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    void release()
    {
        pid_ = -1;
    }

private:
    pid_t pid_;
};

// Reads the pipes and terminals of a run to their ends, and waits for the
// child, which is killed with its process group at the deadline. Returns
// whether it ended in time.
bool collect(pid_t pid, const Fd &child, Deadline deadline,
             const std::vector<std::pair<int, std::string *>> &sources, int &status)
{
    std::vector<pollfd> fds = {{child.get(), POLLIN, 0}};
    for (const auto &source : sources)
        fds.push_back({source.first, POLLIN, 0});
    size_t open = fds.size();
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(-pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(os_error("poll"));
        }
        if (fds[0].revents != 0) {
            fds[0].fd = -1;
            --open;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sources[i - 1].second->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno == EIO) { // EIO: a terminal whose other side has closed
                fds[i].fd = -1;
                --open;
            } else if (errno != EINTR) {
                throw std::runtime_error(os_error("read"));
            }
        }
    }
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error(os_error("waitpid"));
    return true;
}

} // namespace

Result run(const Invocation &how)
{
    // A standard input pipe: the test keeps both ends, the write end so that
    // a read waits rather than meets the end, the read end to see afterwards
    // what is left.
    Stream in;
    Fd in_writer;
    if (how.in == In::Pipe) {
        std::tie(in.child, in_writer) = make_pipe();
        write_all(in_writer.get(), kUnread);
    } else if (how.in == In::File) {
        // The test keeps the same open file, whose offset a read would move.
        in.child = temp_file();
        write_all(in.child.get(), kUnread);
        if (lseek(in.child.get(), 0, SEEK_SET) != 0)
            throw std::runtime_error(os_error("lseek"));
    } else if (how.in == In::Null) {
        in.child = Fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    } else if (how.in == In::Terminal) {
        std::tie(in_writer, in.child) = make_terminal(!how.cooked);
    }
    Stream out = output_stream(how.out, !how.cooked);
    if (how.out == Out::File)
        write_all(out.child.get(), how.out_before);
    // A terminal is held by stopping its output, as ^S does, through a file
    // of the test's own on it; a pipe or a socket, by filling it.
    Fd stopped;
    if (how.out_full && how.out == Out::Terminal) {
        const std::string path = "/proc/self/fd/" + std::to_string(out.child.get());
        stopped = Fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (stopped.get() < 0 || tcflow(stopped.get(), TCOOFF) < 0)
            throw std::runtime_error(os_error("stop the terminal"));
    }
    const size_t filler = how.out_full && how.out != Out::Terminal ? fill(out.child.get()) : 0;
    Stream err = error_stream(how.err, how.err_before, !how.cooked);
    const Fd fd3 = how.fd3 ? temp_file() : Fd();
    const std::pair<const Fd *, int> flags[] = {
        {&in.child, how.in_flags}, {&out.child, how.out_flags}, {&err.child, how.err_flags}};
    for (const auto &[fd, add] : flags)
        if (add != 0 && fcntl(fd->get(), F_SETFL, fcntl(fd->get(), F_GETFL) | add) < 0)
            throw std::runtime_error(os_error("fcntl"));
    Result result;
    for (const auto &[fd, add] : flags)
        result.fds_given.push_back(fd_state(fd->get()));
    result.limits_given = limits_for(how);
    // Each terminal's master, and its modes before the run.
    std::vector<std::pair<int, termios>> terminals;
    for (const int master : {in_writer.get(), out.read.get(), err.read.get()}) {
        termios t{};
        if (master >= 0 && isatty(master) == 1 && tcgetattr(master, &t) == 0)
            terminals.emplace_back(master, t);
    }

    std::vector<std::string> args = how.wrapper;
    args.emplace_back(how.wrapper.empty() && how.argv0 ? *how.argv0 : HEAPINT_PATH);
    args.insert(args.end(), how.args.begin(), how.args.end());
    std::vector<char *> argv = c_strings(args);
    const std::string program = how.wrapper.empty() ? HEAPINT_PATH : how.wrapper[0];
    result.comm_given = program.substr(program.rfind('/') + 1).substr(0, 15);
    std::vector<std::string> env = how.env;
    std::vector<char *> envp = c_strings(env);

    std::vector<int> ignored = how.ignored;
    std::vector<int> blocked = how.blocked;
    for (const auto &[sig, state] : {std::pair{SIGPIPE, how.sigpipe}, {SIGXFSZ, how.sigxfsz}}) {
        if (state == Sig::Ignored)
            ignored.push_back(sig);
        if (state == Sig::Blocked)
            blocked.push_back(sig);
    }
    auto [report_read, report_write] = make_pipe(); // carries the child's errno if exec fails
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(os_error("fork"));
    if (pid == 0) {
        // A group of its own, so that a run that hangs is killed with whatever it started.
        setpgid(0, 0);
        // Move the sources above 3 first, so that none is clobbered by the dup2 of another.
        const int sources[4] = {in.child.get(), out.child.get(), err.child.get(), fd3.get()};
        int moved[4];
        for (int i = 0; i < 4; ++i)
            moved[i] = sources[i] < 0 ? -1 : fcntl(sources[i], F_DUPFD_CLOEXEC, 4);
        for (int i = 0; i < 4; ++i) {
            if (moved[i] < 0)
                close(i);
            else
                dup2(moved[i], i);
        }
        // Nothing else of this process's is handed on, whatever opened it.
        close_range(4, ~0U, CLOSE_RANGE_CLOEXEC);
        // Every signal at its default action, those that the C library keeps
        // for its threads too, which signal() refuses: by the system call.
        struct {
            void (*handler)(int);
            unsigned long flags;
            void (*restorer)();
            unsigned long mask;
        } default_action = {SIG_DFL, 0, nullptr, 0};
        for (int sig = 1; sig < NSIG; ++sig)
            syscall(SYS_rt_sigaction, sig, &default_action, nullptr, sizeof default_action.mask);
        sigset_t mask;
        sigemptyset(&mask);
        for (const int sig : ignored)
            static_cast<void>(signal(sig, SIG_IGN));
        for (const int sig : blocked)
            sigaddset(&mask, sig);
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        // A soft core limit of 1 byte: a regression that aborts leaves no
        // core file behind. A regression that spins (a new-handler that
        // returns, say) is stopped by SIGXCPU, where a run takes milliseconds.
        for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
            const rlimit l{result.limits_given[resource].first,
                           result.limits_given[resource].second};
            if (setrlimit(resource, &l) < 0)
                _exit(125);
        }
        execve(program.c_str(), argv.data(), envp.data());
        const int error = errno;
        if (write(report_write.get(), &error, sizeof error) < 0)
            _exit(126);
        _exit(127);
    }
    // Set here too, so that the group is the child's before anything is sent to it.
    setpgid(pid, pid);
    Reaper reaper(pid);
    report_write = Fd();
    int exec_errno = 0;
    const bool exec_failed = read(report_read.get(), &exec_errno, sizeof exec_errno) > 0;

    // Closed here, so that a pipe or terminal reader sees the end once the
    // child is gone; the files are kept, to be read back.
    Fd out_file = how.out == Out::File ? std::move(out.child) : Fd();
    Fd err_file = how.err == Err::File ? std::move(err.child) : Fd();
    if (how.in != In::Pipe && how.in != In::File)
        in.child = Fd();
    out.child = Fd();
    err.child = Fd();
    std::string out_text;
    std::string err_text;
    std::vector<std::pair<int, std::string *>> sources;
    if (out.read.get() >= 0)
        sources.emplace_back(out.read.get(), &out_text);
    if (err.read.get() >= 0)
        sources.emplace_back(err.read.get(), &err_text);
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRunSeconds);
    const Fd child(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))); // readable once it ends
    if (child.get() < 0)
        throw std::runtime_error(os_error("pidfd_open"));
    if (how.out_full && !exec_failed && wait_for_write(pid, child, deadline)) {
        result.held = snapshot(pid, child, deadline);
        if (result.held && how.signal_when_held != 0)
            kill(pid, how.signal_when_held);
    }
    if (stopped.get() >= 0 && tcflow(stopped.get(), TCOON) < 0)
        throw std::runtime_error(os_error("restart the terminal"));
    stopped = Fd();
    int status = 0;
    const bool ended = collect(pid, child, deadline, sources, status);
    reaper.release();
    if (exec_failed) {
        errno = exec_errno;
        throw std::runtime_error(os_error(program.c_str()));
    }
    // The descriptions that the caller still holds, as heapint left them.
    result.fds_after = {fd_state(in.child.get()), fd_state(out_file.get()),
                        fd_state(err_file.get())};
    if (out_text.compare(0, filler, std::string(filler, 'x')) != 0)
        throw std::runtime_error("standard output lost the bytes that filled it");
    out_text.erase(0, filler);
    if (out.read.get() >= 0)
        result.out = out_text;
    if (err.read.get() >= 0)
        result.err = err_text;
    if (out_file.get() >= 0)
        result.out = read_file(out_file.get());
    if (err_file.get() >= 0)
        result.err = read_file(err_file.get());
    if (fd3.get() >= 0)
        result.fd3 = read_file(fd3.get());
    for (const auto &[master, before] : terminals) {
        termios after{};
        if (tcgetattr(master, &after) < 0 || !same_modes(before, after))
            result.terminals_kept = false;
    }
    if (how.in == In::Pipe || how.in == In::File) {
        // What is left, from where heapint left it.
        if (fcntl(in.child.get(), F_SETFL, O_NONBLOCK) < 0)
            throw std::runtime_error(os_error("fcntl"));
        std::string unread;
        char buf[4096];
        ssize_t n = 0;
        while ((n = read(in.child.get(), buf, sizeof buf)) > 0)
            unread.append(buf, static_cast<size_t>(n));
        result.unread = unread;
    }
    result.ending =
        ended ? describe(status) : "still running after " + std::to_string(kRunSeconds) + " s";
    return result;
}

namespace {

// Reads one line of the trace, "[PID ]write(FD, "\xNN...", N) = RESULT",
// as strace -xx writes a call to descriptor 1 or 2. By hand rather than by
// <regex>, which took tens of milliseconds a line in the unoptimised tests.
bool parse_write(const std::string &line, bool &to_err, Write &w)
{
    size_t i = line.find_first_not_of("0123456789");
    i = i == std::string::npos ? line.size() : line.find_first_not_of(' ', i);
    const std::string head = "write(";
    if (i == std::string::npos || line.compare(i, head.size(), head) != 0)
        return false;
    i += head.size();
    if (i + 4 > line.size() || (line[i] != '1' && line[i] != '2') ||
        line.compare(i + 1, 3, ", \"") != 0)
        return false;
    to_err = line[i] == '2';
    i += 4;
    const std::string hex = "0123456789abcdef";
    w.data.clear();
    for (; line.compare(i, 2, "\\x") == 0 && i + 4 <= line.size(); i += 4) {
        const size_t high = hex.find(line[i + 2]);
        const size_t low = hex.find(line[i + 3]);
        if (high == std::string::npos || low == std::string::npos)
            return false;
        w.data += static_cast<char>(high * 16 + low);
    }
    if (line.compare(i, 3, "\", ") != 0)
        return false;
    i = line.find_first_not_of("0123456789", i + 3);
    if (i == std::string::npos || line[i] != ')')
        return false;
    i = line.find_first_not_of(' ', i + 1);
    if (i == std::string::npos || line.compare(i, 2, "= ") != 0)
        return false;
    w.result = line.substr(i + 2);
    return true;
}

Trace parse_writes(const std::string &trace)
{
    Trace writes;
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        bool to_err = false;
        Write w;
        if (parse_write(line, to_err, w))
            (to_err ? writes.err : writes.out).push_back(w);
    }
    return writes;
}

} // namespace

const bool have_strace = !std::string(STRACE_PATH).empty();
const char *const kNoStrace = "strace was not found when the tests were configured "
                              "(Debian package strace)";

std::pair<Result, Trace> traced(Invocation how, const std::vector<std::string> &options)
{
    // strace writes the trace over this file, which is read back through fd,
    // and removed however the run ends.
    const TempFile trace("trace");
    // --seccomp-bpf: stop at the traced calls only (a wrapper's start-up is
    // otherwise slow); strace turns it off without -f. -qq: no notes of its
    // own; -xx -s 4096: whole buffers, every byte hex-escaped.
    std::vector<std::string> strace = {STRACE_PATH, "-f", "--seccomp-bpf", "-qq"};
    strace.insert(strace.end(), {"-xx", "-s", "4096", "-e", "trace=write", "-o", trace.path});
    for (const std::string &e : how.env)
        strace.insert(strace.end(), {"-E", e});
    how.env.clear();
    strace.insert(strace.end(), options.begin(), options.end());
    strace.emplace_back("--");
    how.wrapper.insert(how.wrapper.begin(), strace.begin(), strace.end());
    const Result r = run(how);
    return {r, parse_writes(read_file(trace.fd.get()))};
}
