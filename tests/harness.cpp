// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT

#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <utility>

const char *const kUnread = "input that heapint must leave unread\n";
const bool have_strace = !std::string(STRACE_PATH).empty();
const bool have_prlimit = !std::string(PRLIMIT_PATH).empty();

// The settings, one setter each.

Invocation &Invocation::arguments(std::vector<std::string> a)
{
    args = std::move(a);
    return *this;
}

Invocation &Invocation::named(std::string name)
{
    argv0 = std::move(name);
    return *this;
}

Invocation &Invocation::stdin_from(In i, int flags)
{
    in = i;
    in_flags = flags;
    return *this;
}

Invocation &Invocation::stdout_to(Out o, int flags)
{
    out = o;
    out_flags = flags;
    return *this;
}

Invocation &Invocation::stderr_to(Err e, int flags)
{
    err = e;
    err_flags = flags;
    return *this;
}

Invocation &Invocation::stdout_file(std::string text, std::optional<long long> pos, int flags)
{
    out = Out::File;
    out_text = std::move(text);
    out_pos = pos;
    out_flags = flags;
    return *this;
}

Invocation &Invocation::stderr_file(std::string text)
{
    err = Err::File;
    err_text = std::move(text);
    return *this;
}

Invocation &Invocation::terminals_cooked()
{
    cooked = true;
    return *this;
}

Invocation &Invocation::in_background()
{
    background = true;
    return *this;
}

Invocation &Invocation::stopping_background_writes()
{
    tostop = true;
    return *this;
}

Invocation &Invocation::in_orphaned_group()
{
    orphaned = true;
    return *this;
}

Invocation &Invocation::brought_to_foreground_when_stopped()
{
    foreground_when_stopped = true;
    return *this;
}

Invocation &Invocation::with_fd3()
{
    fd3 = true;
    return *this;
}

Invocation &Invocation::ignoring(int sig)
{
    ignored.push_back(sig);
    return *this;
}

Invocation &Invocation::blocking(int sig)
{
    blocked.push_back(sig);
    return *this;
}

Invocation &Invocation::environment(std::vector<std::string> e)
{
    env = std::move(e);
    return *this;
}

Invocation &Invocation::through_prlimit()
{
    limits_by_prlimit = true;
    return *this;
}

Invocation &Invocation::copied_as(std::string name)
{
    copy_name = std::move(name);
    return *this;
}

Invocation &Invocation::traced(std::vector<std::string> options)
{
    trace = true;
    strace_options = std::move(options);
    return *this;
}

Invocation &Invocation::traced_with_files()
{
    trace = trace_files = true;
    return *this;
}

Invocation &Invocation::held_at(Hold h)
{
    hold = h;
    return *this;
}

Invocation &Invocation::sending_when_held(int sig)
{
    signal_when_held = sig;
    return *this;
}

Invocation &Invocation::reader_leaving_when_held()
{
    reader_leaves_when_held = true;
    return *this;
}

Invocation &Invocation::limit(int resource, rlim_t soft, std::optional<rlim_t> hard)
{
    rlimit ours{};
    getrlimit(resource, &ours);
    limits.push_back({resource, std::min(soft, ours.rlim_max), hard.value_or(ours.rlim_max)});
    return *this;
}

namespace {

const char *signal_name(int sig)
{
    const char *name = sigabbrev_np(sig);
    return name != nullptr ? name : "?";
}

// prlimit(1)'s option for each resource, by number.
const char *const kLimitNames[RLIM_NLIMITS] = {
    "cpu",     "fsize", "data",  "stack",      "core",     "rss",  "nproc",  "nofile",
    "memlock", "as",    "locks", "sigpending", "msgqueue", "nice", "rtprio", "rttime"};

std::string limit_text(rlim_t value)
{
    return value == RLIM_INFINITY ? "unlimited" : std::to_string(value);
}

} // namespace

std::ostream &operator<<(std::ostream &os, const Invocation &how)
{
    const char *const ins[] = {"a pipe", "a regular file", "/dev/null", "a terminal", "closed"};
    const char *const outs[] = {
        "a pipe",    "a regular file",        "a terminal", "closed",
        "/dev/full", "a pipe with no reader", "a socket",   "a socket with no peer"};
    const char *const errs[] = {"a regular file", "a pipe", "a terminal", "a pipe with no reader",
                                "closed"};
    const auto flags = [&](int f) {
        if ((f & O_NONBLOCK) != 0)
            os << " with O_NONBLOCK";
        if ((f & O_APPEND) != 0)
            os << " with O_APPEND";
    };
    os << "stdin " << ins[static_cast<int>(how.in)];
    flags(how.in_flags);
    os << ", stdout " << outs[static_cast<int>(how.out)];
    flags(how.out_flags);
    if (!how.out_text.empty())
        os << " holding " << how.out_text.size() << " bytes, offset "
           << how.out_pos.value_or(static_cast<long long>(how.out_text.size()));
    os << ", stderr " << errs[static_cast<int>(how.err)];
    flags(how.err_flags);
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
    for (const Limit &l : how.limits)
        os << ", " << kLimitNames[l.resource] << " limit " << limit_text(l.soft) << ':'
           << limit_text(l.hard);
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
    if (how.signal_when_held != 0)
        os << ", then sent SIG" << signal_name(how.signal_when_held);
    if (how.reader_leaves_when_held)
        os << ", then its reader leaves";
    return os;
}

