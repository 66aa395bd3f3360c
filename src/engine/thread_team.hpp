// A team of threads for one engine call: the caller is worker 0, the others are started for the
// call and joined before it returns, so no thread outlives a call (nor survives into a forked
// child half-way through one).
//
// Every worker runs the same body (single program, multiple data): it splits work by its index,
// takes chunks of shared loops first come first served, and meets the others at barriers. A
// worker that throws leaves the team, which stops every other worker at its next chunk or
// barrier; the caller rethrows the first exception once all have finished. A worker whose body
// returns leaves the team too, so the others may go on meeting at barriers without it. Only worker
// 0 polls the caller's stop check, since only the caller's thread may run its function.
//
// Every layer starts its threads here: the engine, the quality kernel and the file readers
// (src/files), whose independent pieces of work go through in_parallel and whose work beside
// the caller's through Background.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "stop_check.hpp"

namespace orvi {

// A barrier that spins for a few tens of microseconds, the usual wait between the levels of a
// sweep, before it sleeps. A party may leave for good (arrive_and_drop), as a failed worker does.
class SpinBarrier {
public:
    explicit SpinBarrier(int parties) : state_(std::uint64_t(parties) << 32) {}

    void arrive_and_wait() {
        const std::uint64_t generation = generation_.load(std::memory_order_acquire);
        if (update([](std::uint64_t expected, std::uint64_t arrived) {
                return std::pair(expected, arrived + 1);
            })) {
            return;
        }
        wait_past(generation);
    }

    void arrive_and_drop() {
        update([](std::uint64_t expected, std::uint64_t arrived) {
            return std::pair(expected - 1, arrived);
        });
    }

private:
    static constexpr auto spin_time = std::chrono::microseconds(50);

    // Applies step to (parties expected, parties arrived); completes the phase when all have
    // arrived, and then says so.
    template <class Step>
    bool update(Step step) {
        std::uint64_t state = state_.load(std::memory_order_relaxed);
        for (;;) {
            const auto [expected, arrived] = step(state >> 32, state & 0xffffffffu);
            const bool complete = expected > 0 && arrived == expected;
            const std::uint64_t next = expected << 32 | (complete ? 0 : arrived);
            if (state_.compare_exchange_weak(state, next, std::memory_order_acq_rel)) {
                if (complete) release();
                return complete;
            }
        }
    }

