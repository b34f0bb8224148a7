// The life of one unit in a long run: open, identify, read on a schedule,
// ride out a lost port. The policy is told in include/opm/UnitSupervisor.h;
// this file is its only implementation, and every program that reads units
// for long goes through it (the tools in C++, the Python package and other
// callers through the C face in flat/SupervisorApi.cpp).
//
// A unit's run is a series of steps (Impl::step): each does what is due
// (the first open, a tick, the end of an attempt) and gives the time it
// waits for. The waits are kept apart from the policy: between its
// readings a unit waits in the pool of the process (Pool below), whose few
// workers run each step that comes due, its exchanges synchronous on the
// worker's thread; a unit read back to back (interval 0) never waits and
// runs on a thread of its own. A stop or the end of an attempt wakes the
// unit at once. During an exchange no lock is held, so state() never waits
// for the unit. While the unit is away, each attempt to open it runs on a
// short-lived thread of its own (an attempt may spend several exchanges'
// limits on a port that opens with a silent unit behind it), so that the
// unit's steps give the absent row of every tick on time; only the unit's
// steps call the sink, one at a time. Every step of an attempt looks at the
// stop before it talks to the unit, so a stop is over within one exchange.
//
// What a record says is decided from the call status, the failure kind and
// what a reading is (powerReading()), never from a value or a text.
#include <opm/UnitSupervisor.h>

#include "commands/PowerReading.h"
#include "commands/QueryAhead.h"
#include "link/PortName.h"
#include "monitor/MonitorContext.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace opm {

namespace {

using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

// Attempts to open a port that is away, and absent records at interval 0.
constexpr auto kRetryEvery = std::chrono::seconds(1);
// How old the mode (and, with readSettings, wavelength and battery) may be.
constexpr auto kSettingsEvery = std::chrono::seconds(1);

bool lastCallFailed() { return PowerMonitor::callStatus() == CallStatus::failed; }

std::string copyText(const char* text) { return text ? std::string(text) : std::string(); }

std::string orNone(const std::string& text) { return text.empty() ? "none" : text; }

std::string modeWords(bool known, bool relative)
{
    return std::string(known ? (relative ? "rel" : "abs") : "unknown") + " (readings in " + (relative ? "dB" : "dBm") +
           ")";
}

// What went wrong, as a record carries it.
struct Failure {
    Failure() = default;
    Failure(FailureKind kind, std::string message, bool anotherUnit = false, std::string serialRead = {})
        : kind(kind), message(std::move(message)), anotherUnit(anotherUnit), serialRead(std::move(serialRead))
    {
    }

    FailureKind kind = FailureKind::other;
    std::string message;     // the cause alone
    bool anotherUnit = false;  // expectSerial: the unit named `serialRead`
    std::string serialRead;
    bool stopped = false;      // a stop came in the middle: no record

    // The same failure again, by its codes: a repeat is no record of its own.
    bool sameAs(const Failure& other) const
    {
        return kind == other.kind && anotherUnit == other.anotherUnit && serialRead == other.serialRead;
    }
};

// A unit opened and identified, ready to be read.
struct Opened {
    std::optional<PowerMonitor> monitor;
    std::string model, serial, revision;
    bool relative = false, modeKnown = false;
    double floorDbm = kNoReading;
    Steady::time_point modeAt{}, settingsAt{};
    std::optional<int> wavelengthNm, battery;
    bool settingsRead = false;
};

// The failure of the calling thread's last call on `monitor`: its kind and
// its cause, without the time stamp of the last-error text.
Failure failureOf(PowerMonitor& monitor)
{
    // The kind first: the text is read from the context, which sets no status.
    const FailureKind kind = PowerMonitor::failureKind();
    const MonitorContext* context = ContextAccess::of(monitor);
    return Failure{kind == FailureKind::none ? FailureKind::other : kind,
                   context ? context->lastCauseText() : std::string()};
}

Failure stoppedFailure()
{
    Failure failure;
    failure.stopped = true;
    return failure;
}

// What the pool below knows of a unit: its step, its end, and where it
// waits (under the pool's lock).
struct PoolEntry {
    virtual ~PoolEntry() = default;
    // The unit's work up to its next wait: the time it waits for, or nothing
    // when its run is over.
    virtual std::optional<Steady::time_point> safeStep() = 0;
    // The end of the run; the entry is not touched after it.
    virtual void finish() = 0;
    // While it is due and no step of it runs: the first query of its step,
    // when the step is sure to begin with it, goes out now (its reply is on
    // the way while the worker reads the replies before it).
    virtual void sendAhead() noexcept {}

