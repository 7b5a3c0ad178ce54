// What a look at a process's environment finds: the mark of the tool that started it, no mark, an
// environment it may not read, or nothing yet (an empty one, or one in the middle of an exec).
#include "launch_orphans.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "launch_process.hpp"
#include "support/tmpdir.hpp"

namespace {
using namespace std::chrono_literals;
using namespace transformer_kolu::launch;
using Kind = MarkLook::Kind;

const std::string kFake = std::string(KOLU_TEST_BIN_DIR) + "/fake_part";

// A shell started with `env` as its whole environment (each entry "NAME=value") that stays, once
// it has said so in a file under `dir`, until it is killed. Waiting for the file means the look
// comes after its exec, not in it.
Child sleeper(const kolu_test::TempDir& dir, const std::vector<std::string>& env) {
    Command cmd{"env", {"-i"}, std::nullopt, {}};
    for (const auto& e : env) cmd.args.push_back(e);
    const std::string ready = (dir / "ready").string();
    cmd.args.insert(cmd.args.end(),
                    {"sh", "-c", "touch '" + ready + "'; while :; do sleep 1; done"});
    auto c = spawn(cmd, Stdio::Null, Stdio::Null, Stdio::Null);
    EXPECT_TRUE(c.ok());
    for (int i = 0; i < 2000 && !std::filesystem::exists(ready); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(std::filesystem::exists(ready));
    return std::move(*c);
}

void end(Child& c) {
    c.kill();
    (void)c.wait();
}

TEST(MarkLook, FindsTheMarkOnlyInAWellFormedValue) {
    struct Case {
        std::vector<std::string> env;
        Kind kind;
        pid_t tool;
        uint64_t mark;
    };
    const Case cases[] = {
        {{"A=1", "KOLU_VIZ_RUN=4242:17", "B=2"}, Kind::Marked, 4242, 17},
        {{"KOLU_VIZ_RUN=1:18446744073709551615"}, Kind::Marked, 1, 18446744073709551615ull},
        {{"A=1", "B=2"}, Kind::Unmarked, 0, 0},
        {{"KOLU_VIZ_RUN=4242:17x"}, Kind::Unmarked, 0, 0},
        {{"KOLU_VIZ_RUN=4242"}, Kind::Unmarked, 0, 0},
        {{"KOLU_VIZ_RUN=:17"}, Kind::Unmarked, 0, 0},
        {{"KOLU_VIZ_RUN=4242:"}, Kind::Unmarked, 0, 0},
        {{"KOLU_VIZ_RUN=-1:17"}, Kind::Unmarked, 0, 0},
        {{"XKOLU_VIZ_RUN=4242:17"}, Kind::Unmarked, 0, 0},
        {{"KOLU_VIZ_RUN=" + std::string(100, '1') + ":17"}, Kind::Unmarked, 0, 0},
        // Far into a large environment.
        {{"PAD=" + std::string(100000, 'x'), "KOLU_VIZ_RUN=7:3"}, Kind::Marked, 7, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env.back().substr(0, 60));
        kolu_test::TempDir dir;
        Child sh = sleeper(dir, c.env);
        const MarkLook l = look_at_environment(sh.id());
        end(sh);
        EXPECT_EQ(l.kind, c.kind);
        EXPECT_EQ(l.tool, c.tool);
        EXPECT_EQ(l.mark, c.mark);
    }
}

TEST(MarkLook, AClearedEnvironmentIsEmptyAndSaysWhereItIs) {
    kolu_test::TempDir dir;
    Child sh = sleeper(dir, {});
    const MarkLook l = look_at_environment(sh.id());
    end(sh);
    EXPECT_EQ(l.kind, Kind::Empty);
    EXPECT_NE(l.env_end, 0u);
    EXPECT_EQ(l.env_start, l.env_end);
}

TEST(MarkLook, AnEnvironmentAnotherUserProtectsIsUnreadable) {
    if (::getuid() != 0) {
        // An ordinary user cannot read a process of root's.
        EXPECT_EQ(look_at_environment(1).kind, Kind::Unreadable);
        return;
    }
    // Root reads anything: look from a child that has become nobody.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        ::_exit(look_at_environment(::getppid()).kind == Kind::Unreadable ? 0 : 1);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "1: read, 2: could not become nobody";
}

TEST(MarkLook, AProcessInTheMiddleOfAnExecIsNeverTakenForUnmarked) {
    // A process that executes itself again and again, its mark always in its environment: a look
    // may land while the old program's memory is gone and the new one's environment not yet in
    // place. Such a look must come out empty (to be looked at again), never without the mark.
    // Looked at back to back for 3000 execs (about a million looks); the looks that came out empty
    // (tens of thousands) are counted to show the window was met.
    Command cmd{kFake, {"reexec", "3000"}, std::nullopt, {}};
    cmd.env.push_back({"KOLU_VIZ_RUN", "4242:17"});
    auto child = spawn(cmd, Stdio::Null, Stdio::Null, Stdio::Null);
    ASSERT_TRUE(child.ok());
    std::map<Kind, long> seen;
    long wrong = 0;
    for (;;) {
        auto done = child->exited();
        if (!done.ok() || *done) break;
        const MarkLook l = look_at_environment(child->id());
        ++seen[l.kind];
        if (l.kind == Kind::Unmarked ||
            (l.kind == Kind::Marked && (l.tool != 4242 || l.mark != 17)))
            ++wrong;
    }
    auto st = child->wait();
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->success()) << st->to_string();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(seen[Kind::Marked], 0);
    EXPECT_GT(seen[Kind::Empty], 0) << "no look met an exec";
    std::printf("looks: %ld marked, %ld empty, %ld unreadable\n", seen[Kind::Marked],
                seen[Kind::Empty], seen[Kind::Unreadable]);
}

}  // namespace
