#pragma once
// Threads for the loader's and the products' jobs, and how many processors there are to run them on.
//
// A std::thread per job would cost each job a thread's start and end, and more: std::thread frees
// its start record on the new thread, and glibc meets a thread's first free with a malloc arena of
// its own (a 128 MiB reservation and a few changes to the address space, each queued behind the
// page faults of every other thread; milliseconds per thread while a load faults in its pages).
#include <cstddef>
#include <functional>
#include <memory>

namespace qent_core::threads {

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