    static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
    Steady::duration late{};        // how long it may wait for a worker
    Steady::time_point dueAt{};     // while it waits: when it is due
    std::size_t slot = kNoSlot;     // its place among those waiting, if it waits
    bool running = false;           // a worker runs its step
    bool poked = false;             // woken while the step ran
};

// The waits between the steps of every pooled unit of the process. A unit
// waits in one heap by the time it is due; a few workers take each unit
// that is due and run its step (its exchanges, synchronous, on the
// worker's thread), then put it back by the time it gives. A unit is on
// one worker at a time, so its sink is called one record at a time, and no
// lock of the pool is held during a step. A step that waits on a slow or
// silent unit holds only its worker: when a unit has been due for longer
// than its allowance (a quarter of its interval, at most kLate) and no
// worker is free, a watcher starts another worker, and one more each kLate
// while that lasts, so a unit waits for no other's exchange beyond that.
// Workers idle for long end, down to kKeepWorkers. When the last unit has
// left, the join() that sees it ends every thread of the pool before it
// returns (release()): once every supervisor is joined, no thread of the
// library runs, so a host may unload it (LabVIEW unloads a DLL when its
// last VI closes). The next unit starts the pool again.
// A worker of the pool, and the units it has taken to run next (under
// the pool's lock).
struct Worker {
    std::thread thread;
    // The units taken together (the first runs at once), and those of them
    // not yet run: batch[next] on. Room for kAhead from the start, so that
    // taking units never allocates.
    std::vector<PoolEntry*> taken, batch;
    std::size_t next = 0;
    bool batchEmpty() const { return next >= batch.size(); }
    PoolEntry* batchFront() const { return batch[next]; }
    void clearBatch()
    {
        batch.clear();
        next = 0;
    }
};

class Pool {
public:
    static Pool& instance()
    {
        static const bool watched = watchForks();
        (void)watched;
        Pool* pool = current().load(std::memory_order_acquire);
        if (!pool) {
            // Never destroyed: workers may still wait on it when the program
            // ends.
            Pool* fresh = new Pool;
            if (current().compare_exchange_strong(pool, fresh, std::memory_order_acq_rel))
                pool = fresh;
            else
                delete fresh;  // another thread's came first
        }
        return *pool;
    }

    void add(PoolEntry* unit)
    {
        std::unique_lock<std::mutex> hold(lock);
        closed.wait(hold, [this] { return !closing; });
        if (!watcher.joinable())
            watcher = std::thread([this] { watch(); });
        ++units;
        queue(unit, Steady::now());
        unlockAndNotify(hold);
    }

    // After a unit's run is over: when no unit is left, every thread of the
    // pool ends before this returns. Safe to call more than once.
    void release()
    {
        std::unique_lock<std::mutex> hold(lock);
        closed.wait(hold, [this] { return !closing; });
        if (units > 0 || (threads.empty() && reaped.empty() && !watcher.joinable()))
            return;
        closing = true;
        std::list<Worker> ending;
        ending.splice(ending.end(), threads);
        ending.splice(ending.end(), reaped);
        std::thread watching = std::move(watcher);
        hold.unlock();
        work.notify_all();
        lead.notify_all();
        late.notify_all();
        // A sink that joins its own run would wait here for itself.
        const std::thread::id self = std::this_thread::get_id();
        for (Worker& worker : ending)
            worker.thread.get_id() == self ? worker.thread.detach() : worker.thread.join();
        if (watching.joinable())
            watching.get_id() == self ? watching.detach() : watching.join();
        hold.lock();
        workers = idle = resting = retiring = 0;
        leaderWaits = false;
        wantWork = wantLead = wantLate = wantAll = false;
        closing = false;
        hold.unlock();
        closed.notify_all();
    }

    // A stop, or the end of an attempt: the unit's step runs now.
    void poke(PoolEntry* unit)
    {
        std::unique_lock<std::mutex> hold(lock);
        if (unit->running) {
            unit->poked = true;
        } else if (unit->slot != kNoSlot) {
            unit->dueAt = Steady::now();
            up(unit->slot);
            if (unit->slot == 0)
                earliestChanged();
        }
        unlockAndNotify(hold);
    }

    // The longest a unit waits for a worker while none is free.
    static constexpr auto kLate = std::chrono::milliseconds(20);

private:
    static std::atomic<Pool*>& current()
    {
        static std::atomic<Pool*> pool{nullptr};
        return pool;
    }

    // A child of fork() has none of the workers: its supervisors get a new
    // pool (the old one is left as it stands).
    static bool watchForks()
    {
#ifndef _WIN32
        ::pthread_atfork(nullptr, nullptr, [] { current().store(nullptr); });
#endif
        return true;
    }

    static constexpr auto kIdleEnd = std::chrono::seconds(30);
    static constexpr std::size_t kKeepWorkers = 2;
    static constexpr std::size_t kNoSlot = PoolEntry::kNoSlot;

    // The units waiting, a binary heap by the time each is due (each knows
    // its slot, so that a poke moves it up in place): no allocation per
    // step once the vector has grown. With `lock` held, all of it.
    bool before(std::size_t a, std::size_t b) const { return heap[a]->dueAt < heap[b]->dueAt; }
    void place(std::size_t i, PoolEntry* unit)
    {
        heap[i] = unit;
        unit->slot = i;
    }
    void up(std::size_t i)
    {
        PoolEntry* unit = heap[i];
        while (i > 0) {
            const std::size_t parent = (i - 1) / 2;
            if (!(unit->dueAt < heap[parent]->dueAt))
                break;
            place(i, heap[parent]);
            i = parent;
        }
        place(i, unit);
    }
    void down(std::size_t i)
    {
        PoolEntry* unit = heap[i];
        const std::size_t n = heap.size();
        for (;;) {
            std::size_t child = 2 * i + 1;
            if (child >= n)
                break;
            if (child + 1 < n && before(child + 1, child))
                ++child;
            if (!(heap[child]->dueAt < unit->dueAt))
                break;
            place(i, heap[child]);
            i = child;
        }
        place(i, unit);
    }
    PoolEntry* takeFirst()
    {
        PoolEntry* first = heap.front();
        first->slot = kNoSlot;
        PoolEntry* last = heap.back();
        heap.pop_back();
        if (!heap.empty()) {
            place(0, last);
            down(0);
        }
        return first;
    }

