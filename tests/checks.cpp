// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// What checks.h declares: heapint's texts, each written only here, and the
// checks that every test shares.

#include "checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

const std::string kAddressMessage = "The ADDRESS stored in ptr is ";
const std::string kValueLine = "The VALUE stored at that address is 99\n";
const std::string kOutOfMemory = "heapint: out of memory\n";

// The text is a literal here, not a constant, so that the reports that
// other files make from it at their start need no order among the files.
std::string write_error_report(const std::string &reason)
{
    return "heapint: write error: " + reason + '\n';
}

const std::string kFullError = write_error_report("No space left on device");
const std::string kBadFdError = write_error_report("Bad file descriptor");
const std::string kBrokenPipe = write_error_report("Broken pipe");

namespace {
constexpr size_t kMostDigits = 16; // of a 64-bit address
} // namespace

size_t longest_address_line()
{
    return kAddressMessage.size() + 2 + kMostDigits + 1;
}

bool is_address_line(const std::string &line)
{
    const std::string head = kAddressMessage + "0x";
    if (line.size() < head.size() + 2 || line.compare(0, head.size(), head) != 0 ||
        line.back() != '\n')
        return false;
    const std::string digits = line.substr(head.size(), line.size() - head.size() - 1);
    return digits.size() <= kMostDigits && digits[0] != '0' &&
           digits.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool is_output(const std::string &out)
{
    const size_t end = out.find('\n') + 1; // 0 where there is no newline
    return end > 0 && is_address_line(out.substr(0, end)) && out.substr(end) == kValueLine;
}

std::string address_of(const std::string &out)
{
    // rfind from position 0 can match only at the start, so this is a prefix test. Without a
    // newline, find gives npos, the count stays huge, and substr stops at the end of out.
    return out.rfind(kAddressMessage, 0) == 0
               ? out.substr(kAddressMessage.size(), out.find('\n') - kAddressMessage.size())
               : "";
}

std::string in_quotes(const std::string &s)
{
    std::string q = "\"";
    for (const char c : s)
        q += c == '\n' ? std::string("\\n") : std::string(1, c);
    return q + '"';
}

std::string shown(const std::optional<std::string> &s)
{
    // An unset stream and an empty one stay apart: the first gives (not readable), the second a
    // bare pair of quotes.
    return s ? in_quotes(*s) : "(not readable)";
}

namespace {

// The bytes that a write call gave back as written, or -1 where it failed.
long long written_by(const Write &w)
{
    // A failed call's result, such as "-1 ENOSPC ...", or "?" holds a character that is no digit.
    // The test for empty is needed too: nothing is found in "" either, and stoll would throw on
    // it.
    return w.result.find_first_not_of("0123456789") == std::string::npos && !w.result.empty()
               ? std::stoll(w.result)
               : -1;
}

void expect_writes_continue(const std::vector<Write> &writes)
{
    // Compares neighbours: if 10 of 39 bytes were taken, the next write must hold the other 29. A
    // short write that comes last has no successor and passes here.
    for (size_t i = 1; i < writes.size(); ++i) {
        const long long n = written_by(writes[i - 1]);
        if (n >= 0 && static_cast<size_t>(n) < writes[i - 1].data.size()) {
            EXPECT_EQ(in_quotes(writes[i].data), in_quotes(writes[i - 1].data.substr(n)))
                << "write " << i + 1 << " after write " << i << " took " << n << " of "
                << writes[i - 1].data.size() << " bytes";
        }
    }
}

} // namespace

Result run_checked(const Invocation &how)
{
    Invocation at_terminal = how;
    bool has_term = false;
    for (const std::string &e : how.env)
        has_term = has_term || e.rfind("TERM=", 0) == 0;
    if (uses_terminal(how) && !has_term)
        at_terminal.env.emplace_back("TERM=xterm-256color");
    Result r = run_unchecked(at_terminal);
    if (how.cooked && how.out == Out::Terminal && r.out) {
        // A cooked terminal shows each newline as "\r\n": the kernel's carriage
        // returns go, and every newline must have had one.
        std::string lines;
        for (size_t i = 0; i < r.out->size(); ++i) {
            const char c = (*r.out)[i];
            if (c == '\r' && i + 1 < r.out->size() && (*r.out)[i + 1] == '\n')
                continue;
            if (c == '\n' && (i == 0 || (*r.out)[i - 1] != '\r'))
                ADD_FAILURE()
                    << R"(a newline reached the cooked terminal as it is, not as "\r\n": )"
                    << in_quotes(*r.out);
            lines += c;
        }
        r.out = lines;
    }
    for (const std::string &change : r.changed)
        ADD_FAILURE() << "heapint left this changed: " << change;
    if (r.unread) {
        EXPECT_EQ(in_quotes(*r.unread), in_quotes(kUnread)) << "standard input was read";
    }
    if (r.trace) {
        expect_writes_continue(r.trace->out);
        expect_writes_continue(r.trace->err);
    }
    return r;
}

void expect_success(const Result &r)
{
    EXPECT_EQ(r.ending, "exit 0");
    EXPECT_EQ(r.err.value_or("(not readable)"), "") << "standard error";
    // Fatal, since the next line dereferences r.out.
    ASSERT_TRUE(r.out.has_value());
    EXPECT_TRUE(is_output(*r.out)) << "standard output: " << in_quotes(*r.out);
}

namespace {

std::vector<std::string> quoted_writes(const std::vector<Write> &writes)
{
    std::vector<std::string> data;
    data.reserve(writes.size());
    for (const Write &w : writes)
        data.push_back(in_quotes(w.data));
    return data;
}

} // namespace

void expect_each_line_in_one_write(const Trace &t, const std::string &out)
{
    std::vector<std::string> lines;
    for (size_t from = 0; from < out.size();) {
        // The last piece may lack a newline: in "ab\ncd" the second search gives npos, min takes
        // 4, and end is 5. An empty out never enters the loop, so size() - 1 cannot wrap.
        const size_t end = std::min(out.find('\n', from), out.size() - 1) + 1;
        lines.push_back(in_quotes(out.substr(from, end - from)));
        from = end;
    }
    EXPECT_EQ(quoted_writes(t.out), lines)
        << "each line must leave in one write to standard output, and nothing else be written";
}

void expect_report_in_one_write(const Trace &t, const std::string &report)
{
    // No report means an empty list; a list holding a quoted "" would instead expect one write of
    // no bytes.
    EXPECT_EQ(quoted_writes(t.err), report.empty() ? std::vector<std::string>{}
                                                   : std::vector<std::string>{in_quotes(report)})
        << "the report must leave whole in one write, and not be retried, nor anything else be "
           "written to standard error";
}

void expect_output_ends_at_failed_write(const Trace &t, size_t failed)
{
    // Each line was handed over once, up to the one that failed, which was
    // neither retried nor followed.
    ASSERT_EQ(t.out.size(), failed)
        << "writes to standard output: " << testing::PrintToString(quoted_writes(t.out));
    // failed must be at least 1, or there is no first write to look at. The trace keeps the bytes
    // handed to a call even when it failed, so the failed line's text is checked too.
    EXPECT_TRUE(is_address_line(t.out[0].data)) << in_quotes(t.out[0].data);
    if (failed == 2) {
        EXPECT_EQ(t.out[1].data, kValueLine);
    }
    EXPECT_EQ(t.out.back().result.rfind("-1 ", 0), 0u)
        << "the last write gave " << t.out.back().result;
}

// gtest finds this overload by argument-dependent lookup and uses it to print a test's parameter.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name << ": " << c.how;
}