bool uses_terminal(const Invocation &how)
{
    return how.in == In::Terminal || how.out == Out::Terminal || how.err == Err::Terminal;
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

namespace {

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

std::string os_error(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(os_error(what));
}

// $TMPDIR, or /tmp where that is unset or empty; absolute, since heapint
// runs in a folder of its own.
std::string temp_base()
{
    const char *dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0')
        return "/tmp";
    if (*dir == '/')
        return dir;
    char here[4096];
    if (getcwd(here, sizeof here) == nullptr)
        fail("getcwd");
    return std::string(here) + "/" + dir;
}

// Calls each with the name of each entry of the folder open at dir, but
// "." and "..". By system calls alone, as remove_tree below.
template <typename F> void for_each_entry(int dir, F each)
{
    alignas(dirent64) char buf[4096];
    ssize_t n;
    while ((n = getdents64(dir, buf, sizeof buf)) > 0)
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const dirent64 *>(buf + at);
            at += e->d_reclen;
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                each(e->d_name);
        }
}

// Removes name, in the folder open at parent: a file, or a folder with its
// files and its folders of files, its entry named last (if any) after the
// others. Tells whether it is gone. By system calls alone, so that a signal
// handler may call it too.
bool remove_tree(int parent, const char *name, const char *last = nullptr)
{
    const int dir = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return unlinkat(parent, name, 0) == 0 || errno == ENOENT;
    for_each_entry(dir, [dir, last](const char *entry) {
        if ((last != nullptr && std::strcmp(entry, last) == 0) || unlinkat(dir, entry, 0) == 0 ||
            errno != EISDIR)
            return;
        const int sub = openat(dir, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
            for_each_entry(sub, [sub](const char *file) { unlinkat(sub, file, 0); });
            close(sub);
        }
        unlinkat(dir, entry, AT_REMOVEDIR);
    });
    if (last != nullptr)
        unlinkat(dir, last, 0);
    close(dir);
    return unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// A test process keeps all of its temporary files in one folder,
// $TMPDIR/heapint-tests-XXXXXX, which holds a file "lock": the process
// holds a lock on it (flock) for as long as it lives, and writes its
// number there once it does. The folder goes when the process ends, also
// at SIGINT, SIGTERM or SIGHUP, its lock last. A process killed otherwise
// (as by ctest at a test's time limit, with SIGKILL) leaves it, and the
// next test process removes it: a folder of that name, this user's, whose
// lock is written and can be taken belongs to a run that has ended. Other
// files, and live runs' folders, are left alone.
constexpr const char kRunPrefix[] = "heapint-tests-";
char run_path[4096], run_ended[4096]; // for the signal handler
pid_t run_owner = -1;                 // and the process whose folder it is
std::atomic_flag run_ending = ATOMIC_FLAG_INIT;

extern "C" void remove_run_and_end(int sig)
{
    if (getpid() == run_owner) {
        // The first thread here removes the folder; any other waits for
        // the end, which the signal's default action brings.
        if (run_ending.test_and_set())
            for (;;)
                pause();
        // Moved aside first, so that the threads still running make
        // nothing more in it; a file that one was making as it moved is
        // found again.
        const char *gone = rename(run_path, run_ended) == 0 ? run_ended : run_path;
        for (int i = 0; i < 10 && !remove_tree(AT_FDCWD, gone, "lock"); ++i) {
        }
    }
    (void)signal(sig, SIG_DFL);
    (void)raise(sig); // blocked here, so it ends the process once this returns
}

// Removes the folders in base that ended runs of this user's left.
void remove_ended_runs(const std::string &base)
{
    DIR *dir = opendir(base.c_str());
    if (dir == nullptr)
        return;
    while (const dirent *e = readdir(dir)) {
        struct stat st {};
        if (std::strncmp(e->d_name, kRunPrefix, sizeof kRunPrefix - 1) != 0 ||
            fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        const Fd lock(openat(dirfd(dir), (std::string(e->d_name) + "/lock").c_str(),
                             O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        // An empty lock is one whose run is only starting.
        if (lock.get() >= 0 && flock(lock.get(), LOCK_EX | LOCK_NB) == 0 &&
            fstat(lock.get(), &st) == 0 && st.st_size > 0 && st.st_uid == geteuid())
            remove_tree(dirfd(dir), e->d_name, "lock");
    }
    closedir(dir);
}

struct RunDir {
    RunDir()
    {
        const std::string base = temp_base();
        remove_ended_runs(base);
        path = base + "/" + kRunPrefix + "XXXXXX";
        const std::string ended = path + "-ended";
        if (ended.size() >= sizeof run_ended || mkdtemp(path.data()) == nullptr)
            fail("mkdtemp " + path);
        lock = Fd(open((path + "/lock").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (lock.get() < 0 || flock(lock.get(), LOCK_EX) < 0)
            fail("lock " + path);
        const std::string number = std::to_string(getpid()) + "\n";
        if (write(lock.get(), number.data(), number.size()) != static_cast<ssize_t>(number.size()))
            fail("write " + path + "/lock");
        path.copy(run_path, path.size());
        (path + "-ended").copy(run_ended, ended.size());
        run_owner = getpid();
        struct sigaction ends {};
        ends.sa_handler = remove_run_and_end;
        sigfillset(&ends.sa_mask);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction was {};
            if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_DFL) // not if ignored
                sigaction(sig, &ends, nullptr);
        }
    }
    RunDir(const RunDir &) = delete;
    RunDir &operator=(const RunDir &) = delete;
    ~RunDir()
    {
        if (getpid() == run_owner)
            remove_tree(AT_FDCWD, path.c_str(), "lock");
    }
    std::string path;
    Fd lock;
};

// This process's folder for its temporary files, made at the first call.
const std::string &temp_dir()
{
    static const RunDir run;
    return run.path;
}

// A new temporary file, open for reading and writing, removed when this goes.
struct TempFile {
    explicit TempFile(const char *what) : path(temp_dir() + "/" + what + "-XXXXXX")
    {
        fd = Fd(mkostemp(path.data(), O_CLOEXEC));
        if (fd.get() < 0)
            fail("mkostemp " + path);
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

// A new temporary folder, removed with what it holds when this goes.
struct TempDir {
    explicit TempDir(const char *what) : path(temp_dir() + "/" + what + "-XXXXXX")
    {
        if (mkdtemp(path.data()) == nullptr)
            fail("mkdtemp " + path);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir()
    {
        remove_tree(AT_FDCWD, path.c_str());
    }
    [[nodiscard]] std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        DIR *dir = opendir(path.c_str());
        if (dir == nullptr)
            fail("opendir " + path);
        while (const dirent *e = readdir(dir))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        closedir(dir);
        return names;
    }
    std::string path;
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
        fail("pipe2");
    return {Fd(fds[0]), Fd(fds[1])};
}

void write_all(int fd, const std::string &text)
{
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        fail("write");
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
            fail("read");
    }
}

// A regular file's whole text, read without moving its offset.
std::string file_text(int fd)
{
    std::string data;
    char buf[4096];
    ssize_t n = 0;
    while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(data.size()))) > 0)
        data.append(buf, static_cast<size_t>(n));
    if (n < 0)
        fail("pread");
    return data;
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

std::string describe(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by SIG") + signal_name(WTERMSIG(status));
    if (WIFSTOPPED(status))
        return std::string("stopped by SIG") + signal_name(WSTOPSIG(status));
    return "status " + std::to_string(status);
}

// A pseudo-terminal's two sides, the child's in raw mode, so that no newline
// is translated, unless it is to be left cooked.
std::pair<Fd, Fd> make_terminal(bool raw_mode = true)
{
    Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0 || grantpt(master.get()) < 0 || unlockpt(master.get()) < 0)
        fail("posix_openpt");
    Fd child(open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios raw{};
    if (child.get() < 0 || tcgetattr(child.get(), &raw) < 0)
        fail("open terminal");
    if (raw_mode)
        cfmakeraw(&raw);
    if (raw_mode && tcsetattr(child.get(), TCSANOW, &raw) < 0)
        fail("tcsetattr");
    return {std::move(master), std::move(child)};
}

} // namespace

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

namespace {

// ---- The streams -----------------------------------------------------------

// One of heapint's standard streams: the child's descriptor, which the test
// keeps until heapint has ended, so as to see how it was left, and the
// test's own side (a pipe's other end, a socket's, a terminal's master).
struct Stream {
    Fd child;
    Fd test;
    bool terminal = false;
    bool file = false;   // a regular file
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

Stream pipe_to_test(bool reader_gone)
{
    Stream s;
    std::tie(s.test, s.child) = make_pipe();
    if (reader_gone)
        s.test = Fd();
    return s;
}

Stream terminal_stream(const Invocation &how)
{
    Stream s;
    std::tie(s.test, s.child) = make_terminal(!how.cooked);
    s.terminal = true;
    if (how.tostop) { // as stty tostop sets it
        termios t{};
        if (tcgetattr(s.child.get(), &t) < 0)
            fail("tcgetattr");
        t.c_lflag |= TOSTOP;
        if (tcsetattr(s.child.get(), TCSANOW, &t) < 0)
            fail("tcsetattr");
    }
    return s;
}

Stream file_stream(const std::string &text, long long pos)
{
    Stream s;
    s.child = temp_file();
    s.file = true;
    write_all(s.child.get(), text);
    if (lseek(s.child.get(), pos, SEEK_SET) != pos)
        fail("lseek");
    return s;
}

Stream input_stream(const Invocation &how)
{
    Stream s;
    switch (how.in) {
    case In::Pipe: // the test keeps the write end, so that a read waits rather than meets the end
        std::tie(s.child, s.test) = make_pipe();
        write_all(s.test.get(), kUnread);
        break;
    case In::File:
        s = file_stream(kUnread, 0);
        break;
    case In::Null:
        s.child = Fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
        break;
    case In::Terminal: {
        // Typed ahead: queued once the line discipline has taken it in.
        s = terminal_stream(how);
        write_all(s.test.get(), kUnread);
        int queued = 0;
        for (int tries = 0; queued != static_cast<int>(std::strlen(kUnread)); ++tries) {
            if (tries == 5000)
                throw std::runtime_error("the input typed ahead was not queued in 5 s");
            usleep(1000);
            if (ioctl(s.child.get(), FIONREAD, &queued) < 0)
                fail("FIONREAD");
        }
        break;
    }
    case In::Closed:
        break;
    }
    return s;
}

Stream output_stream(const Invocation &how)
{
    Stream s;
    int ends[2];
    switch (how.out) {
    case Out::Socket:
    case Out::SocketNoPeer:
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0)
            fail("socketpair");
        s.test = Fd(ends[0]);
        s.child = Fd(ends[1]);
        if (how.out == Out::SocketNoPeer)
            s.test = Fd();
        break;
    case Out::Pipe:
    case Out::PipeNoReader:
        s = pipe_to_test(how.out == Out::PipeNoReader);
        break;
    case Out::File:
        s = file_stream(how.out_text,
                        how.out_pos.value_or(static_cast<long long>(how.out_text.size())));
        break;
    case Out::Terminal:
        s = terminal_stream(how);
        break;
    case Out::Full:
        s.child = Fd(open("/dev/full", O_WRONLY | O_CLOEXEC));
        if (s.child.get() < 0)
            fail("open /dev/full");
        break;
    case Out::Closed:
        break;
    }
    return s;
}

Stream error_stream(const Invocation &how)
{
    switch (how.err) {
    case Err::File:
        return file_stream(how.err_text, static_cast<long long>(how.err_text.size()));
    case Err::Pipe:
    case Err::PipeNoReader:
        return pipe_to_test(how.err == Err::PipeNoReader);
    case Err::Terminal:
        return terminal_stream(how);
    case Err::Closed:
        break;
    }
    return {};
}

// Room for a first line (at most 48 bytes), not for the second line too.
constexpr size_t kRoomForOneLine = 64;

// Fills a pipe or a socket, so that the next write to it waits for a
// reader, without changing its flags; for a hold at the second write, a
// pipe is left with room for the first. Returns the bytes written.
size_t fill(int fd, Hold hold)
{
    const size_t room = hold == Hold::SecondWrite ? kRoomForOneLine : 0;
    const int pipe_size = fcntl(fd, F_GETPIPE_SZ);
    if (pipe_size > 0) { // an empty pipe takes what fits in one write
        const size_t size = static_cast<size_t>(pipe_size) - room;
        write_all(fd, std::string(size, 'x'));
        return size;
    }
    if (room != 0)
        throw std::runtime_error("only a pipe can be held with room in it");
    size_t filled = 0;
    const std::string chunk(4096, 'x');
    for (;;) {
        const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN)
            return filled;
        if (n < 0)
            fail("send");
        filled += static_cast<size_t>(n);
    }
}

Streams open_streams(const Invocation &how)
{
    Streams s;
    s.in = input_stream(how);
    s.out = output_stream(how);
    s.err = error_stream(how);
    if (how.out == Out::File && (how.out_flags & O_APPEND) != 0)
        s.out.start = static_cast<long long>(how.out_text.size());
    else if (how.out == Out::File)
        s.out.start = how.out_pos.value_or(static_cast<long long>(how.out_text.size()));
    s.err.start = static_cast<long long>(how.err_text.size());
    if (how.fd3)
        s.fd3 = temp_file();
    if (how.foreground_when_stopped)
        std::tie(s.fg_request, s.fg_ask) = make_pipe();
    const std::pair<const Fd *, int> flags[] = {
        {&s.in.child, how.in_flags}, {&s.out.child, how.out_flags}, {&s.err.child, how.err_flags}};
    for (const auto &[fd, add] : flags)
        if (add != 0 && fcntl(fd->get(), F_SETFL, fcntl(fd->get(), F_GETFL) | add) < 0)
            fail("fcntl");
    if (how.hold == Hold::FirstWrite && how.out == Out::Terminal) {
        const std::string path = "/proc/self/fd/" + std::to_string(s.out.child.get());
        s.stopped = Fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (s.stopped.get() < 0 || tcflow(s.stopped.get(), TCOOFF) < 0)
            fail("stop the terminal");
    } else if (how.hold != Hold::None) {
        s.filler = fill(s.out.child.get(), how.hold);
    }
    return s;
}

// ---- What heapint shares with its caller -----------------------------------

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

// A terminal's modes, as one line of text, or "" where fd is none.
std::string modes(int fd)
{
    termios t{};
    if (fd < 0 || isatty(fd) != 1 || tcgetattr(fd, &t) < 0)
        return "";
    std::ostringstream s;
    s << std::hex << "iflag " << t.c_iflag << " oflag " << t.c_oflag << " cflag " << t.c_cflag
      << " lflag " << t.c_lflag << " speed " << cfgetispeed(&t) << '/' << cfgetospeed(&t) << " cc";
    for (const cc_t c : t.c_cc)
        s << ' ' << static_cast<int>(c);
    return s.str();
}

// The locks that /proc/locks lists on the file open at fd, one line each.
std::vector<std::string> locks_on(int fd)
{
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) < 0)
        return {};
    char id[64];
    if (std::snprintf(id, sizeof id, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                      static_cast<unsigned long long>(st.st_ino)) < 0)
        fail("snprintf");
    const Fd file(open("/proc/locks", O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        fail("open /proc/locks");
    std::istringstream lines(read_all(file.get()));
    std::vector<std::string> found;
    for (std::string line; std::getline(lines, line);)
        if (line.find(id) != std::string::npos)
            found.push_back(line);
    return found;
}

// What the caller's side of the shared things holds, before and after.
struct Shared {
    std::vector<std::optional<FdState>> fds;
    std::vector<std::string> modes;
    std::vector<std::vector<std::string>> locks;
    std::vector<std::string> texts;
};

Shared shared_state(const Streams &s)
{
    Shared shared;
    for (size_t i = 0; i < 3; ++i) {
        shared.fds.push_back(fd_state(s[i].child.get()));
        shared.modes.push_back(modes(s[i].test.get()));
        shared.locks.push_back(locks_on(s[i].child.get()));
        shared.texts.push_back(s[i].file ? file_text(s[i].child.get()) : "");
    }
    return shared;
}

// heapint's writes to a regular file: from where they began to where it left
// the offset. Where they stray beyond, or leave the rest changed, says so.
std::string written(const Stream &s, const std::string &before, const FdState &after,
                    const std::string &text, const char *what, std::vector<std::string> &changed)
{
    if (after.pos < s.start) {
        changed.push_back(std::string(what) + "'s offset moved back, from " +
                          std::to_string(s.start) + " to " + std::to_string(after.pos));
        return "";
    }
    const auto from = static_cast<size_t>(s.start);
    const auto to = std::min(static_cast<size_t>(after.pos), text.size());
    if (text.compare(0, from, before, 0, from) != 0 ||
        (to < before.size() && text.compare(to, std::string::npos, before, to) != 0))
        changed.push_back(std::string(what) +
                          "'s file changed beyond what was written at its offset");
    return text.substr(from, to - from);
}

// ---- The child's set-up ----------------------------------------------------

// All that the child needs, made before the fork: after it, the child calls
// nothing that allocates.
struct Plan {
    std::string program;
    std::vector<std::string> args, env;
    std::vector<char *> argv, envp;
    int sources[4] = {-1, -1, -1, -1}; // what becomes descriptors 0 to 3
    int ctty = -1;                     // the child's side of its controlling terminal
    bool background = false;
    bool orphaned = false;
    int fg_request = -1;   // where the session reads a request to bring heapint to the foreground
    std::string ctty_path; // the controlling terminal's, /dev/pts/N
    std::vector<int> ignored, blocked;
    Limits limits; // every resource's, as set in the child
    std::string cwd;
    int exec_report = -1; // where the child writes errno if execve fails
};

// The limits that the child sets for how, from this process's own.
Limits child_limits(const Invocation &how)
{
    Limits limits;
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
        rlimit l{};
        getrlimit(resource, &l);
        limits.emplace_back(l.rlim_cur, l.rlim_max);
    }
    limits[RLIMIT_CPU] = {10, 10};
    limits[RLIMIT_CORE].first = std::min<rlim_t>(1, limits[RLIMIT_CORE].second);
    if (!how.limits_by_prlimit)
        for (const Limit &l : how.limits)
            limits[static_cast<size_t>(l.resource)] = {l.soft, l.hard};
    return limits;
}

// The files of a run: its working folder, the copy of the binary that it
// runs where it is to have another name, and strace's trace.
struct Files {
    explicit Files(const Invocation &how) : cwd("cwd")
    {
        if (!how.copy_name.empty()) {
            copy.emplace("copy");
            binary = copy->path + "/" + how.copy_name;
            const Fd from(open(HEAPINT_PATH, O_RDONLY | O_CLOEXEC));
            const Fd to(open(binary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
            if (from.get() < 0 || to.get() < 0)
                fail("copy " + binary);
            write_all(to.get(), read_all(from.get()));
        }
        if (how.trace)
            trace.emplace("trace");
    }
    TempDir cwd;
    std::optional<TempDir> copy;
    std::string binary = HEAPINT_PATH;
    std::optional<TempFile> trace;
};

// The command that runs heapint: strace and prlimit where asked for, then
// the binary.
std::vector<std::string> command(const Invocation &how, const Files &files)
{
    std::vector<std::string> args;
    if (how.trace) {
        // --seccomp-bpf: stop at the traced calls only (a wrapper's start-up
        // is otherwise slow). -qq: no notes of its own; -xx -s 4096: whole
        // buffers, every byte hex-escaped.
        const std::string writes =
            "write,writev,pwrite64,pwritev,pwritev2,sendfile,splice,vmsplice,tee,copy_file_range";
        const std::string traced = how.trace_files ? "%file,%network," + writes : writes;
        args = {STRACE_PATH, "-f", "--seccomp-bpf", "-qq", "-xx", "-s", "4096"};
        args.insert(args.end(), {"-e", "trace=" + traced, "-o", files.trace->path});
        for (const std::string &e : how.env) // for heapint alone
            args.insert(args.end(), {"-E", e});
        args.insert(args.end(), how.strace_options.begin(), how.strace_options.end());
        args.emplace_back("--");
    }
    if (how.limits_by_prlimit) {
        args.emplace_back(PRLIMIT_PATH);
        for (const Limit &l : how.limits)
            args.push_back(std::string("--") + kLimitNames[l.resource] + '=' + limit_text(l.soft) +
                           ':' + limit_text(l.hard));
        args.emplace_back("--");
    }
    args.push_back(args.empty() && how.argv0 ? *how.argv0 : files.binary);
    args.insert(args.end(), how.args.begin(), how.args.end());
    return args;
}

// In the child, after the fork: the descriptors, signals and limits as
// planned, then heapint. Async-signal-safe calls only.
[[noreturn]] void become_heapint(const Plan &plan, pid_t group)
{
    if (group != getpgrp() && setpgid(0, group) < 0)
        _exit(125);
    // Moved above 3 first, so that none is clobbered by the dup2 of another.
    int moved[4];
    for (int i = 0; i < 4; ++i)
        moved[i] = plan.sources[i] < 0 ? -1 : fcntl(plan.sources[i], F_DUPFD_CLOEXEC, 4);
    const int report = fcntl(plan.exec_report, F_DUPFD_CLOEXEC, 4);
    for (int i = 0; i < 4; ++i) {
        if (moved[i] < 0)
            close(i);
        else
            dup2(moved[i], i);
    }
    // Nothing else of this process's is handed on, whatever opened it.
    close_range(4, ~0U, CLOSE_RANGE_CLOEXEC);
    // Every signal at its default action, those that the C library keeps
    // for its threads too, which signal() refuses: by the system call, with
    // the kernel's struct sigaction as x86-64 lays it out.
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned char mask[_NSIG / 8]; // the kernel's signal set, a bit a signal
    } default_action = {SIG_DFL, 0, nullptr, {}};
    for (int sig = 1; sig < NSIG; ++sig)
        syscall(SYS_rt_sigaction, sig, &default_action, nullptr, sizeof default_action.mask);
    for (const int sig : plan.ignored)
        static_cast<void>(signal(sig, SIG_IGN));
    sigset_t mask;
    sigemptyset(&mask);
    for (const int sig : plan.blocked)
        sigaddset(&mask, sig);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    // A soft core limit of 1 byte: a regression that aborts leaves no core
    // file behind. A regression that spins (a new-handler that returns, say)
    // is stopped by SIGXCPU, where a run takes milliseconds.
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
        const rlimit l{plan.limits[resource].first, plan.limits[resource].second};
        if (setrlimit(resource, &l) < 0)
            _exit(125);
    }
    if (chdir(plan.cwd.c_str()) < 0)
        _exit(125);
    execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
    const int error = errno;
    if (write(report, &error, sizeof error) < 0)
        _exit(126);
    _exit(127);
}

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

// What a child made this way tells its parent, in the memory that they share.
struct Spawned {
    const Plan &plan;
    void *child_stack; // the top of the leader's children's stack, until they call execve
    pid_t group = -1, heapint = -1;
    int error = 0;
};

pid_t spawn(int (*child)(void *), void *stack_top, int flags, Spawned &spawned)
{
    return clone(child, stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD | flags, &spawned);
}

// sleep(1) for ever, with no descriptor of the test's.
[[noreturn]] void become_sleep(Spawned &spawned)
{
    close_range(0, ~0U, 0);
    const char *const argv[] = {"sleep", "infinity", nullptr};
    const char *const envp[] = {nullptr};
    execve("/bin/sleep", const_cast<char *const *>(argv), const_cast<char *const *>(envp));
    spawned.error = errno;
    _exit(127);
}

// The leader of heapint's group, where the session has a terminal.
int group_leader(void *arg)
{
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL); // it goes with the session's leader
    become_sleep(*static_cast<Spawned *>(arg));
}

// In the session's foreground group, with the terminal: brings heapint's
// group to the foreground and continues it, as a shell's fg does, once the
// test asks. A copy of the leader (no CLONE_VM), which keeps none of the
// test's descriptors but the request's.
int foreground_on_request(void *arg)
{
    const Spawned &spawned = *static_cast<Spawned *>(arg);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(spawned.plan.fg_request, 0);
    close_range(1, ~0U, 0);
    char asked = 0;
    if (read(0, &asked, 1) == 1) {
        const int tty = open(spawned.plan.ctty_path.c_str(), O_RDWR | O_NOCTTY);
        if (tcsetpgrp(tty, spawned.group) == 0)
            kill(-spawned.group, SIGCONT);
    }
    _exit(0);
}

int heapint(void *arg)
{
    const Spawned &spawned = *static_cast<Spawned *>(arg);
    become_heapint(spawned.plan, spawned.group);
}

int leader(void *arg)
{
    Spawned &spawned = *static_cast<Spawned *>(arg);
    const Plan &plan = spawned.plan;
    if (setsid() < 0 || (plan.ctty >= 0 && ioctl(plan.ctty, TIOCSCTTY, 0) < 0)) {
        spawned.error = errno;
        _exit(1);
    }
    spawned.group = getpid();
    if (plan.orphaned) {
        spawned.group = 0; // heapint makes a group of its own
    } else if (plan.ctty >= 0) {
        spawned.group = spawn(group_leader, spawned.child_stack, 0, spawned);
        if (spawned.group < 0 || spawned.error != 0 ||
            (!plan.background && tcsetpgrp(plan.ctty, spawned.group) < 0)) {
            spawned.error = spawned.error != 0 ? spawned.error : errno;
            _exit(1);
        }
    }
    // CLONE_PARENT: heapint is the test's child, so that the test reaps it.
    spawned.heapint = spawn(heapint, spawned.child_stack, CLONE_PARENT, spawned);
    if (spawned.heapint < 0) {
        spawned.error = errno;
        _exit(1);
    }
    if (plan.orphaned)
        spawned.group = spawned.heapint;
    if (plan.fg_request >= 0 &&
        clone(foreground_on_request, spawned.child_stack, SIGCHLD, &spawned) < 0) {
        spawned.error = errno;
        _exit(1);
    }
    if (plan.ctty < 0)
        _exit(0);
    become_sleep(spawned);
}

void reap(pid_t pid, int *status = nullptr)
{
    while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
}

// Kills the processes of a run, and reaps them, unless they have been
// reaped: a run that throws leaves no process behind.
struct Reaper {
    const Job &job;
    explicit Reaper(const Job &j) : job(j) {}
    Reaper(const Reaper &) = delete;
    Reaper &operator=(const Reaper &) = delete;
    ~Reaper()
    {
        if (job.heapint > 0 && !job.heapint_reaped) { // while it lives, the group does
            kill(-job.group, SIGKILL);
            kill(job.heapint, SIGKILL);
            reap(job.heapint);
        }
        if (!job.leader_reaped) {
            kill(job.leader, SIGKILL);
            reap(job.leader);
        }
    }
};

Job start(const Plan &plan)
{
    Job job;
    // Stacks that grow down, each used until its process exits or calls execve.
    std::vector<char> leader_stack(size_t{64} * 1024);
    std::vector<char> child_stack(size_t{64} * 1024);
    Spawned spawned{plan, child_stack.data() + child_stack.size()};
    job.leader = spawn(leader, leader_stack.data() + leader_stack.size(), 0, spawned);
    if (job.leader < 0)
        fail("clone");
    job.group = spawned.group;
    job.heapint = spawned.heapint;
    if (spawned.error != 0 || plan.ctty < 0) {
        reap(job.leader);
        job.leader_reaped = true;
    }
    if (spawned.error != 0) {
        errno = spawned.error;
        fail("start the run's session");
    }
    return job;
}

// ---- The hold ----------------------------------------------------------------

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
            fail("read " + path + " of a live child");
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

// The size of the write to descriptor 1 that the child waits in, or 0 where
// it waits in none, from the call's number and its arguments, which the
// kernel shows only while the call sleeps ("running" where the child runs);
// nothing once it has ended.
std::optional<long long> waiting_write(pid_t pid, const Fd &child, Deadline deadline)
{
    const std::optional<std::string> call = read_proc(pid, child, "syscall", deadline);
    if (!call || has_ended(child))
        return std::nullopt;
    const std::string write_to_stdout = std::to_string(SYS_write) + " 0x1 ";
    if (call->rfind(write_to_stdout, 0) != 0)
        return 0;
    std::istringstream args(call->substr(write_to_stdout.size()));
    std::string buffer;
    std::string size;
    args >> buffer >> size;
    return std::stoll(size, nullptr, 16);
}

// The child's state while it waits in its write, or nothing where it has
// ended, or begun to, before all was read: its descriptors are then gone.
std::optional<Held> snapshot(pid_t pid, const Fd &child, const Streams &streams, Deadline deadline)
{
    const auto read = [&](const std::string &name) {
        return read_proc(pid, child, name, deadline);
    };
    Held h;
    State &s = h.state;
    const std::optional<std::string> status = read("status");
    const std::optional<std::string> stat = read("stat");
    if (!status || !stat)
        return std::nullopt;
    s.ignored = std::stoull(field(*status, "SigIgn"), nullptr, 16);
    s.blocked = std::stoull(field(*status, "SigBlk"), nullptr, 16);
    s.caught = std::stoull(field(*status, "SigCgt"), nullptr, 16);
    // After the name in brackets: state, parent, group and session.
    std::istringstream after_name(stat->substr(stat->rfind(')') + 1));
    std::string state;
    long long parent = 0;
    after_name >> state >> parent >> s.group >> s.session;
    for (size_t fd = 0; fd < 3; ++fd) {
        const std::optional<std::string> info = read("fdinfo/" + std::to_string(fd));
        if (!info)
            return std::nullopt;
        s.modes.push_back(modes(streams[fd].test.get()));
        if (info->empty()) {
            s.fds.emplace_back(); // not open
            continue;
        }
        FdState f;
        // fdinfo adds the descriptor's own close-on-exec flag to the file's.
        f.flags = static_cast<int>(std::stoul(field(*info, "flags"), nullptr, 8)) & ~O_CLOEXEC;
        f.pos = std::stoll(field(*info, "pos"));
        s.fds.emplace_back(f);
    }
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
        rlimit l{};
        if (prlimit(pid, static_cast<__rlimit_resource>(resource), nullptr, &l) < 0)
            return std::nullopt;
        s.limits.emplace_back(l.rlim_cur, l.rlim_max);
    }
    const std::optional<std::string> comm = read("comm");
    const std::optional<std::string> maps = read("maps");
    if (!comm || !maps || comm->empty())
        return std::nullopt;
    s.comm = comm->substr(0, comm->size() - 1); // less its newline
    h.maps = *maps;
    // Still waiting, so that all of it was read from a child held there.
    const std::optional<long long> size = waiting_write(pid, child, deadline);
    if (!size || *size == 0)
        return std::nullopt;
    h.write_size = *size;
    return h;
}

