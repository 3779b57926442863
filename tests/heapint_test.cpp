// Black-box tests of the heapint binary. Each case starts it as a child process
// with its standard streams arranged for the case, then checks the exact bytes
// it wrote, what it said on standard error, and how it ended.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

const std::string kAddressLine = "The ADDRESS stored in ptr is 0x[1-9a-f][0-9a-f]{0,15}\n";
const std::string kValueLine = "The VALUE stored at that address is 99\n";
const std::string kOutOfMemory = "heapint: out of memory\n";
const std::string kFullError = "heapint: write error: No space left on device\n";
const std::regex kOutput(kAddressLine + kValueLine);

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

struct Invocation {
    std::vector<std::string> args; // after argv[0]
    In in = In::Null;
    Out out = Out::Pipe;
    bool ignore_sigpipe = false;
    std::vector<std::string> env;      // NAME=VALUE entries added to the environment
    std::vector<std::string> wrapper;  // a command that runs heapint, such as strace
    rlim_t data_limit = RLIM_INFINITY; // RLIMIT_DATA, in bytes
};

struct Result {
    std::string ending; // "exit N" or "killed by SIGNAME"
    std::string out;
    std::string err;
};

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

// Runs heapint as set up and waits for it to end.
Result run(const Invocation &how)
{
    Fd in_fd;
    Fd out_read;
    Fd out_write;
    Fd err_file = temp_file();
    if (how.in == In::Null)
        in_fd = Fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    switch (how.out) {
    case Out::Pipe:
    case Out::Widowed: {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) < 0)
            throw std::runtime_error(os_error("pipe2"));
        out_read = Fd(fds[0]);
        out_write = Fd(fds[1]);
        if (how.out == Out::Widowed)
            out_read = Fd();
        break;
    }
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
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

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
    std::vector<char *> envp;
    envp.reserve(env.size() + 1);
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int report[2]; // carries the child's errno if exec fails
    if (pipe2(report, O_CLOEXEC) < 0)
        throw std::runtime_error(os_error("pipe2"));
    Fd report_read(report[0]);
    Fd report_write(report[1]);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(os_error("fork"));
    if (pid == 0) {
        // Move the sources above 2 first, so that none is clobbered by the dup2 of another.
        const int sources[3] = {in_fd.get(), out_write.get(), err_file.get()};
        int moved[3];
        for (int i = 0; i < 3; ++i)
            moved[i] = sources[i] < 0 ? -1 : fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
        for (int i = 0; i < 3; ++i) {
            if (moved[i] < 0)
                close(i);
            else
                dup2(moved[i], i);
        }
        static_cast<void>(signal(SIGPIPE, how.ignore_sigpipe ? SIG_IGN : SIG_DFL));
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const rlimit no_core{0, 0}; // a regression that aborts leaves no core file behind
        setrlimit(RLIMIT_CORE, &no_core);
        const rlimit data{how.data_limit, how.data_limit};
        if (how.data_limit != RLIM_INFINITY && setrlimit(RLIMIT_DATA, &data) < 0)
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
    out_write = Fd(); // so that a pipe or terminal reader sees the end once the child is gone
    if (out_read.get() >= 0)
        result.out = read_all(out_read.get());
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
    result.err = read_file(err_file.get());
    result.ending = describe(status);
    return result;
}

// The success contract: exit 0, nothing on standard error, the two lines exactly.
void expect_success(const Result &r)
{
    EXPECT_EQ(r.ending, "exit 0");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(r.out, kOutput)) << "standard output: " << r.out;
}

// Names each parametrised case after its table row.
const auto case_name = [](const auto &info) { return std::string(info.param.name); };

struct SuccessCase {
    const char *name;
    std::vector<std::string> args;
    In in;
    Out out;
};

class Success : public testing::TestWithParam<SuccessCase> {};

TEST_P(Success, PrintsTheTwoLinesAndExitsZero)
{
    const SuccessCase &c = GetParam();
    Invocation how;
    how.args = c.args;
    how.in = c.in;
    how.out = c.out;
    expect_success(run(how));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Runs, Success, testing::Values(
    //          name                   arguments                      stdin       stdout
    SuccessCase{"no_arguments",        {},                            In::Null,   Out::Pipe},
    SuccessCase{"arguments_ignored",   {"--help", "-x", "42", ""},    In::Null,   Out::Pipe},
    SuccessCase{"stdin_closed",        {},                            In::Closed, Out::Pipe},
    SuccessCase{"stdout_regular_file", {},                            In::Null,   Out::File},
    SuccessCase{"stdout_terminal",     {},                            In::Null,   Out::Terminal}),
    case_name);
