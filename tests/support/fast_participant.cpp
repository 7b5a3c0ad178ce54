/*
 * Writes a test participant whose kolu/parts.json sends every named part to the fast_part program,
 * plus a tiny model and matching tokenizer for it to answer from. write_fast_participant builds
 * one argv per part, using the part's entry in variants or else extra, and writes them as a JSON
 * object keyed by part name. write_small_world writes the model through write_q4_file, gives the
 * tokenizer merges rising scores, and pads them to 300 pieces.
 */
#include "support/fast_participant.hpp"

#include <nlohmann/json.hpp>

#include "support/model_writer.hpp"
#include "support/tmpdir.hpp"
#include "support/tokenizer_writer.hpp"

namespace kolu_test {

namespace fs = std::filesystem;

fs::path fast_part_path() { return fs::path(KOLU_TEST_BIN_DIR) / "fast_part"; }

const std::vector<std::string>& ladder_parts() {
    static const std::vector<std::string> names{"tokenize", "softmax", "rmsnorm", "rope",
                                                "attention_head", "mha", "ffn", "block",
                                                "forward", "sample", "generate"};
    return names;
}

void write_fast_participant(const fs::path& root,
                            const std::map<std::string, std::vector<std::string>>& variants,
                            const std::vector<std::string>& parts,
                            const std::vector<std::string>& extra) {
    nlohmann::json manifest = nlohmann::json::object();
    for (const auto& p : parts) {
        std::vector<std::string> argv{fast_part_path().string(), p};
        auto v = variants.find(p);
        // A part listed in variants takes only its own arguments; extra is not appended to them.
        const auto& more = v == variants.end() ? extra : v->second;
        argv.insert(argv.end(), more.begin(), more.end());
        manifest[p] = argv;
    }
    write_file(root / "kolu" / "parts.json", manifest.dump(2) + "\n");
}

SmallWorld write_small_world(const fs::path& root) {
    ModelSpec shape;
    shape.config = {8, 16, 2, 2, 2, 300, 32, true};
    shape.group_size = 4;
    shape.seed = 7;
    shape.scale = 4.0f;
    SmallWorld w{root / "model.q4", root / "model" / "tokenizer.json"};
    write_q4_file(w.model, shape);
    TokenizerSpec tok;
    float score = 0.0f;
    // Each piece scores one more than the one before it, so a longer prefix outranks its shorter
    // ones: "T" scores 1, "Th" 12 and "There" 15.
    for (const char* piece : {"T", "h", "e", "r", "w", "a", "s", "b", "i", "g", "t", "Th", "The",
                              "Ther", "There", " w", " wa", " was", " a", " b", " bi", " big",
                              " t", " tr", " tre", " tree", " wi", " wit", " with"})
        tok.merges.push_back({piece, score += 1.0f});
    // Pads with placeholder pieces of score -100 until first_merge_id plus the merge count reaches
    // 300, the model's vocab_size, so tokenizer and model agree on the id range.
    while (TokenizerSpec::first_merge_id + tok.merges.size() < 300)
        tok.merges.push_back({"<pad" + std::to_string(tok.merges.size()) + ">", -100.0f});
    // The tokenizer goes in root/model/, which is created here before the tokenizer is written
    // into it.
    std::filesystem::create_directories(w.tokenizer.parent_path());
    write_tokenizer_file(w.tokenizer, tok);
    return w;
}

}  // namespace kolu_test