    void queue(PoolEntry* unit, Steady::time_point at)
    {
        unit->dueAt = at;
        heap.push_back(unit);
        unit->slot = heap.size() - 1;
        up(unit->slot);
        if (idle == 0 && workers < kKeepWorkers)
            startWorker();
        if (unit->slot == 0)
            earliestChanged();
    }

    // One free worker, the leader, waits for the earliest unit, and so does
    // the watcher while no worker is free: they are told when it changes.
    // The other free workers rest until they are needed (a burst, or the
    // lead to take over), so a pool grown large wakes no more threads at a
    // tick than a small one. The one woken is told after the lock is let
    // go, so that it does not meet it held.
    void earliestChanged()
    {
        if (leaderWaits)
            wantLead = true;
        else
            wantWork = true;
        if (idle == 0)
            wantLate = true;
    }
    void unlockAndNotify(std::unique_lock<std::mutex>& hold)
    {
        // A free worker wanted: one that rests, or else the leader.
        const bool toWork = wantWork && resting > 0;
        const bool toLead = wantLead || (wantWork && resting == 0 && leaderWaits);
        const bool toLate = wantLate, toAll = wantAll;
        wantWork = wantLead = wantLate = wantAll = false;
        hold.unlock();
        if (toAll)
            work.notify_all();
        else if (toWork)
            work.notify_one();
        if (toLead)
            lead.notify_one();
        if (toLate)
            late.notify_one();
    }

    // Free workers the pool has had all along for kIdleEnd are more than it
    // needs: that many end (down to kKeepWorkers), one each time a resting
    // worker looks.
    void countFree()
    {
        fewestFree = std::min(fewestFree, idle);
    }
    void reviewFree(Steady::time_point now)
    {
        if (now - reviewedAt < kIdleEnd)
            return;
        const std::size_t spare = workers > kKeepWorkers ? workers - kKeepWorkers : 0;
        retiring = std::min(fewestFree, spare);
        if (retiring > 0)
            wantAll = true;
        reviewedAt = now;
        fewestFree = idle;
    }

    // The new worker counts as free from here, so the watcher starts no
    // second one for the same unit.
    void startWorker()
    {
        lastStart = Steady::now();
        // Workers that ended when idle need the lock no more.
        for (Worker& worker : reaped)
            worker.thread.join();
        reaped.clear();
        std::list<Worker> fresh;
        try {
            fresh.emplace_back();
            fresh.back().taken.reserve(kAhead);
            fresh.back().batch.reserve(kAhead);
        } catch (...) {
            return;  // none to be had now: the watcher tries again
        }
        threads.splice(threads.end(), fresh);
        const std::list<Worker>::iterator mine = std::prev(threads.end());
        try {
            // It runs once the lock is let go, its entry filled in by then.
            mine->thread = std::thread([this, mine] { serve(mine); });
        } catch (...) {
            threads.erase(mine);
            return;
        }
        ++workers;
        ++idle;
    }

    // A worker takes the units due together, up to kAhead of them: their
    // power queries go out ahead, and it runs their steps one after the
    // other, each mostly finding its reply come. Those not yet run wait in
    // its batch, where the watcher hands them back to the heap once the
    // next of them has waited past its allowance (a unit before it was slow
    // or silent).
    static constexpr std::size_t kAhead = 32;

    void serve(std::list<Worker>::iterator mine)
    {
        std::vector<PoolEntry*>& taken = mine->taken;
        std::unique_lock<std::mutex> hold(lock);
        bool led = false;  // woke as the leader
        for (;;) {
            if (closing)
                return;  // release() joins it
            const Steady::time_point now = Steady::now();
            reviewFree(now);
            if (!heap.empty() && heap.front()->dueAt <= now) {
                taken.clear();
                while (taken.size() < kAhead && !heap.empty() && heap.front()->dueAt <= now) {
                    PoolEntry* unit = takeFirst();
                    unit->running = true;
                    unit->poked = false;
                    taken.push_back(unit);
                }
                --idle;
                countFree();
                if (idle == 0) {
                    // Another unit waits and no worker is free: the watcher
                    // times it.
                    if (!heap.empty())
                        wantLate = true;
                } else if (!heap.empty() && (led || heap.front()->dueAt <= now)) {
                    // Another free worker takes the next, or the lead.
                    wantWork = true;
                }
                led = false;
                unlockAndNotify(hold);
                for (PoolEntry* unit : taken)
                    unit->sendAhead();
                hold.lock();
                PoolEntry* unit = taken.front();
                if (taken.size() > 1) {
                    mine->batch.assign(taken.begin() + 1, taken.end());
                    mine->next = 0;
                    const Steady::time_point lateAt = mine->batchFront()->dueAt + mine->batchFront()->late;
                    if (lateAt < watcherUntil)
                        wantLate = true;  // the watcher times the batch too
                }
                for (;;) {
                    unlockAndNotify(hold);
                    const std::optional<Steady::time_point> next = unit->safeStep();
                    if (!next) {
                        // Counted out first: the join() that finish() lets go
                        // may find the pool empty and end its threads.
                        hold.lock();
                        --units;
                        hold.unlock();
                        unit->finish();  // the unit is not touched after this
                    }
                    hold.lock();
                    if (next) {
                        unit->running = false;
                        queue(unit, unit->poked ? Steady::now() : *next);
                    }
                    if (mine->batchEmpty()) {
                        mine->clearBatch();
                        break;
                    }
                    unit = mine->batchFront();
                    ++mine->next;
                }
                ++idle;
                continue;
            }
            led = false;
            if (retiring > 0 && workers > kKeepWorkers) {
                --retiring;
                --workers;
                --idle;
                countFree();
                reaped.splice(reaped.end(), threads, mine);  // joined by the next to start, or release()
                if (!leaderWaits)
                    wantWork = true;  // a resting one takes the lead
                unlockAndNotify(hold);
                return;
            }
            if (wantWork || wantLead || wantLate || wantAll) {
                unlockAndNotify(hold);
                hold.lock();
                continue;
            }
            if (!leaderWaits) {
                // The lead: woken when the earliest unit is due or changes,
                // and at the next review of the free workers.
                Steady::time_point until = reviewedAt + kIdleEnd;
                if (!heap.empty())
                    until = std::min(until, heap.front()->dueAt);
                leaderWaits = true;
                lead.wait_until(hold, until);
                leaderWaits = false;
                led = true;
            } else {
                ++resting;
                work.wait(hold);
                --resting;
            }
        }
    }

