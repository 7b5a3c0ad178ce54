#include "qent_core/thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace qent_core::threads {

struct Team::Job {
    std::function<void(size_t)> work;
    // Under the pool's lock:
    size_t count = 0;       // calls in all
    size_t next = 0;        // the next call to take
    std::atomic<size_t> unfinished{0};  // calls not yet returned (changed under the lock)
    std::condition_variable done;
    bool joined = false;

    // A call that throws ends the program, on whichever thread it runs, as on a std::thread: the
    // team's count of calls still running must stay true for join() to return.
    void call(size_t i) noexcept { work(i); }
};

namespace {

// The threads teams run on: made as jobs need them (never more than the processors), then kept,
// each waiting for a call to take. Never destroyed, so that threads still waiting at the
// process's exit have nothing to outlive.
struct Pool {
    std::mutex lock;
    std::condition_variable wake;
    std::vector<Team::Job*> jobs;  // with calls left to take, or not yet joined
    size_t threads = 0, idle = 0;

    static Pool& get() {
        static Pool* const pool = new Pool;
        return *pool;
    }

    Team::Job* takeable() {
        for (Team::Job* j : jobs)
            if (j->next < j->count) return j;
        return nullptr;
    }

    // Takes and makes calls until the process ends.
    void serve() {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            Team::Job* j = takeable();
            if (!j) {
                ++idle;
                wake.wait(held);
                --idle;
                continue;
            }
            const size_t i = j->next++;
            held.unlock();
            j->call(i);
            held.lock();
            if (--j->unfinished == 0) j->done.notify_all();
        }
    }

    static void* serve_entry(void* pool) {
        static_cast<Pool*>(pool)->serve();
        return nullptr;
    }
};

}  // namespace

Team::Team(size_t helpers, std::function<void(size_t)> work) : job_(std::make_unique<Job>()) {
    if (helpers == 0) return;
    job_->work = std::move(work);
    job_->count = helpers;
    job_->unfinished = helpers;
    Pool& pool = Pool::get();
    size_t wake = 0, make = 0;
    {
        std::lock_guard<std::mutex> held(pool.lock);
        pool.jobs.push_back(job_.get());
        wake = std::min(helpers, pool.idle);
        make = std::min(helpers - wake, processors() - std::min(processors(), pool.threads));
        pool.threads += make;
    }
    for (size_t k = 0; k < wake; ++k) pool.wake.notify_one();
    for (size_t k = 0; k < make; ++k) {
        pthread_t id;
        if (::pthread_create(&id, nullptr, &Pool::serve_entry, &pool) != 0) {
            std::lock_guard<std::mutex> held(pool.lock);
            pool.threads -= make - k;  // join() makes the calls left over
            break;
        }
        ::pthread_detach(id);
    }
}

Team::~Team() { join(); }

void Team::join() {
    Job& job = *job_;
    if (job.count == 0 || job.joined) return;
    Pool& pool = Pool::get();
    std::unique_lock<std::mutex> held(pool.lock);
    while (job.next < job.count) {
        const size_t i = job.next++;
        held.unlock();
        job.call(i);
        held.lock();
        --job.unfinished;
    }
    if (job.unfinished != 0) {
        // The calls still running are short: watching for their end for a while spares this thread
        // the wake-up that follows sleeping, which on a virtual machine can take longer than they do.
        // It yields as it watches, so that on a busy machine the threads it waits for get its turn.
        held.unlock();
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(500);
        for (unsigned spins = 1; job.unfinished.load(std::memory_order_acquire) != 0; ++spins) {
            _mm_pause();
            if (spins % 64 != 0) continue;
            if (std::chrono::steady_clock::now() > until) break;
            std::this_thread::yield();
        }
        held.lock();
    }
    job.done.wait(held, [&] { return job.unfinished == 0; });
    pool.jobs.erase(std::find(pool.jobs.begin(), pool.jobs.end(), &job));
    job.joined = true;
}

size_t processors() {
    static const size_t n = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return size_t(CPU_COUNT(&set));
        const unsigned hw = std::thread::hardware_concurrency();
        return hw > 0 ? size_t(hw) : size_t(1);
    }();
    return n;
}

}  // namespace qent_core::threads