// clang-format on

struct FailureCase {
    const char *name;
    Out out;
    bool ignore_sigpipe;
    std::vector<std::string> env;
    std::string ending;
    std::string err;
};

class Failure : public testing::TestWithParam<FailureCase> {};

TEST_P(Failure, ReportsAndPrintsNothing)
{
    const FailureCase &c = GetParam();
    Invocation how;
    how.out = c.out;
    how.ignore_sigpipe = c.ignore_sigpipe;
    how.env = c.env;
    const Result r = run(how);
    EXPECT_EQ(r.ending, c.ending);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Runs, Failure, testing::Values(
    //          name, stdout, SIGPIPE ignored, environment; how it ends, standard error
    FailureCase{"stdout_closed", Out::Closed, false, {},
                "exit 1", "heapint: write error: Bad file descriptor\n"},
    FailureCase{"stdout_full", Out::Full, false, {},
                "exit 1", kFullError},
    FailureCase{"reader_gone", Out::Widowed, false, {},
                "killed by SIGPIPE", ""},
    FailureCase{"reader_gone_sigpipe_ignored", Out::Widowed, true, {},
                "exit 1", "heapint: write error: Broken pipe\n"},
    // LD_PRELOAD splits at spaces, so the library goes by name and is found
    // through LD_LIBRARY_PATH, which does not: the build may be in any folder.
    FailureCase{"out_of_memory", Out::Pipe, false,
                {"LD_LIBRARY_PATH=" FAILMALLOC_DIR, "LD_PRELOAD=" FAILMALLOC_NAME},
                "exit 1", kOutOfMemory}),
    case_name);
// clang-format on

TEST(Addresses, VaryFromRunToRun)
{
    std::ifstream aslr("/proc/sys/kernel/randomize_va_space");
    int level = 0;
    if (!(aslr >> level) || level == 0)
        GTEST_SKIP() << "address space randomisation is off on this machine";
    // heapint inherits the personality of this process, which setarch -R gives.
    const int persona = personality(0xffffffff);
    if (persona != -1 && (persona & ADDR_NO_RANDOMIZE) != 0)
        GTEST_SKIP() << "address space randomisation is off for this process (setarch -R)";
    std::set<std::string> addresses;
    for (int i = 0; i < 8; ++i) {
        const Result r = run({});
        expect_success(r);
        addresses.insert(r.out.substr(0, r.out.find('\n')));
    }
    EXPECT_GT(addresses.size(), 1u);
}

// What heapint asked the kernel to write to one descriptor, one entry a call.
struct Write {
    std::string data;
    std::string result; // as strace shows it: "44", or "-1 ENOSPC (...)"
};

struct Trace {
    std::vector<Write> out, err; // the writes to descriptors 1 and 2
};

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

const bool have_strace = !std::string(STRACE_PATH).empty();
const char *const kNoStrace = "strace was not found when the tests were configured "
                              "(Debian package strace)";

// Runs heapint, and whatever how.wrapper puts before it, under strace, which
// records the write calls. how.env goes to the traced command alone. Extra
// strace options (fault injection) may be given.
std::pair<Result, Trace> traced(Invocation how, const std::vector<std::string> &options = {})
{
    const std::string trace_path = testing::TempDir() + "heapint-trace-" + std::to_string(getpid());
    // -f: follow a wrapper's exec; --seccomp-bpf: stop at the traced calls only
    // (a wrapper's start-up is otherwise slow); -qq: no notes of its own; -xx
    // -s 4096: whole buffers, every byte hex-escaped.
    std::vector<std::string> strace = {STRACE_PATH, "-f", "--seccomp-bpf", "-qq"};
    strace.insert(strace.end(), {"-xx", "-s", "4096", "-e", "trace=write", "-o", trace_path});
    for (const std::string &e : how.env)
        strace.insert(strace.end(), {"-E", e});
    how.env.clear();
    strace.insert(strace.end(), options.begin(), options.end());
    strace.emplace_back("--");
    how.wrapper.insert(how.wrapper.begin(), strace.begin(), strace.end());
    const Result r = run(how);
    const Fd file(open(trace_path.c_str(), O_RDONLY | O_CLOEXEC));
    const std::string trace = file.get() < 0 ? "" : read_all(file.get());
    unlink(trace_path.c_str());
    return {r, parse_writes(trace)};
}

