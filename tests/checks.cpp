// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT

#include "checks.h"

#include <gtest/gtest.h>

const std::string kValueLine = "The VALUE stored at that address is 99\n";
const std::string kOutOfMemory = "heapint: out of memory\n";
const std::string kFullError = "heapint: write error: No space left on device\n";
const std::string kBadFdError = "heapint: write error: Bad file descriptor\n";
const std::string kBrokenPipe = "heapint: write error: Broken pipe\n";
const char *const kNoPrlimit = "prlimit was not found when the tests were configured "
                               "(Debian package util-linux)";

namespace {
const std::string kAddressMessage = "The ADDRESS stored in ptr is ";
} // namespace

bool is_address_line(const std::string &line)
{
    const std::string head = kAddressMessage + "0x";
    if (line.size() < head.size() + 2 || line.compare(0, head.size(), head) != 0 ||
        line.back() != '\n')
        return false;
    const std::string digits = line.substr(head.size(), line.size() - head.size() - 1);
    return digits.size() <= 16 && digits[0] != '0' &&
           digits.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool is_output(const std::string &out)
{
    const size_t end = out.find('\n') + 1; // 0 where there is no newline
    return end > 0 && is_address_line(out.substr(0, end)) && out.substr(end) == kValueLine;
}

std::string quoted(const std::string &s)
{
    std::string q = "\"";
    for (const char c : s)
        q += c == '\n' ? std::string("\\n") : std::string(1, c);
    return q + '"';
}

std::string shown(const std::optional<std::string> &s)
{
    return s ? '"' + *s + '"' : "(not readable)";
}

void expect_input_unread(const Result &r)
{
    if (r.unread) {
        EXPECT_EQ(*r.unread, kUnread);
    }
}

void expect_success(const Result &r)
{
    EXPECT_EQ(r.ending, "exit 0");
    EXPECT_EQ(r.err.value_or("(not readable)"), "");
    ASSERT_TRUE(r.out.has_value());
    EXPECT_TRUE(is_output(*r.out)) << "standard output: " << *r.out;
    expect_input_unread(r);
}

std::string address_of(const std::string &out)
{
    return out.rfind(kAddressMessage, 0) == 0
               ? out.substr(kAddressMessage.size(), out.find('\n') - kAddressMessage.size())
               : "";
}

// LD_PRELOAD splits at spaces, so the library goes by name and is found
// through LD_LIBRARY_PATH, which does not: the build may be in any folder.
std::vector<std::string> failmalloc(const std::string &denied)
{
    return {"LD_LIBRARY_PATH=" FAILMALLOC_DIR, "LD_PRELOAD=" FAILMALLOC_NAME,
            "FAILMALLOC=" + denied};
}

std::vector<std::string> terminal_user(const Invocation &how)
{
    std::vector<std::string> env = how.env;
    if (uses_terminal(how))
        env.emplace_back("TERM=xterm-256color");
    return env;
}

void require_terminal(const Invocation &how)
{
    if (!uses_terminal(how))
        return;
    const std::optional<std::string> why = no_terminal();
    if (why && kRequireAllTests)
        GTEST_FAIL() << *why << ", and HEAPINT_REQUIRE_ALL_TESTS is on";
    if (why)
        GTEST_SKIP() << *why;
}
