// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// The processes of a run: a session's leader, where there is a terminal the
// leader of heapint's group, and heapint, started as posix_spawn starts a
// child (the header says how), and killed and reaped however the run ends.

#include "common.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

namespace harness {
namespace {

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
    if (plan.how.orphaned) {
        spawned.group = 0; // heapint makes a group of its own
    } else if (plan.ctty >= 0) {
        spawned.group = spawn(group_leader, spawned.child_stack, 0, spawned);
        if (spawned.group < 0 || spawned.error != 0 ||
            (!plan.how.background && tcsetpgrp(plan.ctty, spawned.group) < 0)) {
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
    if (plan.how.orphaned)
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

void reap(pid_t pid)
{
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

Reaper::~Reaper()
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

} // namespace harness