class Traced : public testing::Test {
protected:
    void SetUp() override
    {
        if (!have_strace)
            GTEST_SKIP() << kNoStrace;
    }
};

struct TracedCase {
    const char *name;
    Out out;
};

class OneWritePerLine : public Traced, public testing::WithParamInterface<TracedCase> {};

TEST_P(OneWritePerLine, EachLineLeavesInOneWrite)
{
    Invocation how;
    how.out = GetParam().out;
    const auto [r, trace] = traced(how);
    const std::vector<Write> &writes = trace.out;
    expect_success(r);
    ASSERT_EQ(writes.size(), 2u);
    const size_t end_of_first = r.out.find('\n') + 1;
    EXPECT_EQ(writes[0].data, r.out.substr(0, end_of_first));
    EXPECT_EQ(writes[1].data, r.out.substr(end_of_first));
}

INSTANTIATE_TEST_SUITE_P(Runs, OneWritePerLine,
                         testing::Values(TracedCase{"stdout_pipe", Out::Pipe},
                                         TracedCase{"stdout_regular_file", Out::File},
                                         TracedCase{"stdout_terminal", Out::Terminal}),
                         case_name);

using WriteFailure = Traced;

TEST_F(WriteFailure, FailedFirstLineIsNeitherRetriedNorFollowed)
{
    Invocation how;
    how.out = Out::Full;
    const auto [r, trace] = traced(how);
    const std::vector<Write> &writes = trace.out;
    EXPECT_EQ(r.ending, "exit 1");
    EXPECT_EQ(r.err, kFullError);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_TRUE(std::regex_match(writes[0].data, std::regex(kAddressLine))) << writes[0].data;
    EXPECT_EQ(writes[0].result.rfind("-1 ENOSPC", 0), 0u) << writes[0].result;
}

TEST_F(WriteFailure, FailedSecondLineIsReported)
{
    const auto [r, trace] = traced({}, {"-e", "inject=write:error=EIO:when=2"});
    const std::vector<Write> &writes = trace.out;
    EXPECT_EQ(r.ending, "exit 1");
    EXPECT_EQ(r.err, "heapint: write error: Input/output error\n");
    EXPECT_TRUE(std::regex_match(r.out, std::regex(kAddressLine))) << r.out;
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1].data, kValueLine);
}

// Genuine exhaustion: the real binary, nothing preloaded, under each RLIMIT_DATA
// of a sweep. The lowest limits fail in the dynamic loader or the C library,
// before main; above them, limits where the int cannot be had come in bands
// between limits with room for a normal run. Where the bands lie depends on the
// binary's layout, the C library and malloc's settings, so the test finds them
// rather than knowing them.
struct ExhaustionCase {
    const char *name;
    std::vector<std::string> env; // malloc's tunables
    Out out;                      // Pipe or Full
    bool traced;                  // under strace, with the limit on heapint alone
    bool expect_out_of_memory;    // some limit must give the report
};

// Which allowed ending a run under a limit came to, or "" if none.
std::string ending_under_limit(const Result &r, Out out)
{
    if ((r.ending == "exit 127" && r.out.empty() && !r.err.empty() &&
         r.err.rfind("heapint:", 0) != 0) ||
        (r.ending == "killed by SIGSEGV" && r.out.empty() && r.err.empty()))
        return "before main";
    if (r.ending == "exit 1" && r.out.empty() && r.err == kOutOfMemory)
        return "out of memory";
    if (out == Out::Pipe && r.ending == "exit 0" && r.err.empty() &&
        std::regex_match(r.out, kOutput))
        return "two lines";
    if (out == Out::Full && r.ending == "exit 1" && r.err == kFullError)
        return "write error";
    return "";
}

// Under strace: each line on standard output and the diagnostic on standard
// error each left in one write, and nothing else was written.
void expect_whole_writes(const std::string &ending, const Result &r, const Trace &t)
{
    std::vector<std::string> lines;
    if (ending == "two lines")
        lines = {r.out.substr(0, r.out.find('\n') + 1), r.out.substr(r.out.find('\n') + 1)};
    std::vector<std::string> out;
    for (const Write &w : t.out)
        out.push_back(w.data);
    if (ending == "write error") {
        ASSERT_EQ(out.size(), 1u);
        ASSERT_TRUE(std::regex_match(out[0], std::regex(kAddressLine))) << out[0];
    } else {
        ASSERT_EQ(out, lines);
    }
    std::vector<std::string> err;
    for (const Write &w : t.err)
        err.push_back(w.data);
    ASSERT_EQ(err, r.err.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.err});
}

