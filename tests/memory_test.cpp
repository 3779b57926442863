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
// the test finds them rather than knowing them. Failing before main is what
// any program does under such a limit, and no promise of the manual page;
// the report, and the two lines where room is left, are heapint's.
struct ExhaustionCase {
    const char *name;
    Invocation how;            // malloc's tunables, standard output (a pipe or /dev/full), strace
    bool expect_out_of_memory; // some limit must give the report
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
// error each left in one write, and nothing else was written; a failed
// write of the first line was not retried.
void expect_whole_writes(const std::string &ending, const Result &r, const Trace &t)
{
    if (ending == "write error")
        expect_output_ends_at_failed_write(t, 1);
    else
        expect_each_line_in_one_write(t, ending == "two lines" ? *r.out : "");
    expect_report_in_one_write(t, r.err.value_or(""));
}

void PrintTo(const ExhaustionCase &c, std::ostream *os)
{
    *os << c.name << ": " << c.how
        << (c.expect_out_of_memory ? "; some limit must give the report" : "");
}

class Exhaustion : public TableTest<ExhaustionCase> {};

TEST_P(Exhaustion, EveryLimitEndsInAReportOrTheTwoLines)
{
    const ExhaustionCase &c = GetParam();
    // The runs are independent, so four go at a time: the traced sweeps are
    // the longest tests of the suite.
    std::vector<rlim_t> sweep;
    for (rlim_t kib = 64; kib <= 1024; kib += 4) // the kernel counts the limit in pages
        sweep.push_back(kib);
    std::vector<Result> runs(sweep.size());
    std::atomic<size_t> next{0};
    std::exception_ptr error;
    std::mutex error_lock;
    const auto worker = [&]() {
        for (size_t i = next++; i < sweep.size(); i = next++) {
            Invocation how = c.how;
            how.limit(RLIMIT_DATA, sweep[i] * 1024);
            try {
                runs[i] = run_checked(how);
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
        const Result &r = runs[i];
        const std::string ending = ending_under_limit(r, c.how.out);
        ASSERT_NE(ending, "") << "at " << kib << " KiB: " << r.ending
                              << "\nstandard output: " << shown(r.out)
                              << "\nstandard error: " << shown(r.err);
        ASSERT_FALSE(reached_main && ending == "before main")
            << "at " << kib << " KiB, below which a run had reached main: " << shown(r.err);
        reached_main = reached_main || ending != "before main";
        out_of_memory = out_of_memory || ending == "out of memory";
        normal = normal || ending == "two lines" || ending == "write error";
        if (r.trace && ending != "before main") {
            SCOPED_TRACE("at " + std::to_string(kib) + " KiB");
            expect_whole_writes(ending, r, *r.trace);
            if (HasFailure()) // the first limit that fails is enough
                return;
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

// Standard output a pipe or /dev/full, with malloc's settings, under strace
// or not; the soft limit is set below the hard one, on heapint alone where
// traced.
Invocation sweep(Out out, std::vector<std::string> malloc_settings, bool traced)
{
    Invocation how = Invocation().stdout_to(out).environment(std::move(malloc_settings));
    return traced ? how.through_prlimit().traced() : how;
}

const std::vector<std::string> kDefault = {};
const std::vector<std::string> kNoTopPad = {"MALLOC_TOP_PAD_=0"};
const std::vector<std::string> kAllMmap = {"MALLOC_MMAP_THRESHOLD_=0"};

INSTANTIATE_TEST_SUITE_P(
    RlimitData, Exhaustion,
    testing::Values(
        ExhaustionCase{"default_pipe", sweep(Out::Pipe, kDefault, false), true},
        ExhaustionCase{"default_full", sweep(Out::Full, kDefault, false), true},
        ExhaustionCase{"no_top_pad_pipe", sweep(Out::Pipe, kNoTopPad, false), false},
        ExhaustionCase{"no_top_pad_full", sweep(Out::Full, kNoTopPad, false), false},
        ExhaustionCase{"all_mmap_pipe", sweep(Out::Pipe, kAllMmap, false), false},
        ExhaustionCase{"all_mmap_full", sweep(Out::Full, kAllMmap, false), false},
        ExhaustionCase{"default_pipe_traced", sweep(Out::Pipe, kDefault, true), true},
        ExhaustionCase{"default_full_traced", sweep(Out::Full, kDefault, true), true},
        ExhaustionCase{"no_top_pad_pipe_traced", sweep(Out::Pipe, kNoTopPad, true), false},
        ExhaustionCase{"no_top_pad_full_traced", sweep(Out::Full, kNoTopPad, true), false},
        ExhaustionCase{"all_mmap_pipe_traced", sweep(Out::Pipe, kAllMmap, true), false},
        ExhaustionCase{"all_mmap_full_traced", sweep(Out::Full, kAllMmap, true), false}),
    case_name);

// The heap all but gone, from the shim: every request after the int's fails,
// or every request of 1 KiB or more. The output and the reports must not
// change, nor leave in more writes. The shim also tells the address that
// malloc returned for the int, which must be the one printed. That heapint
// needs no memory but the int's (an output buffer of its own, a report made
// in fixed buffers) is its code's, not the page's, and guarded here.
class Malloc : public TableTest<OutcomeCase> {};

TEST_P(Malloc, PrintsTheCellAndNeedsNoMoreMemory)
{
    const OutcomeCase &c = GetParam();
    const Result r = run_checked(c.how);
    EXPECT_EQ(r.ending, c.expected.ending);
    EXPECT_EQ(r.err, c.expected.err);
    const bool two_lines = c.expected.ending == "exit 0";
    if (two_lines) {
        ASSERT_TRUE(r.out.has_value());
        EXPECT_TRUE(is_output(*r.out)) << "standard output: " << *r.out;
    } else if (r.out) {
        EXPECT_EQ(*r.out, "");
    }
    // The address in the first line, printed or tried, is the one the single
    // request for 4 bytes was given.
    const std::string first = two_lines                          ? *r.out
                              : !r.trace || r.trace->out.empty() ? ""
                                                                 : r.trace->out[0].data;
    if (!first.empty()) {
        EXPECT_EQ(address_of(first) + '\n', r.fd3) << "printed: " << first;
    }
    if (r.trace) {
        const std::string ending = two_lines                        ? "two lines"
                                   : c.expected.err == kOutOfMemory ? "out of memory"
                                                                    : "write error";
        expect_whole_writes(ending, r, *r.trace);
    }
}

// The shim denies every request after the int's, every request of 1 KiB or
// more, or the int's own, and writes the int's address to descriptor 3.
Invocation denied(const std::string &which, Out out)
{
    std::vector<std::string> env = failmalloc(which);
    env.emplace_back("FAILMALLOC_REPORT_FD=3");
    return Invocation().environment(env).stdout_to(out).with_fd3();
}

INSTANTIATE_TEST_SUITE_P(
    Preload, Malloc,
    testing::Values(
        OutcomeCase{"after_int_pipe", denied("after-int", Out::Pipe), {"exit 0", ""}},
        OutcomeCase{"after_int_full", denied("after-int", Out::Full), {"exit 1", kFullError}},
        OutcomeCase{"after_int_closed", denied("after-int", Out::Closed), {"exit 1", kBadFdError}},
        OutcomeCase{"large_pipe", denied("large", Out::Pipe), {"exit 0", ""}},
        OutcomeCase{"large_full", denied("large", Out::Full), {"exit 1", kFullError}},
        OutcomeCase{"int_pipe_traced", denied("int", Out::Pipe).traced(), {"exit 1", kOutOfMemory}},
        OutcomeCase{
            "after_int_pipe_traced", denied("after-int", Out::Pipe).traced(), {"exit 0", ""}},
        OutcomeCase{"after_int_full_traced",
                    denied("after-int", Out::Full).traced(),
                    {"exit 1", kFullError}},
        OutcomeCase{"after_int_closed_traced",
                    denied("after-int", Out::Closed).traced(),
                    {"exit 1", kBadFdError}},
        OutcomeCase{"large_pipe_traced", denied("large", Out::Pipe).traced(), {"exit 0", ""}},
        OutcomeCase{
            "large_full_traced", denied("large", Out::Full).traced(), {"exit 1", kFullError}}),
    case_name);

} // namespace