// Waits until heapint waits in a write to descriptor 1, reads its state, and
// does to it what the case says; then lets it go.
std::optional<Held> hold(const Invocation &how, const Job &job, const Fd &child, Streams &streams,
                         std::string &out_text, Deadline deadline)
{
    std::optional<Held> held;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::optional<long long> size = waiting_write(job.heapint, child, deadline);
        if (!size)
            break;
        if (*size > 0) {
            held = snapshot(job.heapint, child, streams, deadline);
            break;
        }
        usleep(1000);
    }
    if (held && how.signal_when_held != 0)
        kill(job.heapint, how.signal_when_held);
    if (held && how.reader_leaves_when_held) {
        // What has reached the pipe so far, copied by tee(2), which leaves
        // it there, so that heapint still waits; then the reader is gone.
        auto [copy, copy_end] = make_pipe();
        if (fcntl(copy_end.get(), F_SETPIPE_SZ, 1 << 20) < 0 ||
            tee(streams.out.test.get(), copy_end.get(), 1 << 20, SPLICE_F_NONBLOCK) < 0)
            fail("tee");
        copy_end = Fd();
        out_text = read_all(copy.get());
        streams.out.test = Fd();
    }
    if (streams.stopped.get() >= 0 && tcflow(streams.stopped.get(), TCOON) < 0)
        fail("restart the terminal");
    streams.stopped = Fd();
    return held;
}