    // Hands the batches whose next unit has waited past its allowance back
    // to the heap; the earliest time another one will have.
    Steady::time_point freeLateBatches(Steady::time_point now)
    {
        Steady::time_point earliest = Steady::time_point::max();
        for (Worker& worker : threads) {
            if (worker.batchEmpty())
                continue;
            const Steady::time_point lateAt = worker.batchFront()->dueAt + worker.batchFront()->late;
            if (now < lateAt) {
                earliest = std::min(earliest, lateAt);
                continue;
            }
            for (std::size_t i = worker.next; i < worker.batch.size(); ++i) {
                PoolEntry* unit = worker.batch[i];
                unit->running = false;
                queue(unit, unit->poked ? now : unit->dueAt);
            }
            worker.clearBatch();
        }
        return earliest;
    }

    void watch()
    {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            if (closing)
                return;  // release() joins it
            const Steady::time_point now = Steady::now();
            Steady::time_point until = freeLateBatches(now);
            if (wantWork || wantLead || wantAll) {
                // Units handed back: a free worker, or the leader, takes them.
                unlockAndNotify(hold);
                hold.lock();
                continue;
            }
            if (idle == 0 && !heap.empty()) {
                // One more worker in each kLate at most: a tick's burst is
                // spread over the workers there are, not met with a thread
                // per unit.
                const Steady::time_point when =
                    std::max(heap.front()->dueAt + heap.front()->late, lastStart + kLate);
                if (now >= when) {
                    startWorker();
                    wantWork = true;
                    unlockAndNotify(hold);
                    hold.lock();
                    continue;
                }
                until = std::min(until, when);
            }
            watcherUntil = until;
            wantLate = false;
            if (until == Steady::time_point::max())
                late.wait(hold);
            else
                late.wait_until(hold, until);
            watcherUntil = Steady::time_point::min();  // awake: it looks at every batch before it waits again
        }
    }

    std::mutex lock;
    std::condition_variable work, lead, late, closed;
    std::vector<PoolEntry*> heap;
    std::size_t units = 0;  // added and not yet finished
    std::size_t workers = 0, idle = 0;
    std::list<Worker> threads;  // the workers
    std::list<Worker> reaped;   // workers that ended when idle, to be joined
    Steady::time_point watcherUntil = Steady::time_point::min();  // when the waiting watcher wakes (max: when told)
    bool closing = false;            // release() ends the threads
    bool wantWork = false, wantLead = false, wantLate = false, wantAll = false;  // to be told when the lock goes
    bool leaderWaits = false;   // a free worker waits for the earliest unit
    std::size_t resting = 0;    // free workers waiting until they are needed
    std::size_t fewestFree = 0; // the fewest free workers since the last review
    std::size_t retiring = 0;   // free workers to end, found spare at the last review
    Steady::time_point reviewedAt = Steady::now();
    Steady::time_point lastStart{};
    std::thread watcher;
};

}  // namespace

struct UnitSupervisor::Impl : PoolEntry {
    Impl(const std::string& port, const SupervisorOptions& options, Sink sink)
        : port(port), options(options), sink(std::move(sink))
    {
        if (this->options.average < 1)
            this->options.average = 1;
    }

    const std::string port;
    SupervisorOptions options;
    const Sink sink;

    mutable std::mutex mutex;  // guards `stopping`, `state` and the attempt's result
    std::condition_variable wake;
    bool stopping = false;
    std::atomic<bool> stopFlag{false};  // the same, read between the exchanges of an attempt
    UnitState state;
    std::thread thread;

    // An attempt to open a port that is away, on its own thread.
    std::thread attemptThread;
    bool attemptRunning = false;
    std::optional<Opened> attemptOpened;
    std::optional<Failure> attemptFailure;
    bool attemptDone = false;

    // The unit thread's own.
    Opened unit;  // unit.monitor empty while away
    bool everConnected = false;
    bool away = false;
    Steady::time_point lostAt{}, nextAttempt{};
    int attempts = 0;
    std::optional<Failure> reportedAway;  // the failure of the gap already told as a record
    Failure lastAway;                    // why the port is away: the latest attempt's kind and cause
    long long lastMillis = -1;

