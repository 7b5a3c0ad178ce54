#pragma once
// What `viz` keeps of the participant's working copy for the rest of its life, how it turns that
// into the served page and session, and how it notices and absorbs a change of their code; plus
// the start-up's small services (build, banner, session language, default jobs).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launch.hpp"
#include "marks.hpp"
#include "qent_core/json.hpp"
#include "qent_core/result.hpp"
#include "runner.hpp"
#include "story.hpp"
#include "viz/kernel.hpp"
#include "viz/parts/mod.hpp"
#include "viz/server/site.hpp"

namespace transformer_kolu::viz {

class Workspace final : public server::Source {
public:
    std::filesystem::path root;      // the clone root
    std::filesystem::path kolu_dir;  // root/kolu: scanned, and where the build and parts run
    launch::ChildEnv env;
    std::string lang;
    std::vector<story::StoryCase> story;
    std::shared_ptr<const kernel::Kernel> kernel;
    size_t jobs = 1;
    double timeout_scale = 1.0;

    // The page and session for this manifest, scan and runner; fails only when the page cannot
    // be assembled. `build` is the failed reload build shown on the page, if any.
    qent_core::Result<server::View> view(const runner::Manifest& manifest, const marks::Scan& scan,
                                         const parts::Runner& runner, uint64_t version,
                                         const std::optional<qent_core::json::Value>& build) const;

    // Digest of kolu/parts.json's bytes and of the marked regions and script files it leads to;
    // edits elsewhere in the tree do not move it.
    uint64_t fingerprint() override;
    // Build (a failure is shown on the page, not fatal), new runner, rescan, new page.
    qent_core::Result<Reloaded> reload(uint64_t version) override;
};

// Runs the start-up build; true when it failed (then "build FAIL — ..." and its lines are on
// standard error).
bool build(double timeout_scale, const runner::Argv& argv, const std::filesystem::path& kolu_dir,
           const launch::ChildEnv& env);

// "transformer-kolu viz — kolu/parts.json: N entries (how they run) · k/15 functions marked ..."
std::string banner(const runner::Manifest& manifest, const marks::Scan& scan);
// "python3 parts/*.py" when every entry is one interpreter and a file of one folder and
// extension, else the first words of the entries ("a, b, c, 2 more").
std::string how_they_run(const runner::Manifest& manifest);

// Half the processors this process may use, held between 1 and 4.
size_t default_jobs();
size_t jobs_for(size_t processors);

// The page language init recorded last ("ja" or "en").
std::string session_lang(const std::filesystem::path& root);

}  // namespace transformer_kolu::viz