// ---- The collection ------------------------------------------------------------

// Reads what is there to read from the sources, and drops each that has
// ended. Waits up to timeout_ms for something to read, or for wake (a pidfd)
// to be readable.
void read_some(std::vector<std::pair<int, std::string *>> &sources, int timeout_ms,
               const Fd *wake = nullptr)
{
    std::vector<pollfd> fds;
    fds.reserve(sources.size() + 1);
    for (const auto &source : sources)
        fds.push_back({source.first, POLLIN, 0});
    fds.push_back({wake != nullptr ? wake->get() : -1, POLLIN, 0});
    if (poll(fds.data(), fds.size(), timeout_ms) < 0) {
        if (errno == EINTR)
            return;
        fail("poll");
    }
    std::vector<std::pair<int, std::string *>> open;
    for (size_t i = 0; i < sources.size(); ++i) {
        if (fds[i].revents == 0) {
            open.push_back(sources[i]);
            continue;
        }
        char buf[4096];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0)
            sources[i].second->append(buf, static_cast<size_t>(n));
        else if (n < 0 && errno != EIO &&
                 errno != EINTR) // EIO: a terminal whose other side has closed
            fail("read");
        if (n > 0 || (n < 0 && errno == EINTR))
            open.push_back(sources[i]);
    }
    sources = open;
}

