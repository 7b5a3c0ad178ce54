#pragma once
// Threads for the loader's and the products' jobs, and how many processors there are to run them on.
//
// std::thread frees its start record on the new thread, and glibc meets a thread's first free
// with a malloc arena of its own: a 128 MiB reservation and a few changes to the address space,
// each queued behind the page faults of every other thread. While a load faults in its pages that
// costs milliseconds per thread, and the owner's join waits for it. Here the record stays with the
// owner, so a job that allocates nothing never touches the heap on its thread.
#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace qent_core::threads {

class Thread {
public:
    Thread() = default;
    // Runs `job` on a new thread. Throws std::system_error when no thread can be had.
    template <class F>
    explicit Thread(F job) : job_(std::make_unique<Job<F>>(std::move(job))) {
        start();
    }
    Thread(Thread&& other) noexcept : job_(std::move(other.job_)), id_(other.id_) {}
    Thread& operator=(Thread&& other) noexcept {
        if (this != &other) {
            join();
            job_ = std::move(other.job_);
            id_ = other.id_;
        }
        return *this;
    }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // Unlike std::thread's, joins a thread still running.
    ~Thread() { join(); }

    bool joinable() const { return job_ != nullptr; }
    // Waits for the job to end; nothing for a thread never started or already joined.
    void join();

private:
    struct Base {
        virtual ~Base() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Job final : Base {
        explicit Job(F f) : f(std::move(f)) {}
        void run() override { f(); }
        F f;
    };
    void start();

    std::unique_ptr<Base> job_;  // set while the thread may run
    pthread_t id_{};
};

// Helpers for a job shared out among a few threads: work(i) for every i below `helpers`, each call on
// a thread of the process's pool. The pool's threads are made on first need and then wait for the
// next job instead of ending, so a product or a load pays neither a thread's start nor its end (on a
// virtual machine, a fraction of a millisecond each). Any call no pool thread has taken up by the
// time join() is reached is made by join() itself: a team always finishes, whatever else keeps the
// pool busy, and its results never depend on which thread made which call.
class Team {
public:
    Team(size_t helpers, std::function<void(size_t)> work);
    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;
    ~Team();
    // Returns once every call has returned.
    void join();

    struct Job;

private:
    std::unique_ptr<Job> job_;
};

// The processors this process may run on (at least 1), asked once: one system call, where
// std::thread::hardware_concurrency opens and parses a file under /sys at each call.
size_t processors();

}  // namespace qent_core::threads
