#include "qent_core/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using qent_core::threads::Team;

namespace {

// Runs a team of `helpers` and returns how often each call was made.
std::vector<int> calls_made(size_t helpers) {
    std::vector<std::atomic<int>> made(helpers);
    {
        Team team(helpers, [&](size_t i) { made[i].fetch_add(1); });
    }
    std::vector<int> out;
    for (auto& m : made) out.push_back(m.load());
    return out;
}

TEST(Team, MakesEveryCallOnceWhateverItsSize) {
    for (size_t helpers : {0, 1, 3, 64}) {
        SCOPED_TRACE(helpers);
        EXPECT_EQ(calls_made(helpers), std::vector<int>(helpers, 1));
    }
}

// Teams from many threads at once, each call starting and joining a team of its own: the pool is
// kept busier than it has threads, and every team must still finish with every call made.
TEST(Team, FinishesWhenThePoolIsBusyAndTeamsNest) {
    std::atomic<size_t> total{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 8; ++c)
        callers.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                Team outer(4, [&](size_t) {
                    Team inner(3, [&](size_t) { total.fetch_add(1); });
                    inner.join();
                    total.fetch_add(1);
                });
                outer.join();
            }
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(total.load(), size_t(8 * 20 * 4 * (3 + 1)));
}

TEST(Team, JoinWaitsForCallsStillRunning) {
    std::atomic<int> done{0};
    Team team(2, [&](size_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        done.fetch_add(1);
    });
    team.join();
    EXPECT_EQ(done.load(), 2);
    team.join();  // a second join is harmless
}

}  // namespace
