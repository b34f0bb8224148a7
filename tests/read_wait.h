// Whether a thread of this process waits inside a read of the link, for
// tests that act on the line while the host is in the middle of a read (a
// hang-up, a signal): they wait for that state instead of sleeping for a
// guess of when it comes.
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace opm_test {

// The calling thread's id, for another thread to watch.
inline pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether thread `tid` is blocked in epoll, where every wait of the link's
// event loop sleeps. /proc/self/task/TID/syscall starts with the number of
// the system call a blocked thread is in ("running" while it runs).
inline bool inReadWait(pid_t tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(file >> number))
        return false;
    return number == SYS_epoll_pwait
#ifdef SYS_epoll_wait
           || number == SYS_epoll_wait
#endif
#ifdef SYS_epoll_pwait2
           || number == SYS_epoll_pwait2
#endif
        ;
}

// Waits until thread `tid` blocks in the wait of a read; false when
// `timeout` passes first.
inline bool waitInReadWait(pid_t tid, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!inReadWait(tid)) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace opm_test
