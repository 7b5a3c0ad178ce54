// The change watch and the swap of the served page.
#include "viz/server/site.hpp"

namespace transformer_kolu::viz::server {

Site::Site(std::string token, std::shared_ptr<live::Live> live, std::shared_ptr<const View> view,
           std::unique_ptr<Source> source)
    : token_(std::move(token)),
      live_(std::move(live)),
      view_(std::move(view)),
      source_(std::move(source)),
      last_check_(std::chrono::steady_clock::now()) {
    if (source_) fingerprint_ = source_->fingerprint();
}

std::shared_ptr<const View> Site::view() const {
    std::shared_lock<std::shared_mutex> lock(view_mu_);
    return view_;
}

void Site::refresh() {
    if (!source_) return;
    // Only one request checks; the others go on at once with the page that is current now.
    std::unique_lock<std::mutex> watch(watch_mu_, std::try_to_lock);
    if (!watch.owns_lock()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_check_ < std::chrono::seconds(1)) return;
    // Stamped before the work, so a slow check or rebuild still spaces checks a second apart.
    last_check_ = now;
    const uint64_t digest = source_->fingerprint();
    if (digest == fingerprint_) return;
    const uint64_t next = live_->version() + 1;
    auto reloaded = source_->reload(next);
    // A failed rebuild (their code half-saved, a syntax error) keeps the old page and runner and
    // leaves the fingerprint as it was, so the next check tries again.
    if (!reloaded.ok()) {
        live_->print("  your code changed, but viz cannot read it yet: " + reloaded.error());
        return;
    }
    fingerprint_ = digest;
    {
        std::unique_lock<std::shared_mutex> lock(view_mu_);
        view_ = std::move(reloaded->view);
    }
    live_->set_runner(std::move(reloaded->runner));
    // Stored after the swaps: a POST that reads the new version already finds the new runner.
    // Runs made from the old code are dropped last: each of their blocks ends at its next part call
    // with the dropped status; the page's next POST, told 409 for its old version, offers a reload.
    live_->set_version(next);
    live_->drop_all();
}

}  // namespace transformer_kolu::viz::server
