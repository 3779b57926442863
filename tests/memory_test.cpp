// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// heapint with memory denied: under real data limits, and with the heap all
// but gone from a preloaded shim.

#include "checks.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <exception>
#include <iostream>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// Genuine exhaustion: the real binary, nothing preloaded, under each RLIMIT_DATA
// of a sweep. The lowest limits fail before main, in the kernel's execve, the
// dynamic loader or the C library; above them, limits where the int cannot be
// had come in bands between limits with room for a normal run. Where the bands
// lie depends on the binary's layout, the C library and malloc's settings, so
// the test finds them rather than knowing them.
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
    // Before main: the loader or the C library reports with status 127, or
    // the process dies by SIGSEGV without a word, killed by the kernel when
    // it cannot finish the execve, or by a fault in the loader.
    // Standard error is a file, always read back; standard output is read
    // where it is a pipe.
    const std::string err = r.err.value_or("(not readable)");
    const bool printed_nothing = !r.out || r.out->empty();
    if ((r.ending == "exit 127" && printed_nothing && !err.empty() &&
         err.rfind("heapint:", 0) != 0) ||
        (r.ending == "killed by SIGSEGV" && printed_nothing && err.empty()))
        return "before main";
    if (r.ending == "exit 1" && printed_nothing && err == kOutOfMemory)
        return "out of memory";
    if (out == Out::Pipe && r.ending == "exit 0" && err.empty() && is_output(*r.out))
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
        lines = {r.out->substr(0, r.out->find('\n') + 1), r.out->substr(r.out->find('\n') + 1)};
    std::vector<std::string> out;
    for (const Write &w : t.out)
        out.push_back(w.data);
    if (ending == "write error") {
        ASSERT_EQ(out.size(), 1u);
        ASSERT_TRUE(is_address_line(out[0])) << out[0];
    } else {
        ASSERT_EQ(out, lines);
    }
    std::vector<std::string> err;
    for (const Write &w : t.err)
        err.push_back(w.data);
    const std::string report = r.err.value_or("");
    ASSERT_EQ(err, report.empty() ? std::vector<std::string>{} : std::vector<std::string>{report});
}

void PrintTo(const ExhaustionCase &c, std::ostream *os)
{
    *os << c.name << ": stdout " << c.out;
    for (const std::string &e : c.env)
        *os << ", " << e;
    *os << (c.traced ? ", under strace" : "")
        << (c.expect_out_of_memory ? "; some limit must give the report" : "");
}

class Exhaustion : public testing::TestWithParam<ExhaustionCase> {};

