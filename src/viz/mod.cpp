// The `viz` command: options, then the start-up in its fixed order, then the server, which serves
// until the process is stopped.
//
//   viz --port 0 --lang ja
//     -> clone root, kolu/parts.json, own path, manifest, weights, golden dir, tokenizer
//     -> language, jobs, bind (before the build, so a taken port fails fast)
//     -> build (status 3), kernel, marks scan, story cases, banner
//     -> workspace, participant, first page (version 1), live state, token, site, server
//     -> address line (and --open), accept loop
#include "viz/mod.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <variant>

#include "cli.hpp"
#include "launch.hpp"
#include "launch_orphans.hpp"
#include "marks.hpp"
#include "qent_core/text.hpp"
#include "runner.hpp"
#include "story.hpp"
#include "viz/kernel.hpp"
#include "viz/live/mod.hpp"
#include "viz/open.hpp"
#include "viz/options.hpp"
#include "viz/parts/participant.hpp"
#include "viz/server/listener.hpp"
#include "viz/server/routes.hpp"
#include "viz/server/site.hpp"
#include "viz/workspace.hpp"

namespace transformer_kolu::viz {
namespace fs = std::filesystem;

namespace {

// Standard output line; a closed or failing stdout does not stop the server.
void out_line(const std::string& line) { (void)cli::write_all(1, line + "\n"); }

int fail(const std::string& message, int status) {
    cli::print_error(message);
    return status;
}

// Parts may leave children behind. viz takes in what escapes their process groups (a child
// subreaper) and ends what a call left when that call ends, never what another call, the build
// or the browser still needs (launch::keep_orphans); when viz itself is stopped by a signal it
// starts nothing more, ends every program still running and all that is left, then dies of that
// signal as before. The signals are taken by one thread with sigwait, since the cleanup is no
// work for a handler.
void end_runs_on_signals() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stops, sig);
    // Blocked before any other thread starts (the orphan reaper is the first), so every later
    // thread inherits the mask; started programs get an empty mask from the launcher.
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    launch::keep_orphans();
    launch::detach([stops] {
        int sig = 0;
        while (::sigwait(&stops, &sig) != 0) {
        }
        launch::end_all_runs();
        ::signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(sig);
    });
}

int run_with(const Options& o) {
    end_runs_on_signals();
    std::error_code ec;
    const fs::path root = fs::current_path(ec);
    if (ec) return fail("cannot read the current directory: " + qent_core::text::os_error_text(ec.value()), 1);
    // Only a manifest that is not there is the wrong folder; one that cannot be looked at (a
    // parent the user may not enter) is reported as test and status report it.
    const fs::path manifest_path = root / "kolu/parts.json";
    const bool is_file = fs::is_regular_file(manifest_path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        return fail(manifest_path.string() + ": " + qent_core::text::os_error_text(ec.value()), 1);
    if (!is_file) {
        return fail("no kolu/parts.json in " + root.string() + ": viz runs from the clone root, like test.", 2);
    }
    auto bin = launch::own_executable();
    if (!bin.ok()) return fail("cannot locate the transformer-kolu binary: " + bin.error(), 1);
    auto manifest = runner::manifest_at(root);
    if (!manifest.ok()) return fail(manifest.error().message, 2);
    const fs::path kolu_dir = root / "kolu";
    auto model = runner::resolve_model(root, o.model);
    if (!model.ok()) return fail(model.error(), 1);
    auto golden = runner::resolve_golden_dir(root, o.dir);
    if (!golden.ok()) return fail(golden.error(), 1);
    const std::optional<fs::path> tokenizer = launch::resolve_tokenizer(root);
    const std::string lang = o.lang ? *o.lang : session_lang(root);
    const size_t jobs = o.jobs ? static_cast<size_t>(*o.jobs) : default_jobs();

    // Before anything is bound or built: without secure random bytes the token would be guessable.
    if (auto random = server::random_ready(); !random.ok()) return fail(random.error(), 1);
    auto listener = server::bind(o.port);
    if (!listener.ok()) return fail(listener.error(), 1);
    launch::ChildEnv env{*bin, *model, tokenizer, true};
    if (auto entry = manifest->find("build"); entry != manifest->end()) {
        if (build(o.timeout_scale, entry->second, kolu_dir, env)) {
            listener->close();
            return 3;
        }
    }
    auto kernel = kernel::Kernel::load(model->string(),
                                       tokenizer ? std::optional<std::string>(tokenizer->string()) : std::nullopt);
    if (!kernel.ok()) return fail(kernel.error(), 1);
    const marks::Scan scan = marks::scan(kolu_dir, *manifest);
    std::vector<story::StoryCase> story;
    if (auto loaded = story::load(*golden); loaded.ok()) {
        story = std::move(*loaded);
    } else {
        const std::string warning =
            "warning: " + loaded.error() + " (the page has no story prompts to check its steps against)\n";
        (void)!std::fwrite(warning.data(), 1, warning.size(), stderr);
    }
    out_line(banner(*manifest, scan));

    auto workspace = std::make_unique<Workspace>();
    workspace->root = root;
    workspace->kolu_dir = kolu_dir;
    workspace->env = env;
    workspace->lang = lang;
    workspace->story = story;
    workspace->kernel = *kernel;
    workspace->jobs = jobs;
    workspace->timeout_scale = o.timeout_scale;
    auto participant = std::make_shared<parts::Participant>(*manifest, kolu_dir, env, jobs, o.timeout_scale);
    auto first = workspace->view(*manifest, scan, *participant, 1, std::nullopt);
    if (!first.ok()) return fail(first.error(), 1);
    auto live = std::make_shared<live::Live>(participant, *kernel, story, 1, [](const std::string& line) {
        const std::string text = line + "\n";
        (void)!std::fwrite(text.data(), 1, text.size(), stderr);
    });
    const std::string token = server::random_hex();
    auto site = std::make_shared<server::Site>(token, live, std::make_shared<const server::View>(std::move(*first)),
                                               std::move(workspace));
    auto srv = server::Server::create(std::move(*listener), [site](server::Socket s, uint16_t port) {
        server::serve_one(std::move(s), site, port, server::kReadTimeout);
    });
    if (!srv.ok()) return fail(srv.error(), 1);
    const std::string address = "http://127.0.0.1:" + std::to_string(srv->port()) + "/" + token + "/";
    if (o.open) {
        out_line("  " + address + "   (opened in your browser \u2014 Ctrl-C to stop)");
        if (auto opened = open::open(address); !opened.ok()) {
            const std::string line = "could not open a browser (" + opened.error() + "): open the address above yourself\n";
            (void)!std::fwrite(line.data(), 1, line.size(), stderr);
        }
    } else {
        out_line("  " + address + "   (open it in your browser \u2014 Ctrl-C to stop)");
    }
    srv->run();
}

}  // namespace

int viz_command(const Args& args) {
    auto parsed = parse_options(args);
    if (std::holds_alternative<Help>(parsed)) return cli::print_usage(kVizUsage);
    if (auto* e = std::get_if<OptionError>(&parsed)) return cli::usage_error(e->message, kVizUsage);
    return run_with(std::get<Options>(parsed));
}

}  // namespace transformer_kolu::viz