    bool stopRequested() const { return stopFlag.load(std::memory_order_relaxed); }

    // False when a stop came first.
    bool sleepUntil(Steady::time_point until)
    {
        std::unique_lock<std::mutex> hold(mutex);
        wake.wait_until(hold, until, [this] { return stopping || attemptDone; });
        return !stopping;
    }

    void noteFailure(const Failure& failure)
    {
        std::lock_guard<std::mutex> hold(mutex);
        state.lastError = failure.message;
        state.lastKind = failure.kind;
    }

    void publish()
    {
        std::lock_guard<std::mutex> hold(mutex);
        state.connected = unit.monitor.has_value();
        state.serial = unit.serial;
        state.model = unit.model;
        state.revision = unit.revision;
        state.modeKnown = unit.modeKnown;
        state.relative = unit.relative;
        state.floorDbm = unit.floorDbm;
        if (unit.settingsRead) {
            state.wavelengthNm = unit.wavelengthNm;
            state.battery = unit.battery;
        }
    }

    std::optional<PowerMonitor> openMonitor(bool& failed) const
    {
        if (options.openMonitor)
            return options.openMonitor(port, failed);
        std::optional<PowerMonitor> monitor(std::in_place, port.c_str());
        // The constructor's status is its open's or its model read's.
        failed = lastCallFailed();
        return monitor;
    }

    // Opens the port in a new monitor and reads its model, serial number,
    // revision and mode: the unit, or why not. Runs on the unit's thread
    // (the first open) or on an attempt's; touches nothing of the unit
    // thread's own.
    std::optional<Failure> connect(Opened& into) const
    {
        bool failed = false;
        into.monitor = openMonitor(failed);
        if (!into.monitor)
            return stoppedFailure();
        PowerMonitor& monitor = *into.monitor;
        std::optional<Failure> failure;
        if (failed) {
            failure = failureOf(monitor);
        } else if (!monitor.isOpen()) {
            // A monitor found closed: its last call's outcome says why.
            const MonitorContext* context = ContextAccess::of(monitor);
            const FailureKind kind = context ? context->portFailureKind() : FailureKind::other;
            failure = Failure{kind == FailureKind::none ? FailureKind::portLost : kind,
                              context ? context->lastCauseText() : std::string()};
        }
        // Each step only while all before it worked, and only while no stop
        // came: an attempt ends within one exchange of a stop.
        const auto step = [&](auto&& query) {
            if (failure)
                return;
            if (stopRequested()) {
                failure = stoppedFailure();
                return;
            }
            query();
            if (lastCallFailed())
                failure = failureOf(monitor);
        };
        const auto text = [&](const char* (PowerMonitor::*query)(), std::string& value) {
            step([&] { value = copyText((monitor.*query)()); });
        };
        // The serial number names the rows; model and revision only where
        // they are shown (each is an exchange of its own).
        if (options.readSettings)
            text(&PowerMonitor::getModel, into.model);
        text(&PowerMonitor::getSerial, into.serial);
        if (options.readSettings)
            text(&PowerMonitor::getRevInfo, into.revision);
        std::string mode;
        text(&PowerMonitor::getMode, mode);
        if (!failure) {
            into.modeKnown = mode == "abs" || mode == "rel";
            into.relative = mode == "rel";
            into.modeAt = Steady::now();
        }
        if (options.readSettings && !failure)
            failure = readSettings(into, Steady::now());
        if (!failure && !options.expectSerial.empty() && into.serial != options.expectSerial)
            failure = Failure{FailureKind::other,
                              "serial number " + orNone(into.serial) + ", expected " + options.expectSerial +
                                  ": not read",
                              true, into.serial};
        if (failure) {
            into.monitor.reset();  // the port closes here, on the thread that tried
            return failure;
        }
        into.floorDbm = monitor.powerFloorDbm();
        return std::nullopt;
    }

    std::optional<Failure> readMode(Opened& u) const
    {
        const std::string mode = copyText(u.monitor->getMode());
        if (lastCallFailed())
            return failureOf(*u.monitor);
        u.modeKnown = mode == "abs" || mode == "rel";
        u.relative = mode == "rel";
        u.modeAt = Steady::now();
        return std::nullopt;
    }

    std::optional<Failure> readSettings(Opened& u, Steady::time_point now) const
    {
        if (stopRequested())
            return stoppedFailure();
        const int wavelength = u.monitor->getWavelength();
        if (lastCallFailed())
            return failureOf(*u.monitor);
        if (stopRequested())
            return stoppedFailure();
        const int battery = u.monitor->getBatteryPower();
        if (lastCallFailed())
            return failureOf(*u.monitor);
        u.settingsAt = now;
        // 0 nm is no wavelength: the answer held no number.
        u.wavelengthNm = wavelength > 0 ? std::optional<int>(wavelength) : std::nullopt;
        u.battery = battery;
        u.settingsRead = true;
        return std::nullopt;
    }

