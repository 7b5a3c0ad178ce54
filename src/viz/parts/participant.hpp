#pragma once
// The participant's part programs as a `Runner`: one launcher per declared part, at most `jobs`
// programs running at once, each under its part's time limit, every answer checked for shape.
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "launch.hpp"
#include "runner.hpp"
#include "viz/parts/mod.hpp"

namespace transformer_kolu::viz::parts {

// The run gate: a count of free slots. A slot is held only while a launcher runs.
class Pool {
public:
    explicit Pool(size_t slots) : free_(slots == 0 ? 1 : slots) {}
    // Waits for a slot; false (nothing taken) once `stop` says the call is given up.
    bool take(const Stop* stop = nullptr);
    void give();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    size_t free_;
};

// A taken slot, given back when it goes out of scope (or earlier with release()). With a `stop`
// that fires while it waits, none is taken (held() is false).
class Permit {
public:
    explicit Permit(Pool& pool, const Stop* stop = nullptr)
        : pool_(pool.take(stop) ? &pool : nullptr) {}
    bool held() const { return pool_ != nullptr; }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release() {
        if (pool_) pool_->give();
        pool_ = nullptr;
    }

private:
    Pool* pool_;
};

class Participant final : public Runner {
public:
    // Every manifest entry but "story", "build" and empty argument vectors becomes a launcher
    // running in `base`. jobs 0 counts as 1.
    Participant(const runner::Manifest& manifest, const std::filesystem::path& base,
                launch::ChildEnv env, size_t jobs, double timeout_scale);

    Run run(std::string_view part, const Value& args, std::string_view line) override;
    Run run(std::string_view part, const Value& args, std::string_view line,
            const Stop& stop) override;
    bool declared(std::string_view part) const override;
    std::vector<std::string> argv(std::string_view part) const override;

private:
    Run run_part(std::string_view part, const Value& args, std::string_view line, const Stop* stop);

    std::map<std::string, launch::Launcher, std::less<>> parts_;
    double timeout_scale_;
    Pool pool_;
};

// A part's time limit in seconds before scaling: the ladder's, else 10.
double part_timeout(std::string_view part);

}  // namespace transformer_kolu::viz::parts
