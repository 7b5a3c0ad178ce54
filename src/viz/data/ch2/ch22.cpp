// Section 2.2: the last position's vector followed through every stage of their forward, each
// stage scored against the whole table, placed on three principal axes beside a seeded cloud of
// other rows and one marker for the rows that all point the same way.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "viz/data/ch2/mt.hpp"
#include "viz/data/ch2/pieces.hpp"
#include "viz/data/pca.hpp"

namespace transformer_kolu::viz::data::ch2 {

using qent_core::err;

namespace {

constexpr size_t kCloud = 2000;       // grey rows drawn at most
constexpr uint64_t kCloudSeed = 22;
constexpr uint64_t kFirstExample = 259;  // same-direction examples start past the byte tokens
constexpr size_t kExamples = 6;

using Xyz = std::array<double, 3>;

// Passes over the whole table go in blocks of rows, one block at a time on each of `each`'s
// threads.
constexpr size_t kBlock = 2048;
size_t blocks(size_t n) { return (n + kBlock - 1) / kBlock; }

Value xyz_json(const Xyz& p, double scale, unsigned places) {
    Value out = Value::array();
    for (double c : p) out.push_back(round(places, c * scale));
    return out;
}

}  // namespace

namespace pieces {

Cloud sample_cloud(const Table& table, const std::vector<uint64_t>& labelled) {
    const size_t V = table.rows.size();
    Cloud c;
    // Byte-identical groups: (count, first id) per bit pattern, found through an open-addressed
    // table of group numbers keyed by each row's hash (one pass over the rows, no allocation per
    // row).
    std::vector<size_t> hashes(V);
    const BitsHash hash;
    each(blocks(V), [&](size_t b) {
        for (size_t i = b * kBlock; i < std::min(V, (b + 1) * kBlock); ++i) hashes[i] = hash(Bits{table.rows[i]});
    });
    size_t cap = 16;
    while (cap < 2 * V) cap <<= 1;
    constexpr size_t kEmpty = SIZE_MAX;
    std::vector<size_t> slots(cap, kEmpty);
    std::vector<std::pair<uint64_t, uint64_t>> list;
    for (size_t i = 0; i < V; ++i) {
        for (size_t pos = hashes[i] & (cap - 1);; pos = (pos + 1) & (cap - 1)) {
            if (slots[pos] == kEmpty) {
                slots[pos] = list.size();
                list.emplace_back(1, i);
                break;
            }
            auto& g = list[slots[pos]];
            if (hashes[g.second] == hashes[i] && Bits{table.rows[g.second]} == Bits{table.rows[i]}) {
                ++g.first;
                break;
            }
        }
    }
    // The two largest groups, ties to the smaller first id.
    const auto bigger = [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    };
    std::partial_sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(2, list.size())),
                      list.end(), bigger);
    if (!list.empty()) {
        c.rep = list[0].second;
        c.identical = list[0].first + (list.size() > 1 ? list[1].first : 0);
    }

    std::vector<char> flagged(V, 0);
    if (V > 0) {
        const auto& rr = table.rows[c.rep];
        const std::vector<double> r(rr.begin(), rr.end());
        const double r_norm = table.norms.at(c.rep);
        std::vector<double> dots(V);
        each(blocks(V), [&](size_t b) {
            const size_t begin = b * kBlock, n = std::min(V, begin + kBlock) - begin;
            const auto d = pieces::dots(std::span(table.rows).subspan(begin, n), r);
            std::copy(d.begin(), d.end(), dots.begin() + static_cast<std::ptrdiff_t>(begin));
        });
        for (size_t i = 0; i < V; ++i) {
            const double den = table.norms.at(i) * r_norm;
            if (!(den > 0.0)) continue;
            if (dots[i] / den > 0.9999) {
                c.same.push_back(i);
                flagged[i] = 1;
            }
        }
    }
    for (uint64_t id : labelled) flagged.at(id) = 1;
    std::vector<uint64_t> candidates;
    for (size_t i = 0; i < V; ++i)
        if (!flagged[i]) candidates.push_back(i);
    c.candidates = candidates.size();
    mt::Random random(kCloudSeed);
    auto drawn = random.sample(candidates, std::min<uint64_t>(candidates.size(), kCloud));
    if (drawn) c.ids = std::move(*drawn);
    std::sort(c.ids.begin(), c.ids.end());
    return c;
}

}  // namespace pieces

