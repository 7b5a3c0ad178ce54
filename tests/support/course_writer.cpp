#include "support/course_writer.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

#include "qent_core/quant.hpp"
#include "support/tmpdir.hpp"
#include "support/tokenizer_writer.hpp"

namespace kolu_test::course {

using qent_core::weights::WeightName;

namespace {

constexpr size_t kVocab = 32000;

// The vocabulary of short children's stories, most common first.
constexpr std::string_view kWords[] = {
    "the", "and", "a", "to", "was", "he", "she", "it", "of", "in", "they", "you", "her", "his",
    "said", "with", "on", "that", "for", "is", "I", "had", "at", "but", "not", "were", "be", "all",
    "so", "one", "day", "we", "up", "there", "them", "then", "what", "this", "can", "out", "very",
    "big", "little", "time", "once", "upon", "saw", "have", "play", "do", "wanted", "happy", "went",
    "him", "did", "as", "from", "are", "like", "an", "me", "my", "go", "could", "into", "loved",
    "friend", "friends", "mom", "help", "will", "tree", "named", "girl", "boy", "by", "no", "see",
    "too", "around", "when", "fun", "park", "felt", "sad", "their", "made", "look", "now", "came",
    "how", "your", "got", "back", "good", "new", "would", "each", "other", "just", "find", "ball",
    "about", "home", "thank", "toy", "dog", "cat", "bird", "sun", "run", "ran", "many", "fast",
    "sky", "red", "blue", "green", "yellow", "small", "long", "old", "nice", "kind", "best", "more",
    "learned", "lesson", "careful", "always", "never", "again", "together", "away", "down", "over",
    "under", "inside", "outside", "after", "before", "because", "some", "something", "everyone",
    "every", "found", "saw", "asked", "smiled", "laughed", "played", "jumped", "walked", "looked",
    "started", "decided", "tried", "shared", "opened", "ate", "eat", "food", "cake", "apple",
    "water", "flower", "flowers", "garden", "house", "room", "bed", "box", "car", "boat", "fish",
    "frog", "bear", "bunny", "duck", "mouse", "lion", "rabbit", "puppy", "kitty", "mommy", "daddy",
    "dad", "mama", "papa", "family", "sister", "brother", "baby", "teacher", "school", "book",
    "story", "game", "games", "music", "song", "sing", "dance", "hat", "shoe", "shoes", "ship",
    "sea", "beach", "sand", "rock", "hill", "forest", "woods", "road", "town", "world", "moon",
    "star", "stars", "rain", "snow", "wind", "cloud", "clouds", "warm", "cold", "hot", "wet", "dry",
    "dark", "bright", "light", "pretty", "beautiful", "funny", "silly", "brave", "scared", "angry",
    "tired", "hungry", "excited", "surprised", "curious", "proud", "gentle", "strong", "soft",
    "shiny", "special", "favorite", "magic", "secret", "treasure", "adventure", "idea", "Lily",
    "Tim", "Tom", "Sue", "Ben", "Max", "Mia", "Sam", "Anna", "Jack", "Lucy", "Timmy", "Sara",
    "know", "think", "thought", "want", "need", "make", "take", "took", "give", "gave", "get",
    "come", "say", "tell", "told", "hear", "heard", "feel", "keep", "kept", "hold", "held", "let",
    "put", "stop", "start", "open", "close", "climb", "climbed", "fly", "flew", "swim", "walk",
    "jump", "hug", "hugged", "cry", "cried", "laugh", "smile", "share", "clean", "fix", "fixed",
    "build", "built", "draw", "paint", "read", "write", "sleep", "slept", "wake", "woke", "live",
    "lived", "love", "like", "liked", "try", "listen", "watch", "wait", "waited", "show", "showed",
    "bring", "brought", "catch", "caught", "throw", "threw", "pick", "picked", "hide", "hid",
    "seek", "lost", "win", "won", "fall", "fell", "grow", "grew", "who", "where", "why", "which",
    "yes", "oh", "wow", "please", "sorry", "hello", "hi", "bye", "Mom", "Dad", "two", "three",
    "first", "last", "next", "soon", "later", "still", "only", "also", "even", "really", "too",
    "here", "if", "or", "off", "our", "us", "its", "because", "than", "well", "much", "way", "long",
    "high", "low", "near", "far", "top", "bottom", "side", "end", "place", "thing", "things",
    "people", "man", "woman", "lady", "king", "queen", "prince", "princess", "dragon", "monster",
    "castle", "door", "window", "table", "chair", "cup", "plate", "spoon", "bread", "milk",
    "cookie", "cookies", "candy", "juice", "pie", "soup", "lunch", "dinner", "breakfast", "morning",
    "night", "today", "tomorrow", "yesterday", "happily", "quickly", "slowly", "loudly", "softly",
    "suddenly", "finally", "ever", "after", "end",
};

// English letter frequencies (per mille), to order the sub-word letter runs the way a trained
// vocabulary would: common runs first.
constexpr int kLetterFreq[26] = {82, 15, 28, 43, 127, 22, 20, 61, 70, 2, 8, 40, 24,
                                 67, 75, 19, 1,  60, 63, 91, 28, 10, 24, 2, 20, 1};

std::string capitalised(std::string_view w) {
    std::string s(w);
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = char(s[0] - 'a' + 'A');
    return s;
}

double run_weight(std::string_view s) {
    double w = 1.0;
    for (char c : s)
        if (c >= 'a' && c <= 'z') w *= kLetterFreq[c - 'a'];
    return w;
}

}  // namespace

const std::vector<std::string_view>& words() {
    static const std::vector<std::string_view> list = [] {
        std::vector<std::string_view> out;
        std::set<std::string_view> seen;
        for (std::string_view w : kWords)
            if (seen.insert(w).second) out.push_back(w);
        return out;
    }();
    return list;
}

Vocabulary vocabulary() {
    Vocabulary v;
    v.pieces = tokenizer_pieces(TokenizerSpec{});
    v.scores = tokenizer_scores(TokenizerSpec{});
    std::set<std::string> taken(v.pieces.begin(), v.pieces.end());

    // Every prefix of two characters or more of every word form. Shorter prefixes come first and
    // score higher, as the earliest merges of a trained vocabulary do; the greedy merge needs only
    // that they all exist and outscore the sub-word runs, so that a listed word always ends as one
    // piece whatever order its inner merges take.
    std::vector<std::string> forms;
    for (std::string_view w : words())
        for (const std::string& f : {std::string(w), " " + std::string(w), capitalised(w),
                                     " " + capitalised(w)})
            forms.push_back(f);
    std::vector<std::string> prefixes;
    size_t longest = 0;
    for (const auto& f : forms) longest = std::max(longest, f.size());
    for (size_t len = 2; len <= longest; ++len)
        for (const auto& f : forms)
            if (f.size() >= len) {
                std::string p = f.substr(0, len);
                if (taken.insert(p).second) prefixes.push_back(p);
            }

    // Single printable characters: every ASCII character stands for itself rather than falling back
    // to its byte piece. They are never merge results, so their scores come last.
    std::vector<std::string> singles;
    for (char c = '!'; c <= '~'; ++c)
        if (taken.insert(std::string(1, c)).second) singles.emplace_back(1, c);

    // Sub-word runs fill the rest: letter pairs and triples, bare and after a space, commonest
    // first.
    const size_t room = kVocab - v.pieces.size() - prefixes.size() - singles.size();
    std::vector<std::pair<double, std::string>> runs;
    for (char a = 'a'; a <= 'z'; ++a)
        for (char b = 'a'; b <= 'z'; ++b) {
            std::string two{a, b};
            runs.emplace_back(run_weight(two) * 100.0, two);
            runs.emplace_back(run_weight(two) * 100.0, " " + two);
            for (char c = 'a'; c <= 'z'; ++c) {
                std::string three{a, b, c};
                runs.emplace_back(run_weight(three), three);
                runs.emplace_back(run_weight(three) * 0.5, " " + three);
            }
        }
    std::stable_sort(runs.begin(), runs.end(),
                     [](const auto& x, const auto& y) { return x.first > y.first; });
    std::vector<std::string> fillers;
    for (auto& r : runs) {
        if (fillers.size() == room) break;
        if (taken.insert(r.second).second) fillers.push_back(std::move(r.second));
    }
    if (fillers.size() != room) throw std::logic_error("not enough sub-word runs to fill the vocabulary");

    // Scores fall by one per piece in id order: distinct, exact in f32.
    float score = -1.0f;
    for (auto* group : {&prefixes, &fillers, &singles})
        for (auto& p : *group) {
            v.pieces.push_back(std::move(p));
            v.scores.push_back(score);
            score -= 1.0f;
        }
    return v;
}

ModelSpec model_spec(uint64_t seed) {
    ModelSpec s;
    s.config = {288, 768, 6, 6, 6, kVocab, 256, true};
    s.group_size = 64;
    s.seed = seed;
    s.scale = 1.0f;
    return s;
}

Q4Model model(uint64_t seed) {
    Q4Model m = make_q4_model(model_spec(seed));
    // Nibble -8 becomes 0: the values -7..7 are symmetric, so no product carries a common offset.
    for (auto& s : m.sections)
        for (uint8_t& b : s.packed) {
            if ((b & 0x0f) == 0x08) b &= 0xf0;
            if ((b & 0xf0) == 0x80) b &= 0x0f;
        }
    // Classifier rows (the embedding doubles as the classifier) set how often a piece wins a greedy
    // step: whole words after a space and sentence punctuation are boosted, so that continuations
    // read as words; sub-word pieces are damped; the special, byte and space rows are nearly silent.
    const Vocabulary v = vocabulary();
    std::map<std::string, float> gains{{".", 1.8f}, {",", 1.8f}, {"!", 1.6f}, {"?", 1.6f}};
    for (std::string_view w : words()) gains.emplace(" " + capitalised(w), 1.3f);
    for (std::string_view w : words()) gains[" " + std::string(w)] = 2.0f;
    Q4Section& emb = m.section(WeightName::tok_embeddings());
    const size_t groups = emb.cols / emb.group;
    for (size_t r = 0; r < emb.rows; ++r) {
        const std::string& p = v.pieces[r];
        const bool quiet = r < TokenizerSpec::first_merge_id;
        auto found = gains.find(p);
        const float gain = found != gains.end() ? found->second : 0.6f;
        for (size_t g = 0; g < groups; ++g) {
            uint16_t& h = emb.scales[r * groups + g];
            h = f32_to_f16(quiet ? 0.002f : qent_core::quant::half_to_f32(h) * gain);
        }
    }
    // The end mark's row is the full stop's, a quarter louder: where a greedy story would put its
    // first full stop it ends instead, as a trained model ends its stories.
    const size_t stop = size_t(std::find(v.pieces.begin(), v.pieces.end(), ".") - v.pieces.begin());
    for (size_t g = 0; g < groups; ++g)
        emb.scales[2 * groups + g] = f32_to_f16(qent_core::quant::half_to_f32(emb.scales[stop * groups + g]) * 1.25f);
    std::copy_n(emb.packed.begin() + stop * emb.cols / 2, emb.cols / 2, emb.packed.begin() + 2 * emb.cols / 2);
    return m;
}

void write_files(const std::filesystem::path& dir, uint64_t seed) {
    std::filesystem::create_directories(dir / "model");
    write_file(dir / "model.q4", model(seed).bytes());
    const Vocabulary v = vocabulary();
    write_file(dir / "model" / "tokenizer.json", tokenizer_json_from(v.pieces, v.scores));
}

void link_clone(const std::filesystem::path& course, const std::filesystem::path& clone) {
    std::filesystem::create_symlink(course / "model.q4", clone / "model.q4");
    std::filesystem::create_directories(clone / "tests");
    std::filesystem::create_directory_symlink(course / "model", clone / "model");
    std::filesystem::create_directory_symlink(course / "tests/golden", clone / "tests/golden");
}

}  // namespace kolu_test::course
