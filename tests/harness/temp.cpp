// SPDX-FileCopyrightText: 2026 The heapint authors
// SPDX-License-Identifier: MIT
//
// Temporary files and folders. A test process keeps them all in one folder
// of its own, which goes when the process ends, or is interrupted, or, where
// it was killed, at the next test process's start.

#include "common.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace harness {
namespace {

// $TMPDIR, or /tmp where that is unset or empty; absolute, since heapint
// runs in a folder of its own.
std::string temp_base()
{
    const char *dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0')
        return "/tmp";
    if (*dir == '/')
        return dir;
    char here[4096];
    if (getcwd(here, sizeof here) == nullptr)
        fail("getcwd");
    return std::string(here) + "/" + dir;
}

// Calls each with the name of each entry of the folder open at dir, but
// "." and "..". By system calls alone, as remove_tree below.
template <typename F> void for_each_entry(int dir, F each)
{
    alignas(dirent64) char buf[4096];
    ssize_t n;
    while ((n = getdents64(dir, buf, sizeof buf)) > 0)
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const dirent64 *>(buf + at);
            at += e->d_reclen;
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                each(e->d_name);
        }
}

// Removes name, in the folder open at parent: a file, or a folder with its
// files and its folders of files, its entry named last (if any) after the
// others. Tells whether it is gone. By system calls alone, so that a signal
// handler may call it too.
bool remove_tree(int parent, const char *name, const char *last = nullptr)
{
    const int dir = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return unlinkat(parent, name, 0) == 0 || errno == ENOENT;
    for_each_entry(dir, [dir, last](const char *entry) {
        if ((last != nullptr && std::strcmp(entry, last) == 0) || unlinkat(dir, entry, 0) == 0 ||
            errno != EISDIR)
            return;
        const int sub = openat(dir, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
            for_each_entry(sub, [sub](const char *file) { unlinkat(sub, file, 0); });
            close(sub);
        }
        unlinkat(dir, entry, AT_REMOVEDIR);
    });
    if (last != nullptr)
        unlinkat(dir, last, 0);
    close(dir);
    return unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// A test process keeps all of its temporary files in one folder,
// $TMPDIR/heapint-tests-XXXXXX, which holds a file "lock": the process
// holds a lock on it (flock) for as long as it lives, and writes its
// number there once it does. The folder goes when the process ends, also
// at SIGINT, SIGTERM or SIGHUP, its lock last. A process killed otherwise
// (as by ctest at a test's time limit, with SIGKILL) leaves it, and the
// next test process removes it: a folder of that name, this user's, whose
// lock is written and can be taken belongs to a run that has ended. Other
// files, and live runs' folders, are left alone.
constexpr const char kRunPrefix[] = "heapint-tests-";
char run_path[4096], run_ended[4096]; // for the signal handler
pid_t run_owner = -1;                 // and the process whose folder it is
std::atomic_flag run_ending = ATOMIC_FLAG_INIT;

extern "C" void remove_run_and_end(int sig)
{
    if (getpid() == run_owner) {
        // The first thread here removes the folder; any other waits for
        // the end, which the signal's default action brings.
        if (run_ending.test_and_set())
            for (;;)
                pause();
        // Moved aside first, so that the threads still running make
        // nothing more in it; a file that one was making as it moved is
        // found again.
        const char *gone = rename(run_path, run_ended) == 0 ? run_ended : run_path;
        for (int i = 0; i < 10 && !remove_tree(AT_FDCWD, gone, "lock"); ++i) {
        }
    }
    (void)signal(sig, SIG_DFL);
    (void)raise(sig); // blocked here, so it ends the process once this returns
}

// Removes the folders in base that ended runs of this user's left.
void remove_ended_runs(const std::string &base)
{
    DIR *dir = opendir(base.c_str());
    if (dir == nullptr)
        return;
    while (const dirent *e = readdir(dir)) {
        struct stat st {};
        if (std::strncmp(e->d_name, kRunPrefix, sizeof kRunPrefix - 1) != 0 ||
            fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        const Fd lock(openat(dirfd(dir), (std::string(e->d_name) + "/lock").c_str(),
                             O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        // An empty lock is one whose run is only starting.
        if (lock.get() >= 0 && flock(lock.get(), LOCK_EX | LOCK_NB) == 0 &&
            fstat(lock.get(), &st) == 0 && st.st_size > 0 && st.st_uid == geteuid())
            remove_tree(dirfd(dir), e->d_name, "lock");
    }
    closedir(dir);
}

struct RunDir {
    RunDir()
    {
        const std::string base = temp_base();
        remove_ended_runs(base);
        path = base + "/" + kRunPrefix + "XXXXXX";
        const std::string ended = path + "-ended";
        if (ended.size() >= sizeof run_ended || mkdtemp(path.data()) == nullptr)
            fail("mkdtemp " + path);
        lock = Fd(open((path + "/lock").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (lock.get() < 0 || flock(lock.get(), LOCK_EX) < 0)
            fail("lock " + path);
        const std::string number = std::to_string(getpid()) + "\n";
        if (write(lock.get(), number.data(), number.size()) != static_cast<ssize_t>(number.size()))
            fail("write " + path + "/lock");
        path.copy(run_path, path.size());
        (path + "-ended").copy(run_ended, ended.size());
        run_owner = getpid();
        struct sigaction ends {};
        ends.sa_handler = remove_run_and_end;
        sigfillset(&ends.sa_mask);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction was {};
            if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_DFL) // not if ignored
                sigaction(sig, &ends, nullptr);
        }
    }
    RunDir(const RunDir &) = delete;
    RunDir &operator=(const RunDir &) = delete;
    ~RunDir()
    {
        if (getpid() == run_owner)
            remove_tree(AT_FDCWD, path.c_str(), "lock");
    }
    std::string path;
    Fd lock;
};

// This process's folder for its temporary files, made at the first call.
const std::string &temp_dir()
{
    static const RunDir run;
    return run.path;
}

} // namespace

TempFile::TempFile(const char *what) : path(temp_dir() + "/" + what + "-XXXXXX")
{
    fd = Fd(mkostemp(path.data(), O_CLOEXEC));
    if (fd.get() < 0)
        fail("mkostemp " + path);
}

TempFile::~TempFile()
{
    unlink(path.c_str());
}

TempDir::TempDir(const char *what) : path(temp_dir() + "/" + what + "-XXXXXX")
{
    if (mkdtemp(path.data()) == nullptr)
        fail("mkdtemp " + path);
}

TempDir::~TempDir()
{
    remove_tree(AT_FDCWD, path.c_str());
}

std::vector<std::string> TempDir::entries() const
{
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        fail("opendir " + path);
    while (const dirent *e = readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(dir);
    return names;
}

Fd temp_file()
{
    TempFile file("test");
    return std::move(file.fd);
}

} // namespace harness
