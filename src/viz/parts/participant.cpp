#include "viz/parts/participant.hpp"

#include <chrono>
#include <utility>

#include "qent_core/text.hpp"

namespace transformer_kolu::viz::parts {

void Pool::take() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [this] { return free_ > 0; });
    --free_;
}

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
    auto it = parts_.find(part);
    if (it == parts_.end()) return Run{qent_core::err(undeclared(part)), 0};
    const launch::Launcher& launcher = it->second;
    auto limit = runner::scaled_timeout(part_timeout(part), timeout_scale_);

    auto failure = [&](std::vector<std::string> lines, const std::optional<std::string>& err) {
        std::string status;
        for (size_t i = 0; i < lines.size(); ++i) status += (i ? "\n" : "") + lines[i];
        return CallError{std::string(part), launcher.argv(), std::move(status), stderr_tail(err)};
    };

    Permit permit(pool_);
    auto t0 = std::chrono::steady_clock::now();
    auto ex = launcher.run(std::string(line), limit);
    permit.release();  // the checks below run outside the gate

    if (!ex) {
        std::vector<std::string> lines{"could not start " +
                                       qent_core::text::debug_quoted_list(launcher.argv()) + ": " +
                                       ex.error().message()};
        for (auto& l : launcher.start_help()) lines.push_back(std::move(l));
        return Run{qent_core::err(failure(std::move(lines), std::nullopt)), ms_since(t0)};
    }
    uint64_t ms = whole_ms(ex->elapsed);
    auto answer = launch::object(*ex, limit);
    if (!answer) return Run{qent_core::err(failure(answer.error(), ex->stderr_bytes)), ms};
    if (auto m = check_answer(part, args, *answer))
        return Run{qent_core::err(failure({"the answer does not fit: " + *m}, ex->stderr_bytes)), ms};
    return Run{std::move(answer).value(), ms};
}

}  // namespace transformer_kolu::viz::parts