std::ostream &operator<<(std::ostream &os, const Outcome &o)
{
    return os << "expected " << o.ending << " and standard error " << in_quotes(o.err);
}

void PrintTo(const OutcomeCase &c, std::ostream *os)
{
    *os << c.name << ": " << c.how << "; " << c.expected;
}

Invocation at_terminals()
{
    // Each stream gets a pseudo-terminal of its own; standard output's becomes the controlling
    // one, as Streams::controlling() tries it first.
    return Invocation().stdin_from(In::Terminal).stdout_to(Out::Terminal).stderr_to(Err::Terminal);
}

// LD_PRELOAD splits at spaces, so the library goes by name and is found
// through LD_LIBRARY_PATH, which does not: the build may be in any folder.
std::vector<std::string> failmalloc(const std::string &denied)
{
    // The folder and the name join their prefixes as adjacent string literals, so both macros must
    // expand to literals.
    return {"LD_LIBRARY_PATH=" FAILMALLOC_DIR, "LD_PRELOAD=" FAILMALLOC_NAME,
            "FAILMALLOC=" + denied};
}

void skip_without(const Invocation &how)
{
    std::optional<std::string> why;
    if (uses_terminal(how))
        why = no_terminal();
    if (!why && how.trace && !have_strace)
        why = "strace was not found when the tests were configured (Debian package strace)";
    if (!why && how.limits_by_prlimit && !have_prlimit)
        why = "prlimit was not found when the tests were configured (Debian package util-linux)";
    if (why)
        GTEST_SKIP() << *why;
}