Outcome ch22(const Ctx& ctx, const PathInputs& in, const Table& table, Value& verify) {
    const auto& stages = in.prompt.stages;
    const auto& ids = in.prompt.ids;
    const auto& picks = in.prompt.picks;
    if (stages.empty() || ids.empty() || picks.empty())
        throw std::out_of_range("chapter 2's path needs a stage, a prompt id and a pick");
    const size_t V = table.rows.size();
    const size_t t = ids.size() - 1;
    const size_t L = stages.size() - 1;
    const size_t P = L + 2;
    const uint64_t input = ids[t];
    const uint64_t pick = picks[0];

    // 1. The pick must be a row.
    if (pick >= V)
        return err(app_error("1.1's first pick, " + std::to_string(pick) + ", is not a row"));

    // 2. The path: the last position at every stage, then h.
    std::vector<std::vector<double>> path;
    for (size_t k = 0; k <= L; ++k) {
        if (t >= stages[k].size())
            throw std::out_of_range("stage " + std::to_string(k) + " holds " +
                                    std::to_string(stages[k].size()) + " rows; position " +
                                    std::to_string(t) + " needs row " + std::to_string(t));
        path.push_back(pieces::numbers(stages[k][t]));
    }
    path.push_back(in.h);

    // 3. Every stage scored against every row in one product. A row of the wrong width is the
    // fault of the part that answered it, not of the kernel.
    const size_t dim = ctx.kernel.checkpoint().config().dim;
    Rows narrowed;
    for (size_t k = 0; k < P; ++k) {
        if (path[k].size() != dim) {
            const std::string what = k == P - 1 ? "rmsnorm" : k == 0 ? "kernel" : "block";
            const std::string of = k == P - 1 ? "the final rmsnorm's \"y\""
                                              : "layer " + std::to_string(k - 1) + "'s \"ys\" row " +
                                                    std::to_string(t);
            return err(CallError{what, {}, of + " has " + std::to_string(path[k].size()) +
                                               " numbers, expected " + std::to_string(dim) +
                                               ": one per model dimension", {}});
        }
        narrowed.push_back(narrow(path[k]));
    }
    auto scores = ctx.kernel.matmul("output", narrowed);
    if (!scores) return err(kernel_error(std::move(scores).error()));

    const auto probs_of = [&](size_t k) -> const std::vector<double>& {
        return in.lens_probs.at(std::min(k, L));
    };
    const auto prob_name = [&](size_t k) {
        return "their softmax of lens row " + std::to_string(std::min(k, L));
    };

    // Each stage's scans of the whole table and of its lens' probabilities (its cosines, their
    // best, its lens' best three), side by side; the checked reads below stay in stage order.
    struct Scans {
        double len = 0.0;
        std::vector<double> cos;
        std::vector<size_t> nearest, lens_top;
    };
    std::vector<Scans> scans(P);
    each(P, [&](size_t k) {
        auto& sc = scans[k];
        if (std::min(k, L) < in.lens_probs.size()) sc.lens_top = rank(in.lens_probs[std::min(k, L)], 3);
        if (k >= scores->size()) return;
        double ss = 0.0;
        for (double x : path[k]) ss += x * x;
        sc.len = std::sqrt(ss);
        const auto& score = (*scores)[k];
        const size_t m = std::min(score.size(), table.norms.size());
        sc.cos.resize(m);
        for (size_t j = 0; j < m; ++j) {
            const double den = sc.len * table.norms[j];
            sc.cos[j] = den > 0.0 ? static_cast<double>(score[j]) / den : 0.0;
        }
        sc.nearest = rank(sc.cos, 1);
    });

    // 4. Labelled ids: the input, each stage's most probable id, the pick; first occurrence kept.
    std::vector<uint64_t> labelled{input};
    for (size_t k = 0; k < P; ++k) {
        (void)probs_of(k);
        const auto& top = scans[k].lens_top;  // the best three begin with the best one
        if (top.empty()) throw std::out_of_range(prob_name(k) + " is empty");
        labelled.push_back(top[0]);
    }
    labelled.push_back(pick);
    {
        std::vector<uint64_t> seen;
        for (uint64_t id : labelled)
            if (std::find(seen.begin(), seen.end(), id) == seen.end()) seen.push_back(id);
        labelled = std::move(seen);
    }
    for (uint64_t id : labelled)
        if (id >= V)
            throw std::out_of_range("labelled id " + std::to_string(id) + " is beyond the table's " +
                                    std::to_string(V) + " rows");

    // 5. Path entries.
    Value entries = Value::array();
    for (size_t k = 0; k < P; ++k) {
        (void)scores->at(k);  // a short product stops here, as it always has
        const double len = scans[k].len;
        const auto& cos = scans[k].cos;
        const std::string cos_name = "the cosines of stage " + std::to_string(k);
        Value e = Value::object();
        e["norm"] = round(3, len);
        e["cos_in"] = round(4, pieces::at(cos, input, cos_name));
        e["cos_pick"] = round(4, pieces::at(cos, pick, cos_name));
        const auto& nearest = scans[k].nearest;
        if (nearest.empty()) throw std::out_of_range(cos_name + " are empty");
        e["cos_nearest"] = pieces::scored(ctx, nearest[0], "cos", cos[nearest[0]], 4);
        uint64_t best = labelled[0];
        for (uint64_t id : labelled)
            if (pieces::at(cos, id, cos_name) > cos[best]) best = id;
        e["nn_labelled_288"] = best;
        const auto& pr = probs_of(k);
        Value lens = Value::array();
        for (size_t id : scans[k].lens_top) lens.push_back(pieces::scored(ctx, id, "p", pr[id], 4));
        e["lens"] = std::move(lens);
        const double pick_p = pieces::at(pr, pick, prob_name(k));
        e["pick_rank"] = 1 + pieces::above(pr, pick_p);
        e["pick_p"] = round(4, pick_p);
        entries.push_back(std::move(e));
    }

    // 6. Fit the view on the unit path points and the pick's unit row, oriented so that the
    // final stage lies on the positive side of every axis.
    std::vector<std::vector<double>> points;
    for (const auto& v : path) points.push_back(unit(v));
    points.push_back(table.unit(pick));
    pca::View view = pca::fit(points);
    {
        const Xyz last = view.project(points[P - 1]);
        for (size_t a = 0; a < 3; ++a)
            if (last[a] < 0.0)
                for (double& x : view.axes[a]) x = -x;
    }

    // 7. Scale: the largest coordinate of any point becomes 1.
    std::vector<Xyz> projected;
    double M = 0.0;
    for (const auto& p : points) {
        projected.push_back(view.project(p));
        for (double c : projected.back()) M = pieces::max_num(M, std::fabs(c));
    }
    const double scale = M > 0.0 ? 1.0 / M : 1.0;

    // 8. The angle the final norm turns the last block's output by.
    double c = pieces::dot(points[L], points[L + 1]);
    if (std::isnan(c) || c < -1.0) c = -1.0;
    if (c > 1.0) c = 1.0;
    const double angle = round(2, std::acos(c) * 57.29577951308232);

    // 9. The cloud and the same-direction rows.
    const pieces::Cloud cloud = pieces::sample_cloud(table, labelled);
    std::vector<std::vector<double>> cloud_units(cloud.ids.size());
    std::vector<Xyz> cloud_points(cloud.ids.size());
    constexpr size_t kUnits = 256;  // cloud rows per block
    each((cloud.ids.size() + kUnits - 1) / kUnits, [&](size_t b) {
        for (size_t i = b * kUnits; i < std::min(cloud.ids.size(), (b + 1) * kUnits); ++i) {
            cloud_units[i] = table.unit(cloud.ids[i]);
            cloud_points[i] = view.project(cloud_units[i]);
        }
    });
    Value cloud_xyz = Value::array();
    for (const Xyz& p : cloud_points) cloud_xyz.push_back(xyz_json(p, scale, 3));
    const double cloud_kept = view.kept(cloud_units);

    // 10. Path positions.
    for (size_t k = 0; k < P; ++k) entries[k]["xyz"] = xyz_json(projected[k], scale, 4);

    // 11. The input's and the pick's own rows.
    Value named = Value::array();
    for (uint64_t id : labelled) {
        if (id != input && id != pick) continue;
        Value e = pieces::token(ctx, id);
        e["xyz"] = xyz_json(id == pick ? projected[P] : projected[0], scale, 4);
        e["row_norm"] = round(4, table.norms.at(id));
        named.push_back(std::move(e));
    }

    // 12. Tying: the row each next call starts from is the classifier's row of the pick before.
    const std::vector<uint32_t> tied(picks.begin(), picks.end() - 1);
    auto embedded = ctx.kernel.embed(tied);
    if (!embedded) return err(kernel_error(std::move(embedded).error()));
    const std::vector<size_t> tied_rows(tied.begin(), tied.end());
    auto classifier = kernel_weight_rows(ctx.kernel, "output", tied_rows);
    if (!classifier) return err(kernel_error(std::move(classifier).error()));
    double d = 0.0;
    for (size_t i = 0; i < std::min(embedded->size(), classifier->size()); ++i) {
        const auto& e = (*embedded)[i];
        const auto& o = (*classifier)[i];
        for (size_t j = 0; j < std::min(e.size(), o.size()); ++j)
            d = pieces::max_num(d, std::fabs(static_cast<double>(e[j]) - static_cast<double>(o[j])));
    }
    verify["ch22_tying"] = d == 0.0 && !tied.empty();

    // 13. The pick is the most probable id after the last layer.
    const auto& last_probs = in.lens_probs.at(L);
    verify["ch22_pick_rank1"] =
        pieces::above(last_probs, pieces::at(last_probs, pick, prob_name(L))) == 0;

    // The marker of the same-direction rows.
    const Xyz marker = view.project(table.unit(cloud.rep));

    // 14. Assembly.
    const auto& last_logits = in.lens_logits.at(L);
    Value step = Value::object();
    step["step"] = 0;
    step["input"] = pieces::token(ctx, input);
    step["pick"] = pieces::token(ctx, pick);
    step["pick_logit"] = round(4, pieces::at(std::span<const float>(last_logits), pick,
                                             "the kernel's lens logits of stage " + std::to_string(L)));
    step["pick_p"] = round(4, last_probs[pick]);
    step["path"] = std::move(entries);

    Value cloud_json = Value::object();
    cloud_json["ids"] = cloud.ids;
    cloud_json["xyz"] = std::move(cloud_xyz);
    cloud_json["sampling"] =
        thousands(cloud.ids.size()) + " rows drawn with random.Random(22).sample from the " +
        thousands(cloud.candidates) +
        " rows that are neither labelled nor in the shared 'unused tokens' row";

    Value examples = Value::array();
    for (uint64_t id : cloud.same) {
        if (examples.size() == kExamples) break;
        if (id >= kFirstExample) examples.push_back(pieces::token(ctx, id));
    }
    Value unused = Value::object();
    unused["count"] = static_cast<uint64_t>(cloud.same.size());
    unused["byte_identical_to_two_patterns"] = cloud.identical;
    unused["rep_id"] = static_cast<uint64_t>(cloud.rep);
    unused["examples"] = std::move(examples);
    unused["xyz"] = xyz_json(marker, scale, 4);
    unused["row_norm"] = round(4, table.norms.at(cloud.rep));
    unused["logit_step0"] =
        round(4, pieces::at(std::span<const float>(last_logits), cloud.rep,
                            "the kernel's lens logits of stage " + std::to_string(L)));
    unused["note"] =
        thousands(cloud.same.size()) + " of the " + thousands(V) +
        " rows point the same way (cosine > 0.9999 with each other; " + thousands(cloud.identical) +
        " are byte-identical copies of two rows): most likely tokens the training stories never "
        "used (a guess: nothing here reads the corpus). Drawn as one marker.";

    Value fitted = Value::object();
    fitted["path_points"] = static_cast<uint64_t>(P);
    fitted["rows"] = Value::array({pick});
    Value projection = Value::object();
    projection["fitted_on"] = std::move(fitted);
    double kept = -0.0;
    Value by_axis = Value::array();
    for (double s : view.shares) {
        kept += s;
        by_axis.push_back(round(4, s));
    }
    projection["variance_kept"] = round(4, kept);
    projection["variance_by_axis"] = std::move(by_axis);
    projection["cloud_variance_kept"] = round(4, cloud_kept);

    Value tying = Value::object();
    tying["steps_checked"] = static_cast<uint64_t>(tied.size());
    tying["max_abs_diff_as_float32"] = d;
    tying["note"] =
        "kernel embed of each pick (the row the next call starts from) against kernel weight "
        "output's row of the same pick, float32; kernel requests only";
    Value checks = Value::object();
    checks["stage0_equals_output_row_of_previous_pick"] = std::move(tying);

    Value out = Value::object();
    out["steps"] = Value::array({std::move(step)});
    out["labelled"] = std::move(named);
    out["cloud"] = std::move(cloud_json);
    out["unused_row"] = std::move(unused);
    out["projection"] = std::move(projection);
    out["angle_stage6_last_deg"] = angle;
    out["checks"] = std::move(checks);
    return out;
}

}  // namespace transformer_kolu::viz::data::ch2
