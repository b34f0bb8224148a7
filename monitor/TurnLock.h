// TurnLock: a mutual-exclusion lock that hands the unit to its callers in
// the order they asked for it.
//
// std::mutex promises no order: a thread that has just released it may take
// it again before a waiter wakes, so a thread in a loop of readings can keep
// another's call waiting for many exchanges. Each caller here draws a
// ticket and waits until its number is served. The wait is on a condition
// variable, so waiters sleep; the release wakes them only when one waits.
// Meets Lockable (lock, try_lock, unlock) for std::unique_lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace opm {

class TurnLock {
public:
    TurnLock() = default;
    TurnLock(const TurnLock&) = delete;
    TurnLock& operator=(const TurnLock&) = delete;

    void lock()
    {
        std::unique_lock<std::mutex> hold(guard);
        const std::uint64_t ticket = nextTicket++;
        if (ticket == serving)
            return;
        ++waiting;
        turn.wait(hold, [&] { return serving == ticket; });
        --waiting;
    }

    bool try_lock()
    {
        const std::lock_guard<std::mutex> hold(guard);
        if (nextTicket != serving)
            return false;
        ++nextTicket;
        return true;
    }

    void unlock()
    {
        bool wake = false;
        {
            const std::lock_guard<std::mutex> hold(guard);
            ++serving;
            wake = waiting != 0;
        }
        if (wake)
            turn.notify_all();
    }

private:
    std::mutex guard;
    std::condition_variable turn;
    std::uint64_t nextTicket = 0;  // the next caller's number
    std::uint64_t serving = 0;     // the number that holds the lock
    int waiting = 0;
};

}  // namespace opm