int milliseconds_to(Deadline deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

// Reads the streams while heapint runs, until it has ended, been stopped or
// passed the deadline; in the last two cases it is killed, unless it is the
// first stop of a run to be brought to the foreground (fg_ask), which the
// test then asks for, saying in continued how it was stopped. Returns how it
// ended.
std::string wait_for_end(const Job &job, const Fd &child,
                         std::vector<std::pair<int, std::string *>> &sources, Deadline deadline,
                         const Fd &fg_ask, std::string &continued)
{
    std::string stopped;
    for (;;) {
        int status = 0;
        const pid_t got = waitpid(job.heapint, &status, WNOHANG | WUNTRACED);
        if (got < 0 && errno != EINTR)
            fail("waitpid");
        if (got > 0 && WIFSTOPPED(status) && fg_ask.get() >= 0 && continued.empty()) {
            continued = describe(status);
            write_all(fg_ask.get(), "f");
        } else if (got > 0 && WIFSTOPPED(status)) {
            stopped = describe(status);
            kill(job.heapint, SIGKILL);
        } else if (got > 0) {
            return stopped.empty() ? describe(status) : stopped;
        }
        if (milliseconds_to(deadline) == 0 && stopped.empty()) {
            stopped = "still running after " + std::to_string(kRunSeconds) + " s";
            kill(-job.group, SIGKILL);
            kill(job.heapint, SIGKILL);
        }
        // The pidfd wakes this at the exit; a stop is seen within 10 ms.
        read_some(sources, std::min(10, std::max(1, milliseconds_to(deadline))),
                  has_ended(child) ? nullptr : &child);
    }
}

// The caller's side after heapint has ended: what changed, what it wrote to
// files, and what standard input still holds. foreground: the controlling
// terminal's foreground group as it should be: as before, or heapint's where
// the test brought it there; or -1.
void look_after(const Streams &streams, const Shared &before, pid_t foreground, const TempDir &cwd,
                Result &r)
{
    const Shared after = shared_state(streams);
    const char *const names[] = {"standard input", "standard output", "standard error"};
    for (size_t i = 0; i < 3; ++i) {
        const std::string what = names[i];
        if (before.fds[i] && after.fds[i] && before.fds[i]->flags != after.fds[i]->flags) {
            std::ostringstream s;
            s << what << "'s status flags went from 0" << std::oct << before.fds[i]->flags
              << " to 0" << after.fds[i]->flags;
            r.changed.push_back(s.str());
        }
        if (before.modes[i] != after.modes[i])
            r.changed.push_back(what + "'s terminal modes went from " + before.modes[i] + " to " +
                                after.modes[i]);
        if (before.locks[i] != after.locks[i])
            r.changed.push_back(what + "'s file has a lock left on it: " +
                                (after.locks[i].empty() ? "" : after.locks[i][0]));
    }
    if (streams.in.file && after.fds[0]) {
        if (after.texts[0] != before.texts[0] || after.fds[0]->pos != before.fds[0]->pos)
            r.changed.emplace_back("standard input's file or its offset changed");
        r.unread = after.texts[0].substr(static_cast<size_t>(after.fds[0]->pos));
    }
    if (streams.out.file)
        r.out = written(streams.out, before.texts[1], *after.fds[1], after.texts[1], names[1],
                        r.changed);
    if (streams.err.file)
        r.err = written(streams.err, before.texts[2], *after.fds[2], after.texts[2], names[2],
                        r.changed);
    if (streams.in.terminal || streams.in.test.get() >= 0) {
        // A pipe or a terminal: what is queued for reading.
        int queued = 0;
        if (ioctl(streams.in.child.get(), FIONREAD, &queued) < 0)
            fail("FIONREAD");
        std::string unread;
        char buf[4096];
        while (unread.size() < static_cast<size_t>(queued)) {
            const ssize_t n = read(streams.in.child.get(), buf, sizeof buf);
            if (n <= 0)
                break;
            unread.append(buf, static_cast<size_t>(n));
        }
        r.unread = unread;
    }
    for (const std::string &name : cwd.entries())
        r.changed.push_back("the working folder holds " + name);
    const int ctty = streams.controlling();
    if (ctty >= 0 && tcgetpgrp(streams[static_cast<size_t>(ctty)].test.get()) != foreground)
        r.changed.push_back(
            "the terminal's foreground group went from " + std::to_string(foreground) + " to " +
            std::to_string(tcgetpgrp(streams[static_cast<size_t>(ctty)].test.get())));
}

// ---- The trace -----------------------------------------------------------------

// Reads one line of the trace, "[PID ]NAME(ARGUMENTS) = RESULT", as strace
// -xx writes it, every byte of a string hex-escaped. A call that another
// process's interrupts is read from its first line; its "resumed" line is
// passed over. By hand rather than by <regex>, which took tens of
// milliseconds a line in the unoptimised tests.
bool parse_call(const std::string &line, Call &c)
{
    size_t i = line.find_first_not_of("0123456789");
    i = i == std::string::npos ? line.size() : line.find_first_not_of(' ', i);
    if (i == std::string::npos)
        return false;
    const size_t open = line.find('(', i);
    if (open == std::string::npos ||
        line.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_", i) != open)
        return false;
    c.name = line.substr(i, open - i);
    c.fd = -1;
    const size_t first_end = line.find_first_of(",)", open);
    const std::string first = line.substr(open + 1, first_end - open - 1);
    if (!first.empty() && first.find_first_not_of("0123456789") == std::string::npos)
        c.fd = std::stoll(first);
    c.path.clear();
    const size_t quote = line.find('"', open);
    if (quote != std::string::npos) {
        const std::string hex = "0123456789abcdef";
        size_t at = quote + 1;
        for (; line.compare(at, 2, "\\x") == 0 && at + 4 <= line.size(); at += 4) {
            const size_t high = hex.find(line[at + 2]);
            const size_t low = hex.find(line[at + 3]);
            if (high == std::string::npos || low == std::string::npos)
                return false;
            c.path += static_cast<char>(high * 16 + low);
        }
        if (at >= line.size() || line[at] != '"')
            return false;
    }
    const size_t equals = line.rfind(") = ");
    c.result = equals == std::string::npos ? "?" : line.substr(equals + 4);
    return true;
}

Trace parse_trace(const std::string &text)
{
    Trace trace;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        Call c;
        if (!parse_call(line, c))
            continue;
        trace.calls.push_back(c);
        if (c.name == "write" && (c.fd == 1 || c.fd == 2))
            (c.fd == 1 ? trace.out : trace.err).push_back({c.path, c.result});
    }
    return trace;
}

Plan make_plan(const Invocation &how, const Streams &streams, const Files &files, int exec_report)
{
    Plan plan;
    plan.args = command(how, files);
    plan.program = how.trace ? STRACE_PATH : how.limits_by_prlimit ? PRLIMIT_PATH : files.binary;
    plan.argv = c_strings(plan.args);
    plan.env = how.trace ? std::vector<std::string>{} : how.env; // strace passes how.env on
    plan.envp = c_strings(plan.env);
    for (size_t i = 0; i < 3; ++i)
        plan.sources[i] = streams[i].child.get();
    plan.sources[3] = streams.fd3.get();
    const int ctty = streams.controlling();
    plan.ctty = ctty < 0 ? -1 : streams[static_cast<size_t>(ctty)].child.get();
    plan.background = how.background;
    if (how.background && ctty < 0)
        throw std::runtime_error("a run in the background needs a terminal");
    plan.orphaned = how.orphaned;
    if ((how.orphaned || how.foreground_when_stopped) && !how.background)
        throw std::runtime_error("only a run in the background can be orphaned or brought to the "
                                 "foreground");
    plan.fg_request = streams.fg_request.get();
    if (plan.ctty >= 0) {
        const char *path = ttyname(plan.ctty);
        if (path == nullptr)
            fail("ttyname");
        plan.ctty_path = path;
    }
    plan.ignored = how.ignored;
    plan.blocked = how.blocked;
    plan.limits = child_limits(how);
    plan.cwd = files.cwd.path;
    plan.exec_report = exec_report;
    return plan;
}

// What heapint is given, as the case and the plan have it.
State given(const Invocation &how, const Plan &plan, const Files &files, const Shared &before)
{
    State s;
    s.ignored = signal_mask(how.ignored);
    s.blocked = signal_mask(how.blocked);
    s.limits = plan.limits;
    if (how.limits_by_prlimit)
        for (const Limit &l : how.limits)
            s.limits[static_cast<size_t>(l.resource)] = {l.soft, l.hard};
    s.comm = files.binary.substr(files.binary.rfind('/') + 1).substr(0, 15);
    s.fds = before.fds;
    s.modes = before.modes;
    return s;
}

// Waits for heapint to end, reading its streams, and collects the rest: how
// it left what it shares, what it wrote, and the trace.
void collect(const Invocation &how, Job &job, const Fd &child, Streams &streams,
             const Shared &before, const Files &files, std::string &out_text, Deadline deadline,
             Result &r)
{
    std::string err_text;
    std::vector<std::pair<int, std::string *>> sources;
    if (streams.out.test.get() >= 0)
        sources.emplace_back(streams.out.test.get(), &out_text);
    if (streams.err.test.get() >= 0)
        sources.emplace_back(streams.err.test.get(), &err_text);
    r.ending = wait_for_end(job, child, sources, deadline, streams.fg_ask, r.continued);
    job.heapint_reaped = true;
    look_after(streams, before, how.background && r.continued.empty() ? job.leader : job.group,
               files.cwd, r);
    // Closed now, so that a pipe or terminal reader sees the end.
    for (Stream *s : {&streams.in, &streams.out, &streams.err})
        s->child = Fd();
    while (!sources.empty() && milliseconds_to(deadline) > 0)
        read_some(sources, milliseconds_to(deadline));
    if (out_text.compare(0, streams.filler, std::string(streams.filler, 'x')) != 0)
        throw std::runtime_error("standard output lost the bytes that filled it");
    out_text.erase(0, std::min(streams.filler, out_text.size()));
    if (how.out == Out::Pipe || how.out == Out::Socket || how.out == Out::Terminal)
        r.out = out_text;
    if (how.err == Err::Pipe || how.err == Err::Terminal)
        r.err = err_text;
    if (streams.fd3.get() >= 0)
        r.fd3 = file_text(streams.fd3.get());
    if (files.trace)
        r.trace = parse_trace(file_text(files.trace->fd.get()));
}

} // namespace