    UnitRecord record(RecordStatus status, std::int64_t tick)
    {
        UnitRecord r;
        r.time = Wall::now();
        // No two records of a unit share a millisecond: a log's time stamps
        // name each row.
        for (int tries = 0; tries < 3; ++tries) {
            using std::chrono::milliseconds;
            const long long millis =
                std::chrono::duration_cast<milliseconds>(r.time.time_since_epoch()).count();
            if (millis > lastMillis) {
                lastMillis = millis;
                break;
            }
            std::this_thread::sleep_for(milliseconds(1));
            r.time = Wall::now();
        }
        r.tick = tick;
        r.port = port;
        r.serial = unit.serial;
        r.status = status;
        r.relative = unit.relative;
        r.modeKnown = unit.modeKnown;
        r.floorDbm = unit.floorDbm;
        return r;
    }

    UnitRecord failed(const Failure& failure, std::int64_t tick, bool opening)
    {
        UnitRecord r = record(RecordStatus::failed, tick);
        r.kind = failure.kind;
        r.message = failure.message;
        r.opening = opening;
        // Another unit on the port: the row names the unit that answered.
        if (failure.anotherUnit)
            r.serial = failure.serialRead;
        return r;
    }

    void goAway(Steady::time_point at, const Failure& why)
    {
        unit.monitor.reset();
        sentAheadAt.reset();
        away = true;
        lostAt = at;
        attempts = 0;
        nextAttempt = at + kRetryEvery;
        lastAway = why;  // the first absent rows of this gap say why, never an earlier gap's reason
        publish();
    }

    // One reading (a mean of `average`), or nothing when a stop came in the
    // middle of a mean.
    // Whether the reading at `now` asks the mode or the settings first.
    bool modeDue(Steady::time_point now) const { return now - unit.modeAt >= askEvery(); }
    bool settingsDueAt(Steady::time_point now) const
    {
        return options.readSettings && now - unit.settingsAt >= askEvery();
    }
    // How old the mode and the settings may grow before they are asked again.
    Steady::duration askEvery() const { return kSettingsEvery - options.interval / 2; }

    std::optional<UnitRecord> read(std::int64_t tick)
    {
        // A reading whose query went ahead began then.
        const Steady::time_point now = sentAheadAt.value_or(Steady::now());
        sentAheadAt.reset();
        // The mode decides what a value means, so it is asked first.
        const bool wasRelative = unit.relative, wasKnown = unit.modeKnown;
        std::optional<Failure> failure;
        if (modeDue(now))
            failure = readMode(unit);
        if (!failure && settingsDueAt(now))
            failure = readSettings(unit, now);
        if (failure && failure->stopped)
            return std::nullopt;
        std::string change;
        if (!failure && (unit.relative != wasRelative || unit.modeKnown != wasKnown)) {
            change = "mode now " + modeWords(unit.modeKnown, unit.relative);
            publish();
        } else if (!failure && options.readSettings && unit.settingsAt == now) {
            publish();
        }
        double linearSum = 0.0, first = 0.0;
        RecordStatus status = RecordStatus::ok;
        for (int taken = 0; !failure && taken < options.average; ++taken) {
            if (taken > 0 && stopRequested())
                return std::nullopt;  // a stop ends a long mean at once
            PowerCase which = PowerCase::noReading;
            const double value = powerReading(*unit.monitor, which);
            if (lastCallFailed()) {
                failure = failureOf(*unit.monitor);
                break;
            }
            if (which != PowerCase::value) {
                // The mean of a run that dips below the floor is not known.
                status = which == PowerCase::belowFloor ? RecordStatus::belowFloor : RecordStatus::noReading;
                break;
            }
            if (taken == 0)
                first = value;
            linearSum += std::pow(10.0, value / 10.0);
        }
        if (failure) {
            noteFailure(*failure);
            UnitRecord r = failed(*failure, tick, false);
            if (failure->kind == FailureKind::portLost || failure->kind == FailureKind::notASerialPort)
                goAway(Steady::now(), *failure);
            return r;
        }
        UnitRecord r = record(status, tick);
        // One reading is given as the unit gave it, not through the logarithm.
        if (status == RecordStatus::ok)
            r.value = options.average == 1 ? first : 10.0 * std::log10(linearSum / options.average);
        r.message = change;
        return r;
    }

    // Starts an attempt to open the port that is away, on its own thread.
    void startAttempt()
    {
        nextAttempt = Steady::now() + kRetryEvery;
        ++attempts;
        if (attemptThread.joinable())
            attemptThread.join();
        attemptRunning = true;
        attemptThread = std::thread([this] {
            Opened opened;
            std::optional<Failure> failure;
            try {
                failure = connect(opened);
            } catch (...) {
                opened.monitor.reset();
                failure = Failure{FailureKind::other, "out of memory"};
            }
            {
                std::lock_guard<std::mutex> hold(mutex);
                if (failure)
                    attemptFailure = std::move(failure);
                else
                    attemptOpened = std::move(opened);
                attemptDone = true;
            }
            poke();
        });
    }