class Exhaustion : public testing::TestWithParam<ExhaustionCase> {};

TEST_P(Exhaustion, EveryLimitEndsInAReportOrTheTwoLines)
{
    const ExhaustionCase &c = GetParam();
    if (c.traced && !have_strace)
        GTEST_SKIP() << kNoStrace;
    if (c.traced && std::string(PRLIMIT_PATH).empty())
        GTEST_SKIP() << "prlimit was not found when the tests were configured "
                        "(Debian package util-linux)";
    std::string bands; // where each run of equal endings begins
    std::string last;
    bool reached_main = false;
    bool out_of_memory = false;
    bool normal = false;
    for (rlim_t kib = 64; kib <= 1024; kib += 4) { // the kernel counts the limit in pages
        const rlim_t limit = kib * 1024;
        Invocation how;
        how.out = c.out;
        how.env = c.env;
        Result r;
        Trace t;
        if (c.traced) {
            how.wrapper = {PRLIMIT_PATH, "--data=" + std::to_string(limit), "--"};
            std::tie(r, t) = traced(how);
        } else {
            how.data_limit = limit;
            r = run(how);
        }
        const std::string ending = ending_under_limit(r, c.out);
        ASSERT_NE(ending, "") << "at " << kib << " KiB: " << r.ending
                              << "\nstandard output: " << r.out << "\nstandard error: " << r.err;
        ASSERT_FALSE(reached_main && ending == "before main")
            << "at " << kib << " KiB, below which a run had reached main: " << r.err;
        reached_main = reached_main || ending != "before main";
        out_of_memory = out_of_memory || ending == "out of memory";
        normal = normal || ending == "two lines" || ending == "write error";
        if (c.traced && ending != "before main") {
            SCOPED_TRACE("at " + std::to_string(kib) + " KiB");
            ASSERT_NO_FATAL_FAILURE(expect_whole_writes(ending, r, t));
        }
        if (ending != last)
            bands += (bands.empty() ? "" : ", ") + std::to_string(kib) + " KiB: " + ending;
        last = ending;
    }
    std::cout << "from " << bands << '\n';
    EXPECT_TRUE(normal) << "no limit up to 1 MiB left room for a normal run";
    EXPECT_TRUE(out_of_memory || !c.expect_out_of_memory)
        << "no limit gave the out-of-memory report";
}

const std::vector<std::string> kDefault = {};
const std::vector<std::string> kNoTopPad = {"MALLOC_TOP_PAD_=0"};
const std::vector<std::string> kAllMmap = {"MALLOC_MMAP_THRESHOLD_=0"};

// clang-format off
INSTANTIATE_TEST_SUITE_P(RlimitData, Exhaustion, testing::Values(
    //             name                        malloc     stdout     traced report
    ExhaustionCase{"default_pipe",             kDefault,  Out::Pipe, false, true},
    ExhaustionCase{"default_full",             kDefault,  Out::Full, false, true},
    ExhaustionCase{"no_top_pad_pipe",          kNoTopPad, Out::Pipe, false, false},
    ExhaustionCase{"no_top_pad_full",          kNoTopPad, Out::Full, false, false},
    ExhaustionCase{"all_mmap_pipe",            kAllMmap,  Out::Pipe, false, false},
    ExhaustionCase{"all_mmap_full",            kAllMmap,  Out::Full, false, false},
    ExhaustionCase{"default_pipe_traced",      kDefault,  Out::Pipe, true,  true},
    ExhaustionCase{"default_full_traced",      kDefault,  Out::Full, true,  true},
    ExhaustionCase{"no_top_pad_pipe_traced",   kNoTopPad, Out::Pipe, true,  false},
    ExhaustionCase{"no_top_pad_full_traced",   kNoTopPad, Out::Full, true,  false},
    ExhaustionCase{"all_mmap_pipe_traced",     kAllMmap,  Out::Pipe, true,  false},
    ExhaustionCase{"all_mmap_full_traced",     kAllMmap,  Out::Full, true,  false}),
    case_name);
// clang-format on

} // namespace