Result launch(const Invocation &how)
{
    if (how.trace && !have_strace)
        throw std::runtime_error("strace was not found when the tests were configured");
    if (how.limits_by_prlimit && !have_prlimit)
        throw std::runtime_error("prlimit was not found when the tests were configured");
    if (how.trace && !how.limits.empty() && !how.limits_by_prlimit)
        throw std::runtime_error("a traced run's limits are set by prlimit, on heapint alone");
    Streams streams = open_streams(how);
    const Files files(how);
    auto [exec_read, exec_write] = make_pipe(); // carries the child's errno if exec fails
    const Plan plan = make_plan(how, streams, files, exec_write.get());
    const Shared before = shared_state(streams);
    Result r;
    r.given = given(how, plan, files, before);

    Job job = start(plan);
    const Reaper reaper(job);
    r.given.group = job.group;
    r.given.session = job.leader;
    exec_write = Fd();
    int exec_errno = 0;
    if (read(exec_read.get(), &exec_errno, sizeof exec_errno) > 0) {
        errno = exec_errno;
        fail(plan.program);
    }
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRunSeconds);
    const Fd child(static_cast<int>(syscall(SYS_pidfd_open, job.heapint, 0)));
    if (child.get() < 0)
        fail("pidfd_open");
    std::string out_text;
    if (how.hold != Hold::None)
        r.held = hold(how, job, child, streams, out_text, deadline);
    collect(how, job, child, streams, before, files, out_text, deadline, r);
    return r;
}
