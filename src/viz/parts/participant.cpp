#include "viz/parts/participant.hpp"

#include <chrono>
#include <utility>


namespace transformer_kolu::viz::parts {

bool Pool::take(const Stop* stop) {
    std::unique_lock<std::mutex> g(mu_);
    // A given-up call leaves the queue within 50 ms: the stop has no way to wake us, so look.
    while (free_ == 0) {
        if (stop && stop->stopped()) return false;
        cv_.wait_for(g, std::chrono::milliseconds(50));
    }
    --free_;
    return true;
}

// One waiter is woken per slot given back: every waiter wants exactly one, so waking all would
// only have them race for it.
void Pool::give() {
    {
        std::lock_guard<std::mutex> g(mu_);
        ++free_;
    }
    cv_.notify_one();
}

double part_timeout(std::string_view part) {
    const runner::Part* row = runner::part(part);
    return row ? row->timeout : 10.0;
}

// The launchers are made once per participant code version and never change, so `run` reads them
// from many threads without a lock; only the pool is shared state.
Participant::Participant(const runner::Manifest& manifest, const std::filesystem::path& base,
                         launch::ChildEnv env, size_t jobs, double timeout_scale)
    : timeout_scale_(timeout_scale), pool_(jobs) {
    for (const auto& [name, argv] : manifest) {
        if (name == "story" || name == "build" || argv.empty()) continue;
        parts_.emplace(name, launch::Launcher(argv, base, env));
    }
}

bool Participant::declared(std::string_view part) const { return parts_.find(part) != parts_.end(); }

std::vector<std::string> Participant::argv(std::string_view part) const {
    auto it = parts_.find(part);
    return it == parts_.end() ? std::vector<std::string>{} : it->second.argv();
}

Run Participant::run(std::string_view part, const Value& args, std::string_view line) {
    return run_part(part, args, line, nullptr);
}

Run Participant::run(std::string_view part, const Value& args, std::string_view line,
                     const Stop& stop) {
    return run_part(part, args, line, &stop);
}

Run Participant::run_part(std::string_view part, const Value& args, std::string_view line,
                          const Stop* stop) {
    auto it = parts_.find(part);
    if (it == parts_.end()) return Run{qent_core::err(undeclared(part)), 0};
    const launch::Launcher& launcher = it->second;
    auto limit = runner::scaled_timeout(part_timeout(part), timeout_scale_);

    // Every failure names the part and its declared argv, so the page can show what was run.
    auto failure = [&](std::vector<std::string> lines, std::vector<std::string> tail) {
        std::string status;
        for (size_t i = 0; i < lines.size(); ++i) status += (i ? "\n" : "") + lines[i];
        return CallError{std::string(part), launcher.argv(), std::move(status), std::move(tail)};
    };

    // The gate bounds the programs running at once (--jobs); a call whose work was given up while
    // it queued never starts one.
    Permit permit(pool_, stop);
    if (!permit.held()) return Run{qent_core::err(stop->refusal()), 0, true};
    auto t0 = std::chrono::steady_clock::now();
    // Only the tail of standard error is ever shown, so only the tail is kept while it is read: a
    // part that floods it costs the server a few KiB, not the stream. The server runs for hours
    // and thousands of calls, so nothing a call started may outlive it (viz is the subreaper of
    // what escapes the part's group), and a part that exits while a child holds its pipes is told
    // so after a second instead of waiting out its limit.
    launch::RunOptions opts;
    opts.stderr_tail = true;
    opts.end_leftovers = true;
    if (stop) opts.stop = [stop] { return stop->stopped(); };
    auto ex = launcher.run(std::string(line), limit, opts);
    permit.release();  // the checks below run outside the gate
    if (ex && ex->stopped) return Run{qent_core::err(stop->refusal()), whole_ms(ex->elapsed), true};

    if (!ex) {
        std::vector<std::string> lines{launcher.start_error(ex.error())};
        for (auto& l : launcher.start_help()) lines.push_back(std::move(l));
        return Run{qent_core::err(failure(std::move(lines), {})), ms_since(t0)};
    }
    uint64_t ms = whole_ms(ex->elapsed);
    std::vector<std::string> tail = ex->stderr_lines.value_or(std::vector<std::string>{});
    auto answer = launch::object(*ex, limit);
    if (!answer) return Run{qent_core::err(failure(answer.error(), std::move(tail))), ms};
    if (auto m = check_answer(part, args, *answer))
        return Run{qent_core::err(failure({"the answer does not fit: " + *m}, std::move(tail))),
                   ms};
    return Run{std::move(answer).value(), ms};
}

}  // namespace transformer_kolu::viz::parts
