// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT

#include "harness.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <regex>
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

// An unlinked temporary regular file, open for reading and writing.
Fd temp_file()
{
    char path[] = "/tmp/heapint-test-XXXXXX";
    Fd fd(mkostemp(path, O_CLOEXEC));
    if (fd.get() < 0)
        throw std::runtime_error(os_error("mkostemp"));
    unlink(path);
    return fd;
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

bool matches(const std::string &text, const std::string &pattern)
{
    return std::regex_match(text, std::regex(pattern));
}

// Runs heapint as set up and waits for it to end.
Result run(const Invocation &how)
{
    Fd in_fd;
    Fd out_read;
    Fd out_write;
    Fd err_read;
    Fd err_write;
    const Fd fd3 = how.fd3 ? temp_file() : Fd();
    if (how.err == Err::File) {
        err_write = temp_file();
    } else {
        std::tie(err_read, err_write) = make_pipe();
    }
    if (how.in == In::Null)
        in_fd = Fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    switch (how.out) {
    case Out::Pipe:
    case Out::Widowed:
        std::tie(out_read, out_write) = make_pipe();
        if (how.out == Out::Widowed)
            out_read = Fd();
        break;
    case Out::File:
        out_write = temp_file();
        break;
    case Out::Terminal: {
        out_read = Fd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (out_read.get() < 0 || grantpt(out_read.get()) < 0 || unlockpt(out_read.get()) < 0)
            throw std::runtime_error(os_error("posix_openpt"));
        out_write = Fd(open(ptsname(out_read.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
        termios raw{};
        if (out_write.get() < 0 || tcgetattr(out_write.get(), &raw) < 0)
            throw std::runtime_error(os_error("open terminal"));
        cfmakeraw(&raw);
        if (tcsetattr(out_write.get(), TCSANOW, &raw) < 0)
            throw std::runtime_error(os_error("tcsetattr"));
        break;
    }
    case Out::Full:
        out_write = Fd(open("/dev/full", O_WRONLY | O_CLOEXEC));
        if (out_write.get() < 0)
            throw std::runtime_error(os_error("open /dev/full"));
        break;
    case Out::Closed:
        break;
    }

    std::vector<std::string> args = how.wrapper;
    args.emplace_back(HEAPINT_PATH);
    args.insert(args.end(), how.args.begin(), how.args.end());
    std::vector<char *> argv = c_strings(args);

    // The environment as it is, with each of how.env's names given its new value.
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto &extra : how.env)
            replaced = replaced || extra.rfind(name, 0) == 0;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), how.env.begin(), how.env.end());
    std::vector<char *> envp = c_strings(env);

    auto [report_read, report_write] = make_pipe(); // carries the child's errno if exec fails
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(os_error("fork"));
    if (pid == 0) {
        // Move the sources above 3 first, so that none is clobbered by the dup2 of another.
        const int sources[4] = {in_fd.get(), out_write.get(), err_write.get(), fd3.get()};
        int moved[4];
        for (int i = 0; i < 4; ++i)
            moved[i] = sources[i] < 0 ? -1 : fcntl(sources[i], F_DUPFD_CLOEXEC, 4);
        for (int i = 0; i < 4; ++i) {
            if (moved[i] < 0)
                close(i);
            else
                dup2(moved[i], i);
        }
        static_cast<void>(signal(SIGPIPE, how.ignore_sigpipe ? SIG_IGN : SIG_DFL));
        static_cast<void>(signal(SIGXFSZ, how.ignore_sigxfsz ? SIG_IGN : SIG_DFL));
        sigset_t mask;
        sigemptyset(&mask);
        if (how.block_sigpipe)
            sigaddset(&mask, SIGPIPE);
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        const rlimit no_core{0, 0}; // a regression that aborts leaves no core file behind
        setrlimit(RLIMIT_CORE, &no_core);
        // A regression that spins (a new-handler that returns, say) is
        // stopped by SIGXCPU, where a run takes milliseconds.
        const rlimit cpu{10, 10};
        setrlimit(RLIMIT_CPU, &cpu);
        const rlimit data{how.data_limit, how.data_limit};
        if (how.data_limit != RLIM_INFINITY && setrlimit(RLIMIT_DATA, &data) < 0)
            _exit(125);
        const rlimit file_size{how.file_size_limit, how.file_size_limit};
        if (how.file_size_limit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &file_size) < 0)
            _exit(125);
        execve(argv[0], argv.data(), envp.data());
        const int err = errno;
        if (write(report_write.get(), &err, sizeof err) < 0)
            _exit(126);
        _exit(127);
    }
    report_write = Fd();
    int exec_errno = 0;
    const bool exec_failed = read(report_read.get(), &exec_errno, sizeof exec_errno) > 0;

    Result result;
    const bool output_is_file = how.out == Out::File;
    const Fd file = output_is_file ? std::move(out_write) : Fd();
    const Fd err_file = how.err == Err::File ? std::move(err_write) : Fd();
    // Closed here, so that a pipe or terminal reader sees the end once the child is gone.
    out_write = Fd();
    err_write = Fd();
    // One pipe is read to its end before the other: heapint writes less to
    // each than a pipe holds, so it never waits for the second to be read.
    if (out_read.get() >= 0)
        result.out = read_all(out_read.get());
    if (err_read.get() >= 0)
        result.err = read_all(err_read.get());
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error(os_error("waitpid"));
    if (exec_failed) {
        errno = exec_errno;
        throw std::runtime_error(os_error(argv[0]));
    }
    if (output_is_file)
        result.out = read_file(file.get());
    if (err_file.get() >= 0)
        result.err = read_file(err_file.get());
    if (fd3.get() >= 0)
        result.fd3 = read_file(fd3.get());
    result.ending = describe(status);
    return result;
}

