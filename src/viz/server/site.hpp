#pragma once
// The served site: what every connection shares (the URL token, the current page and session, the
// live state with its page version, the count of POSTs in progress) and the watch that notices a
// change of the participant's code, at most once a second and only when a request asks.
//
// Lock order inside a code change: the watch mutex (taken without waiting, held throughout), then
// the view's write lock, then the live state's runner write lock, then the version store, then the
// mutex of the prompt runs. Each inner lock is held only for its swap; no lock is held while a
// participant's program runs, except the watch mutex, which no request waits for.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "qent_core/json.hpp"
#include "qent_core/result.hpp"
#include "viz/live/mod.hpp"
#include "viz/page/assembly.hpp"
#include "viz/parts/mod.hpp"

namespace transformer_kolu::viz::server {

// What is served: the assembled page and the session object. Never changed in place.
struct View {
    page::Page page;
    qent_core::json::Value session;
};

// Where a new View comes from when the participant's code changes.
class Source {
public:
    virtual ~Source() = default;
    // A digest of everything the page is built from; equal digests mean nothing changed.
    virtual uint64_t fingerprint() = 0;
    struct Reloaded {
        std::shared_ptr<const View> view;
        std::shared_ptr<parts::Runner> runner;
    };
    // Rebuilds for page version `version`; may take long (it runs the participant's build).
    virtual qent_core::Result<Reloaded> reload(uint64_t version) = 0;
};

class Site {
public:
    Site(std::string token, std::shared_ptr<live::Live> live, std::shared_ptr<const View> view,
         std::unique_ptr<Source> source);

    // Checks for a code change when a second has passed since the last check and no other
    // request is checking; on a change rebuilds, raises the version and drops every prompt run.
    void refresh();

    const std::string& token() const { return token_; }
    std::shared_ptr<const View> view() const;
    live::Live& live() const { return *live_; }
    const std::shared_ptr<live::Live>& live_handle() const { return live_; }
    // POSTs in progress (at most kMaxPosts).
    std::atomic<size_t>& posts() { return posts_; }

private:
    const std::string token_;
    const std::shared_ptr<live::Live> live_;
    mutable std::shared_mutex view_mu_;
    std::shared_ptr<const View> view_;
    const std::unique_ptr<Source> source_;
    std::mutex watch_mu_;
    uint64_t fingerprint_ = 0;
    std::chrono::steady_clock::time_point last_check_;
    std::atomic<size_t> posts_{0};
};

}  // namespace transformer_kolu::viz::server
