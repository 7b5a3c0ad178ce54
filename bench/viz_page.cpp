// The visualizer's page per request: the assembled page of the course-sized model (its 32,000-piece
// vocabulary in the page data) rendered with a fresh nonce, one copy with precomputed offsets.
// The page's size is reported as the `page_bytes` counter.
#include <benchmark/benchmark.h>

#include "marks.hpp"
#include "support/course_writer.hpp"
#include "support/tmpdir.hpp"
#include "viz/data/page_data.hpp"
#include "viz/page/assembly.hpp"
#include "viz/server/listener.hpp"

namespace {
using namespace transformer_kolu;

const viz::page::Page& course_page() {
    static const viz::page::Page page = [] {
        kolu_test::TempDir dir;
        kolu_test::course::write_files(dir.path(), kolu_test::course::default_seed);
        auto kernel = viz::kernel::Kernel::load((dir / "model.q4").string(), (dir / "model/tokenizer.json").string());
        if (!kernel.ok()) throw std::runtime_error(kernel.error());
        const marks::Scan scan;
        const auto data = viz::data::inline_data(**kernel, scan, {}, "There was a big tree with", 1,
                                                 {"forward", "softmax", "tokenize"});
        auto page = viz::page::assemble(data, "en");
        if (!page.ok()) throw std::runtime_error(page.error());
        return *page;
    }();
    return page;
}

void BM_PageRenderWithFreshNonce(benchmark::State& state) {
    const viz::page::Page& page = course_page();
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string html = page.render(viz::server::random_hex());
        bytes = html.size();
        benchmark::DoNotOptimize(html.data());
    }
    state.counters["page_bytes"] = static_cast<double>(bytes);
    state.counters["script_tags"] = static_cast<double>(page.script_offsets.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PageRenderWithFreshNonce)->Unit(benchmark::kMicrosecond);

void BM_PageAssembly(benchmark::State& state) {
    const viz::page::Page& page = course_page();  // built once, outside the timing
    (void)page;
    const qent_core::json::Value data = {{"prompt", "There was a big tree with"}, {"version", 1}};
    for (auto _ : state) {
        auto assembled = viz::page::assemble(data, "ja");
        benchmark::DoNotOptimize(assembled.ok());
    }
}
BENCHMARK(BM_PageAssembly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