TEST_P(Exhaustion, EveryLimitEndsInAReportOrTheTwoLines)
{
    const ExhaustionCase &c = GetParam();
    if (c.traced && !have_strace)
        GTEST_SKIP() << kNoStrace;
    if (c.traced && std::string(PRLIMIT_PATH).empty())
        GTEST_SKIP() << kNoPrlimit;
    // The runs are independent, so four go at a time: the traced sweeps are
    // the longest tests of the suite.
    std::vector<rlim_t> sweep;
    for (rlim_t kib = 64; kib <= 1024; kib += 4) // the kernel counts the limit in pages
        sweep.push_back(kib);
    std::vector<std::pair<Result, Trace>> runs(sweep.size());
    std::atomic<size_t> next{0};
    std::exception_ptr error;
    std::mutex error_lock;
    const auto worker = [&]() {
        for (size_t i = next++; i < sweep.size(); i = next++) {
            Invocation how;
            how.out = c.out;
            how.env = c.env;
            const rlim_t limit = sweep[i] * 1024;
            try {
                if (c.traced) {
                    how.wrapper = {PRLIMIT_PATH, "--data=" + std::to_string(limit), "--"};
                    runs[i] = traced(how);
                } else {
                    how.data_limit = limit;
                    runs[i].first = run(how);
                }
            } catch (...) {
                const std::lock_guard<std::mutex> hold(error_lock);
                error = std::current_exception();
            }
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(4);
    for (int i = 0; i < 4; ++i)
        workers.emplace_back(worker);
    for (std::thread &w : workers)
        w.join();
    if (error)
        std::rethrow_exception(error);

    std::string bands; // where each run of equal endings begins
    std::string last;
    bool reached_main = false;
    bool out_of_memory = false;
    bool normal = false;
    for (size_t i = 0; i < sweep.size(); ++i) {
        const rlim_t kib = sweep[i];
        const auto &[r, t] = runs[i];
        const std::string ending = ending_under_limit(r, c.out);
        ASSERT_NE(ending, "") << "at " << kib << " KiB: " << r.ending
                              << "\nstandard output: " << shown(r.out)
                              << "\nstandard error: " << shown(r.err);
        ASSERT_FALSE(reached_main && ending == "before main")
            << "at " << kib << " KiB, below which a run had reached main: " << shown(r.err);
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

// The heap all but gone, from the shim: every request after the int's fails,
// or every request of 1 KiB or more. The output and the reports must not
// change, nor leave in more writes. The shim also tells the address that
// malloc returned for the int, which must be the one printed.
struct MallocCase {
    const char *name;
    const char *denied; // FAILMALLOC
    Out out;
    bool traced;
    std::string ending;
    std::string err;
};

void PrintTo(const MallocCase &c, std::ostream *os)
{
    *os << c.name << ": FAILMALLOC=" << c.denied << ", stdout " << c.out
        << (c.traced ? ", under strace" : "") << "; expected " << c.ending << " and standard error "
        << quoted(c.err);
}

class Malloc : public testing::TestWithParam<MallocCase> {};

TEST_P(Malloc, PrintsTheCellAndNeedsNoMoreMemory)
{
    const MallocCase &c = GetParam();
    if (c.traced && !have_strace)
        GTEST_SKIP() << kNoStrace;
    Invocation how;
    how.out = c.out;
    how.env = failmalloc(c.denied);
    how.env.emplace_back("FAILMALLOC_REPORT_FD=3");
    how.fd3 = true;
    Result r;
    Trace t;
    if (c.traced)
        std::tie(r, t) = traced(how);
    else
        r = run(how);
    EXPECT_EQ(r.ending, c.ending);
    EXPECT_EQ(r.err, c.err);
    const bool two_lines = c.ending == "exit 0";
    if (two_lines) {
        ASSERT_TRUE(r.out.has_value());
        EXPECT_TRUE(is_output(*r.out)) << "standard output: " << *r.out;
    } else if (r.out) {
        EXPECT_EQ(*r.out, "");
    }
    // The address in the first line, printed or tried, is the one the single
    // request for 4 bytes was given.
    const std::string first = two_lines ? *r.out : t.out.empty() ? "" : t.out[0].data;
    if (!first.empty()) {
        EXPECT_EQ(address_of(first) + '\n', r.fd3) << "printed: " << first;
    }
    if (c.traced) {
        const std::string ending = two_lines               ? "two lines"
                                   : c.err == kOutOfMemory ? "out of memory"
                                                           : "write error";
        expect_whole_writes(ending, r, t);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Preload, Malloc, testing::Values(
    //         name                      denied       stdout       traced  ending    standard error
    MallocCase{"after_int_pipe",         "after-int", Out::Pipe,   false,  "exit 0", ""},
    MallocCase{"after_int_full",         "after-int", Out::Full,   false,  "exit 1", kFullError},
    MallocCase{"after_int_closed",       "after-int", Out::Closed, false,  "exit 1", kBadFdError},
    MallocCase{"large_pipe",             "large",     Out::Pipe,   false,  "exit 0", ""},
    MallocCase{"large_full",             "large",     Out::Full,   false,  "exit 1", kFullError},
    MallocCase{"int_pipe_traced",        "int",       Out::Pipe,   true,   "exit 1", kOutOfMemory},
    MallocCase{"after_int_pipe_traced",  "after-int", Out::Pipe,   true,   "exit 0", ""},
    MallocCase{"after_int_full_traced",  "after-int", Out::Full,   true,   "exit 1", kFullError},
    MallocCase{"after_int_closed_traced","after-int", Out::Closed, true,   "exit 1", kBadFdError},
    MallocCase{"large_pipe_traced",      "large",     Out::Pipe,   true,   "exit 0", ""},
    MallocCase{"large_full_traced",      "large",     Out::Full,   true,   "exit 1", kFullError}),
    case_name);
// clang-format on

} // namespace
