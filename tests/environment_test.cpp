// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// What heapint's environment can change: the allocator's settings, which it
// must reach; the user's locale, which must change nothing.

#include "checks.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The line of /proc/PID/maps whose range holds address, or "".
std::string mapping_of(const std::string &maps, unsigned long long address)
{
    std::istringstream lines(maps);
    for (std::string line; std::getline(lines, line);) {
        const size_t dash = line.find('-');
        const unsigned long long from = std::stoull(line.substr(0, dash), nullptr, 16);
        const unsigned long long to = std::stoull(line.substr(dash + 1), nullptr, 16);
        if (from <= address && address < to)
            return line;
    }
    return "";
}

// The mapping's name: a path, a name such as "[heap]", or "" where it has none.
std::string name_of(const std::string &line)
{
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5; ++i) // its range, permissions, offset, device and inode
        fields >> field;
    std::string name;
    std::getline(fields >> std::ws, name);
    return name;
}

// The allocator honours its own variables, as the manual page says. By
// default the int is in the heap; with every request served by mmap, it is
// in an anonymous mapping, 16 bytes past a page's start. Read while heapint
// waits in its first write, from /proc/PID/maps. Any program that uses
// glibc's malloc moves so; the test guards that heapint lets the variable
// reach it, as the page's example and the lesson need.
TEST(Environment, ReachesTheAllocator)
{
    const Result heap = run_checked(Invocation().held_at(Hold::FirstWrite));
    const Result mapped = run_checked(
        Invocation().held_at(Hold::FirstWrite).environment({"MALLOC_MMAP_THRESHOLD_=0"}));
    expect_success(heap);
    expect_success(mapped);
    ASSERT_TRUE(heap.held && mapped.held);
    const auto address = [](const Result &r) {
        return std::stoull(address_of(r.out.value_or("")), nullptr, 16);
    };
    const std::string in_heap = mapping_of(heap.held->maps, address(heap));
    const std::string in_mapping = mapping_of(mapped.held->maps, address(mapped));
    EXPECT_EQ(name_of(in_heap), "[heap]") << *heap.out << heap.held->maps;
    EXPECT_NE(in_mapping, "") << *mapped.out << mapped.held->maps;
    EXPECT_EQ(name_of(in_mapping), "") << *mapped.out << mapped.held->maps;
    EXPECT_EQ(address(mapped) % 4096, 16u) << *mapped.out;
    EXPECT_GT(address(mapped), address(heap)) << *heap.out << *mapped.out;
}

// Sets an environment variable of this process for as long as it lives.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        const char *old = getenv(name);
        had_ = old != nullptr;
        old_ = had_ ? old : "";
        setenv(name, value, 1);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char *name_;
    bool had_;
    std::string old_;
};

// A user whose locale is German, with the C library's messages in German: a
// locale the program must not take up, since its output and reports are the
// same for every user. The locale is made in the build folder from Debian's
// sources (package locales); the translations come from package libc-l10n.
const std::vector<std::string> kGermanUser = {"LOCPATH=" LOCALE_DIR, "LC_ALL=de_DE.UTF-8",
                                              "LANGUAGE=de"};
const char *const kGermanMessages = "/usr/share/locale/de/LC_MESSAGES/libc.mo";

class TranslatedLocale : public testing::Test {
protected:
    void SetUp() override
    {
        if (std::string(LOCALE_DIR).empty())
            GTEST_SKIP() << "the de_DE locale was not made: its sources were not found when the "
                            "tests were configured (Debian package locales)";
        if (access(kGermanMessages, R_OK) != 0)
            GTEST_SKIP() << kGermanMessages << " is missing (Debian package libc-l10n)";
        ASSERT_EQ(access(LOCALE_DIR "/de_DE.UTF-8", R_OK), 0)
            << LOCALE_DIR "/de_DE.UTF-8 is not made yet: build the test_locale target";
    }
};