    void release() {
        generation_.fetch_add(1, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
        { const std::lock_guard<std::mutex> lock(mutex_); }
        wake_.notify_all();
    }

    void wait_past(std::uint64_t generation) {
        const auto give_up = std::chrono::steady_clock::now() + spin_time;
        for (unsigned spins = 1;; ++spins) {
            if (generation_.load(std::memory_order_acquire) != generation) return;
            pause();
            if (spins % 64 == 0 && std::chrono::steady_clock::now() > give_up) break;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        wake_.wait(lock, [&] { return generation_.load(std::memory_order_seq_cst) != generation; });
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }

    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    std::atomic<std::uint64_t> state_;  // parties expected << 32 | parties arrived
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<int> sleepers_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
};

class Team;

// One thread's view of the team.
class Worker {
public:
    Worker(Team& team, int index, StopCheck& stop) : team_(team), index_(index), stop_(stop) {}

    int index() const { return index_; }
    int count() const;
    // The caller's stop check on worker 0; one that never stops on the others.
    StopCheck& stop() { return stop_; }

    // Waits until every worker has arrived.
    void barrier();
    // Leaves the work when another worker has failed.
    void check() const;
    // Hands [begin, end) out in chunks of `grain` to whichever worker asks first, as
    // body(first, last), and waits for all; every worker calls it, in the same order.
    template <class Body>
    void share(std::size_t begin, std::size_t end, std::size_t grain, Body&& body);
    // Worker 0 runs body once all have arrived, while the others wait.
    template <class Body>
    void alone(Body&& body) {
        barrier();
        if (index_ == 0) body();
        barrier();
    }
    // Worker index's part of [0, size) when it is cut into count() near-equal parts.
    std::pair<std::size_t, std::size_t> part(std::size_t size) const {
        const auto cut = [&](int k) {
            return static_cast<std::size_t>(static_cast<unsigned __int128>(size) *
                                            static_cast<unsigned>(k) /
                                            static_cast<unsigned>(count()));
        };
        return {cut(index_), cut(index_ + 1)};
    }

private:
    Team& team_;
    int index_;
    StopCheck& stop_;
    std::uint64_t shared_loops_ = 0;
};

class Team {
public:
    // Thrown in a worker that finds the team stopped; only the first real exception counts.
    struct Stopped : std::exception {};

    // A team of `threads` workers at most; fewer when the system refuses to start more.
    explicit Team(int threads) : requested_(std::max(threads, 1)) {}

    int size() const { return size_; }
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

    // Runs body(worker) on every worker; worker 0 on the calling thread with `stop`.
    template <class Body>
    void run(StopCheck& stop, Body&& body) {
        if (requested_ == 1) {  // the calling thread alone: no thread, no barrier
            size_ = 1;
            Worker solo(*this, 0, stop);
            body(solo);
            return;
        }
        std::vector<std::thread> threads;
        std::mutex start_mutex;
        std::condition_variable start;
        bool started = false;
        const auto enter = [&](int index, StopCheck& own_stop) {
            Worker worker(*this, index, own_stop);
            try {
                body(worker);
            } catch (...) {
                record(std::current_exception());
            }
            barrier_->arrive_and_drop();  // a worker that is done waits for nobody
        };
        threads.reserve(static_cast<std::size_t>(requested_ - 1));
        for (int index = 1; index < requested_; ++index) {
            try {
                threads.emplace_back([&, index] {
                    {
                        std::unique_lock<std::mutex> lock(start_mutex);
                        start.wait(lock, [&] { return started; });
                    }
                    StopCheck never;
                    enter(index, never);
                });
            } catch (...) {
                break;  // the results do not depend on the number of workers
            }
        }
        size_ = static_cast<int>(threads.size()) + 1;
        barrier_ = std::make_unique<SpinBarrier>(size_);
        {
            const std::lock_guard<std::mutex> lock(start_mutex);
            started = true;
        }
        start.notify_all();
        enter(0, stop);
        for (std::thread& thread : threads) thread.join();
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    friend class Worker;

    // Keeps the first failure; a worker that only left because of it adds nothing.
    void record(std::exception_ptr failure) {
        if (is_stop(failure)) return;
        const std::lock_guard<std::mutex> lock(failure_mutex_);
        if (!failure_) failure_ = std::move(failure);
        stopped_.store(true, std::memory_order_relaxed);
    }
    void check() const {
        if (stopped()) throw Stopped{};
    }
    static bool is_stop(const std::exception_ptr& failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const Stopped&) {
            return true;
        } catch (...) {
            return false;
        }
    }
    // Two counters serve the shared loops alternately: while one loop runs, worker 0 resets the
    // counter of the next, which nobody touches until the barrier that ends this loop.
    std::atomic<std::size_t>& loop_counter(std::uint64_t loop) { return counters_[loop % 2]; }

    int requested_;
    int size_ = 1;
    std::unique_ptr<SpinBarrier> barrier_;
    std::atomic<bool> stopped_{false};
    std::mutex failure_mutex_;
    std::exception_ptr failure_;
    std::atomic<std::size_t> counters_[2] = {};
};

inline int Worker::count() const { return team_.size(); }

inline void Worker::check() const { team_.check(); }

inline void Worker::barrier() {
    if (team_.size() == 1) return;
    team_.check();
    team_.barrier_->arrive_and_wait();
    team_.check();
}

template <class Body>
void Worker::share(std::size_t begin, std::size_t end, std::size_t grain, Body&& body) {
    if (team_.size() == 1) {
        for (std::size_t first = begin; first < end; first += grain)
            body(first, std::min(end, first + grain));
        return;
    }
    const std::uint64_t loop = shared_loops_++;
    if (index_ == 0) team_.loop_counter(loop + 1).store(0, std::memory_order_relaxed);
    std::atomic<std::size_t>& next = team_.loop_counter(loop);
    for (;;) {
        team_.check();
        const std::size_t first = begin + next.fetch_add(grain, std::memory_order_relaxed);
        if (first >= end) break;
        body(first, std::min(end, first + grain));
    }
    barrier();
}

// Nodes per chunk of a shared loop over the nodes: all of them on one thread; on several, runs
// small enough that a hub's run does not hold the others up for long.
inline std::size_t node_grain(const Worker& worker, std::int32_t node_count) {
    const auto nodes = static_cast<std::size_t>(std::max(node_count, 1));
    if (worker.count() == 1) return nodes;
    return std::clamp<std::size_t>(nodes / (static_cast<std::size_t>(worker.count()) * 64), 64,
                                   std::size_t{1} << 14);
}

// Runs task(i) for every i below `count` on a team of at most `threads` workers, and no more
// than there are tasks, each worker taking the next task first come first served: for work cut
// into independent pieces that needs neither the caller's stop check nor barriers of its own.
// The first exception is rethrown once every worker has finished.
template <class Task>
void in_parallel(std::size_t count, int threads, const Task& task) {
    const std::size_t size =
        std::min<std::size_t>(count, static_cast<std::size_t>(std::max(threads, 1)));
    if (size <= 1) {
        for (std::size_t i = 0; i < count; ++i) task(i);
        return;
    }
    StopCheck never;
    Team(static_cast<int>(size)).run(never, [&](Worker& worker) {
        worker.share(0, count, 1, [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) task(i);
        });
    });
}

// A piece of work on a thread of its own beside the caller's, which goes on meanwhile (or on
// the caller's thread at once, when no thread can start): the first touch of the pages of an
// array that the caller fills later, say. join() waits for it and rethrows what it threw; the
// destructor waits too, so that the thread never outlives the call that started it.
class Background {
public:
    template <class Work>
    explicit Background(Work work) {
        auto guarded = [this, work = std::move(work)]() {
            try {
                work();
            } catch (...) {
                failure_ = std::current_exception();
            }
        };
        try {
            thread_ = std::thread(guarded);
        } catch (const std::system_error&) {
            guarded();
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background() {
        if (thread_.joinable()) thread_.join();
    }

    void join() {
        if (thread_.joinable()) thread_.join();
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }

private:
    std::thread thread_;
    std::exception_ptr failure_;
};

}  // namespace orvi