namespace {

Trace parse_writes(const std::string &trace)
{
    // Under -f each line may begin with the process ID.
    static const std::regex call(
        R"re((?:\d+ +)?write\(([12]), "((?:\\x[0-9a-f]{2})*)", \d+\) += (.*))re");
    Trace writes;
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, call))
            continue;
        Write w;
        const std::string hex = m[2];
        for (size_t i = 0; i + 4 <= hex.size(); i += 4)
            w.data += static_cast<char>(std::stoi(hex.substr(i + 2, 2), nullptr, 16));
        w.result = m[3];
        (m[1] == "1" ? writes.out : writes.err).push_back(w);
    }
    return writes;
}

} // namespace

const bool have_strace = !std::string(STRACE_PATH).empty();
const char *const kNoStrace = "strace was not found when the tests were configured "
                              "(Debian package strace)";

// Runs heapint, and whatever how.wrapper puts before it, under strace, which
// records the write calls. how.env goes to the traced command alone. Extra
// strace options (fault injection) may be given.
std::pair<Result, Trace> traced(Invocation how, const std::vector<std::string> &options)
{
    // strace writes the trace over this file, which is read back through fd.
    char trace_path[] = "/tmp/heapint-trace-XXXXXX";
    const Fd fd(mkostemp(trace_path, O_CLOEXEC));
    if (fd.get() < 0)
        throw std::runtime_error(os_error("mkostemp"));
    // --seccomp-bpf: stop at the traced calls only (a wrapper's start-up is
    // otherwise slow); strace turns it off without -f. -qq: no notes of its
    // own; -xx -s 4096: whole buffers, every byte hex-escaped.
    std::vector<std::string> strace = {STRACE_PATH, "-f", "--seccomp-bpf", "-qq"};
    strace.insert(strace.end(), {"-xx", "-s", "4096", "-e", "trace=write", "-o", trace_path});
    for (const std::string &e : how.env)
        strace.insert(strace.end(), {"-E", e});
    how.env.clear();
    strace.insert(strace.end(), options.begin(), options.end());
    strace.emplace_back("--");
    how.wrapper.insert(how.wrapper.begin(), strace.begin(), strace.end());
    const Result r = run(how);
    const std::string trace = read_file(fd.get());
    unlink(trace_path);
    return {r, parse_writes(trace)};
}