    // The outcome of the attempt that ended: a `reconnected` record when
    // the unit answers, a `failed` one when the attempt fails in a new way
    // that is worth a row of its own (another unit on the port).
    std::optional<UnitRecord> finishAttempt(std::int64_t tick)
    {
        std::optional<Opened> opened;
        std::optional<Failure> failure;
        {
            std::lock_guard<std::mutex> hold(mutex);
            opened = std::move(attemptOpened);
            failure = std::move(attemptFailure);
            attemptOpened.reset();
            attemptFailure.reset();
            attemptDone = false;
        }
        attemptThread.join();
        attemptRunning = false;
        if (failure) {
            if (failure->stopped)
                return std::nullopt;
            {
                std::lock_guard<std::mutex> hold(mutex);
                ++state.openFailures;
                state.connected = false;
            }
            noteFailure(*failure);
            lastAway = *failure;
            if (reportedAway && failure->sameAs(*reportedAway))
                return std::nullopt;
            reportedAway = *failure;
            // The first word of a gap (another unit on the port) is a
            // failure; the same again is not, nor is a port still away.
            if (failure->kind != FailureKind::other)
                return std::nullopt;
            return failed(*failure, tick, true);
        }
        const std::string serialBefore = unit.serial;
        const bool relativeBefore = unit.relative;
        unit = std::move(*opened);
        away = false;
        reportedAway.reset();
        lastAway = Failure{};
        publish();
        char gap[160];
        std::snprintf(gap, sizeof gap, "the unit answers again: port reopened after %.1f s (%d attempt%s)",
                      std::chrono::duration<double>(Steady::now() - lostAt).count(), attempts,
                      attempts == 1 ? "" : "s");
        UnitRecord r = record(RecordStatus::reconnected, tick);
        r.message = gap;
        if (everConnected && unit.serial != serialBefore)
            r.message += "; serial number now " + orNone(unit.serial) + " (was " + orNone(serialBefore) + ")";
        if (everConnected && unit.relative != relativeBefore)
            r.message += "; mode now " + modeWords(true, unit.relative);
        if (!everConnected && unit.relative)
            r.message += "; mode rel (readings in dB)";
        everConnected = true;
        return r;
    }

    bool attemptFinished()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return attemptDone;
    }

    void deliver(const UnitRecord& r)
    {
        if (sink)
            sink(r);
    }

    // The run's own, kept from one step to the next.
    Steady::time_point first{}, due{};
    Steady::duration interval{}, awayEvery{};
    std::int64_t tick = 0, emitted = 0;
    bool begun = false;

    // The time of tick `n`, and the first tick not yet past at `now`.
    Steady::time_point tickAt(std::int64_t n) const { return first + n * interval; }
    std::int64_t nextTick(Steady::time_point now) const
    {
        if (interval.count() <= 0)
            return tick + 1;
        const std::int64_t byTime = (now - first + interval - Steady::duration(1)) / interval;
        return std::max(tick + 1, byTime);
    }

    // The first open, before the first tick. False: the run is over.
    bool begin()
    {
        interval = options.interval;
        awayEvery = interval.count() > 0 ? interval : Steady::duration(kRetryEvery);
        due = first;
        if (const std::optional<Failure> failure = connect(unit)) {
            if (failure->stopped)
                return false;
            {
                std::lock_guard<std::mutex> hold(mutex);
                ++state.openFailures;
            }
            noteFailure(*failure);
            deliver(failed(*failure, tick, true));
            ++emitted;
            if (!options.keepGoing || failure->kind == FailureKind::notASerialPort)
                return false;
            reportedAway = *failure;
            goAway(Steady::now(), *failure);
            tick = nextTick(Steady::now());
            due = tickAt(tick);
        } else {
            everConnected = true;
            publish();
        }
        return true;
    }

    // Runs the unit up to its next wait: what is due now (the first open,
    // a tick, the end of an attempt), then the time it waits for (woken
    // earlier by a stop or the end of an attempt), or nothing when the run
    // is over. The schedule and the policy are all here; whoever calls it
    // only waits.
    std::optional<Steady::time_point> step()
    {
        if (!begun) {
            begun = true;
            if (!begin())
                return std::nullopt;
        }
        for (;;) {
            if (options.count > 0 && emitted >= options.count)
                return std::nullopt;
            if (options.until && due >= *options.until)
                return std::nullopt;
            // A tick due before the attempt was goes first: its row says
            // why the port went, whatever the attempt then finds.
            if (away && !attemptRunning && Steady::now() >= nextAttempt &&
                !(Steady::now() >= due && due <= nextAttempt))
                startAttempt();
            Steady::time_point wake = due;
            if (away && !attemptRunning && nextAttempt < wake)
                wake = nextAttempt;
            if (stopRequested())
                return std::nullopt;
            if (Steady::now() < wake && !attemptFinished())
                return wake;
            if (away && attemptRunning && attemptFinished()) {
                if (const std::optional<UnitRecord> r = finishAttempt(tick)) {
                    deliver(*r);
                    if (r->status == RecordStatus::reconnected && interval.count() <= 0)
                        due = Steady::now();
                    if (r->status == RecordStatus::failed) {
                        ++emitted;
                        if (!options.keepGoing)
                            return std::nullopt;
                    }
                }
                continue;  // the tick, if due, on the next pass
            }
            if (Steady::now() < due)
                continue;
            std::optional<UnitRecord> r;
            if (away) {
                // Every tick gives its row on time, also while an attempt
                // is under way: absent, with why the port is away.
                r = record(RecordStatus::absent, tick);
                r->kind = lastAway.kind;
                r->message = lastAway.message;
            } else {
                r = read(tick);
                if (!r)
                    return std::nullopt;
            }
            deliver(*r);
            ++emitted;
            if (r->status == RecordStatus::failed && !options.keepGoing)
                return std::nullopt;
            const Steady::time_point now = Steady::now();
            if (away) {
                tick = nextTick(now);
                due = interval.count() > 0 ? tickAt(tick) : std::max(due + awayEvery, now);
            } else if (interval.count() <= 0) {
                ++tick;
                due = now;
                // Back to back: the caller looks at the stop between readings.
                return due;
            } else {
                tick = nextTick(now);
                due = tickAt(tick);
            }
        }
    }

    // The first query of the step, ahead, when the step is sure to read:
    // the unit open, its tick due, no stop, no end of the run (the checks
    // of step()). The reading asks the mode first when it is due, then the
    // settings (the wavelength first), then the power (read()).
    void sendAhead() noexcept override
    {
        if (!begun || away || !unit.monitor || sentAheadAt || stopRequested())
            return;
        if ((options.count > 0 && emitted >= options.count) || (options.until && due >= *options.until))
            return;
        const Steady::time_point now = Steady::now();
        if (now < due)
            return;
        const QueryAhead first = modeDue(now)          ? QueryAhead::mode
                                 : settingsDueAt(now) ? QueryAhead::wavelength
                                                      : QueryAhead::power;
        if (sendQueryAhead(*unit.monitor, first))
            sentAheadAt = now;
    }
    std::optional<Steady::time_point> sentAheadAt;  // when the step's first query went ahead

    // One step, whatever it throws: a sink that threw ends the run of this
    // unit.
    std::optional<Steady::time_point> safeStep() override
    {
        try {
            return step();
        } catch (...) {
            return std::nullopt;
        }
    }

    // The end of the run, on the thread of its last step.
    void finish() override
    {
        // An attempt under way ends within one exchange (it sees the stop,
        // or the run's end, which stops it too).
        stopFlag.store(true);
        if (attemptThread.joinable())
            attemptThread.join();
        // The monitor goes here: the port is released before join() returns.
        unit.monitor.reset();
        attemptOpened.reset();
        // Told under the lock: once join() sees `ended`, the supervisor may
        // be gone.
        std::lock_guard<std::mutex> hold(mutex);
        state.connected = false;
        state.finished = true;
        ended = true;
        wake.notify_all();
    }

    // How the waits between steps are kept: on a thread of the unit's own
    // (interval 0: it never waits), or in the pool below.
    bool pooled = false;
    std::atomic<bool> started{false};
    bool ended = false;  // under `mutex`: finish() is over, nothing of the run touches this any more
    // A stop, or the end of an attempt: the unit's next step runs now.
    void poke()
    {
        if (pooled)
            Pool::instance().poke(this);
        else
            wake.notify_all();
    }
};

