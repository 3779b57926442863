// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// strace's output read into calls and writes.

#include "common.h"

#include <sstream>
#include <string>

namespace harness {
namespace {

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

} // namespace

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

} // namespace harness
