// TurnLock: a mutual-exclusion lock that hands the unit to its callers in
// the order they asked for it.
//
// std::mutex promises no order: a thread that has just released it may take
// it again before a waiter wakes, so a thread in a loop of readings can keep
// another's call waiting for many exchanges. Each caller here draws a
// ticket and waits until its number is served.
//
// The way through without a waiter is one atomic increment to take the lock
// and one to release it, as cheap as an uncontended mutex. A caller that
// must wait sleeps on a condition variable. The release wakes the sleepers
// only when one waits: the waiter counts itself before it looks at the
// number served, the releaser counts the number up before it looks at the
// waiters (both sequentially consistent), so either the waiter sees its
// number come up or the releaser sees the waiter; and the releaser takes
// the sleepers' mutex before it wakes them, so the wake cannot fall between
// a waiter's look and its sleep. Meets Lockable (lock, try_lock, unlock)
// for std::unique_lock.
#pragma once

#include <atomic>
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
        const std::uint64_t ticket = nextTicket.fetch_add(1);
        if (serving.load() == ticket)
            return;
        std::unique_lock<std::mutex> hold(sleepers);
        waiting.fetch_add(1);
        turn.wait(hold, [&] { return serving.load() == ticket; });
        waiting.fetch_sub(1);
    }

    bool try_lock()
    {
        std::uint64_t ticket = serving.load();
        return nextTicket.compare_exchange_strong(ticket, ticket + 1);
    }

    void unlock()
    {
        serving.fetch_add(1);
        if (waiting.load() == 0)
            return;
        { const std::lock_guard<std::mutex> hold(sleepers); }
        turn.notify_all();
    }

    // How many callers hold the lock or wait for it.
    std::uint64_t queued() const { return nextTicket.load() - serving.load(); }

private:
    std::atomic<std::uint64_t> nextTicket{0};  // the next caller's number
    std::atomic<std::uint64_t> serving{0};     // the number that holds the lock
    std::atomic<int> waiting{0};               // callers asleep or going to sleep
    std::mutex sleepers;
    std::condition_variable turn;
};

}  // namespace opm