UnitSupervisor::UnitSupervisor(const std::string& port, const SupervisorOptions& options, Sink sink)
    : impl(std::make_unique<Impl>(port, options, std::move(sink)))
{
}

UnitSupervisor::~UnitSupervisor()
{
    requestStop();
    join();
}

void UnitSupervisor::start(std::chrono::steady_clock::time_point first)
{
    Impl& self = *impl;
    self.first = first;
    // Between its readings a unit waits in the pool; read back to back it
    // never waits, so it keeps a thread of its own.
    self.pooled = self.options.interval.count() > 0;
    self.started = true;
    if (self.pooled) {
        self.late = std::min<Steady::duration>(Pool::kLate, self.options.interval / 4);
        Pool::instance().add(&self);
        return;
    }
    self.thread = std::thread([&self] {
        while (const std::optional<Steady::time_point> next = self.safeStep())
            self.sleepUntil(*next);
        self.finish();
    });
}

void UnitSupervisor::requestStop()
{
    {
        std::lock_guard<std::mutex> hold(impl->mutex);
        impl->stopping = true;
        impl->stopFlag.store(true);
    }
    if (impl->started)
        impl->poke();
}

void UnitSupervisor::join()
{
    if (impl->thread.joinable()) {
        impl->thread.join();
    } else if (impl->started) {
        {
            std::unique_lock<std::mutex> hold(impl->mutex);
            impl->wake.wait(hold, [this] { return impl->ended; });
        }
        Pool::instance().release();
    }
}

UnitState UnitSupervisor::state() const
{
    std::lock_guard<std::mutex> hold(impl->mutex);
    return impl->state;
}

const std::string& UnitSupervisor::port() const { return impl->port; }

bool UnitSupervisor::neverASerialPort(const std::string& port)
{
    // A network address is no path: it is looked at as a name alone, and a
    // URL of any other form is never a port.
    if (looksLikeUrl(port))
        return !parseNetworkPortName(port);
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(port, error);
    if (error)
        return false;  // missing, or not ours to look at: the open says why
    switch (status.type()) {
    case std::filesystem::file_type::directory:
    case std::filesystem::file_type::regular:
    case std::filesystem::file_type::fifo:
    case std::filesystem::file_type::socket:
        return true;
    default:
        return false;
    }
}

const char* UnitSupervisor::kindWord(FailureKind kind)
{
    switch (kind) {
    case FailureKind::none:
        return "";
    case FailureKind::timeout:
        return "timeout";
    case FailureKind::portLost:
        return "port-lost";
    case FailureKind::badReply:
        return "bad-reply";
    case FailureKind::portBusy:
        return "port-busy";
    case FailureKind::noPermission:
        return "no-permission";
    case FailureKind::noSuchPort:
        return "no-such-port";
    case FailureKind::notASerialPort:
        return "not-a-serial-port";
    case FailureKind::modelUnknown:
        return "model-unknown";
    case FailureKind::other:
        break;
    }
    return "other";
}

}  // namespace opm