TEST_F(TranslatedLocale, ChangesNeitherTheLinesNorTheReports)
{
    {
        // The locale does translate the C library's messages, or this test
        // would prove nothing: ENOSPC's text in it is not the English one.
        const ScopedEnv locpath("LOCPATH", LOCALE_DIR);
        const ScopedEnv language("LANGUAGE", "de");
        const locale_t german = newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr);
        ASSERT_NE(german, nullptr) << "newlocale: " << std::strerror(errno);
        const std::string translated = strerror_l(ENOSPC, german);
        freelocale(german);
        ASSERT_NE(translated, "No space left on device");
    }

    expect_success(run_checked(Invocation().environment(kGermanUser)));
    const Result full = run_checked(Invocation().environment(kGermanUser).stdout_to(Out::Full));
    EXPECT_EQ(full.ending, "exit 1");
    EXPECT_EQ(full.err, kFullError);
    const Result closed = run_checked(Invocation().environment(kGermanUser).stdout_to(Out::Closed));
    EXPECT_EQ(closed.ending, "exit 1");
    EXPECT_EQ(closed.err, kBadFdError);
}

// What heapint's own code could ask the environment for, at a pipe or at a
// terminal, where a program that colours its output looks.
const std::vector<std::string> kWhatAProgramMightRead = {
    "HOME=/root", "TERM=xterm-256color", "COLORTERM=truecolor", "LANG=C.UTF-8",
    "DEBUG=1",    "HEAPINT_DEBUG=1",     "VERBOSE=1",           "NO_COLOR=1",
    "COLUMNS=80", "POSIXLY_CORRECT=1",   "CLICOLOR_FORCE=1",    "FORCE_COLOR=1"};

// At a pipe and at terminals: heapint's own code asks for no variable, as
// the manual page promises, and none changes its output. The C++ runtime
// may look up its own tunables in any program it is linked into, and that
// one lookup is let through.
class Variables : public TableTest<Case> {};

// The variables asked for with getenv or secure_getenv, as a preloaded shim
// (tests/preload/envlog.c) logs them: none but the C++ runtime's own.
TEST_P(Variables, NoneIsAskedFor)
{
    Invocation how = GetParam().how;
    how.env = kWhatAProgramMightRead;
    how.env.insert(how.env.end(), {std::string("LD_LIBRARY_PATH=") + ENVLOG_DIR,
                                   std::string("LD_PRELOAD=") + ENVLOG_NAME, "ENVLOG_FD=3"});
    const Result r = run_checked(how.with_fd3());
    expect_success(r);
    ASSERT_NE(r.fd3.find("(loaded)\n"), std::string::npos) << "the shim was not loaded";
    const std::set<std::string> allowed = {"(loaded)", "GLIBCXX_TUNABLES"};
    std::istringstream names(r.fd3);
    for (std::string name; std::getline(names, name);) {
        EXPECT_TRUE(allowed.count(name) == 1) << "heapint read the variable " << name;
    }
}

// The output is the same with the variables as without any, but for the
// address: a read of environ itself, which no shim sees, shows here.
TEST_P(Variables, ChangeNothingOfTheOutput)
{
    Invocation how = GetParam().how;
    how.env = {"TERM=dumb"};
    const Result plain = run_checked(how);
    how.env = kWhatAProgramMightRead;
    const Result rich = run_checked(how);
    expect_success(plain);
    expect_success(rich);
    const auto masked = [](const Result &r) {
        std::string out = r.out.value_or("");
        const std::string address = address_of(out);
        return address.empty() ? out : out.replace(out.find(address), address.size(), "ADDRESS");
    };
    EXPECT_EQ(in_quotes(masked(rich)), in_quotes(masked(plain)));
}

INSTANTIATE_TEST_SUITE_P(Runs, Variables,
                         testing::Values(Case{"pipes", Invocation()},
                                         Case{"terminals", at_terminals()}),
                         case_name);

} // namespace
