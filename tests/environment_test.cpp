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
#include <string>
#include <vector>

namespace {

// The allocator honours its own variables, as the manual page says: with
// every request served by mmap, the int lands in a mapping of its own, 16
// bytes past a page's start, above the heap.
TEST(Environment, ReachesTheAllocator)
{
    const Result heap = run({});
    Invocation how;
    how.env = {"MALLOC_MMAP_THRESHOLD_=0"};
    const Result mapped = run(how);
    expect_success(heap);
    expect_success(mapped);
    const auto address = [](const Result &r) {
        return std::stoull(address_of(r.out.value_or("")), nullptr, 16);
    };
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

    Invocation how;
    how.env = kGermanUser;
    expect_success(run(how));
    how.out = Out::Full;
    const Result full = run(how);
    EXPECT_EQ(full.ending, "exit 1");
    EXPECT_EQ(full.err, kFullError);
    how.out = Out::Closed;
    const Result closed = run(how);
    EXPECT_EQ(closed.ending, "exit 1");
    EXPECT_EQ(closed.err, kBadFdError);
}

} // namespace
