#pragma once
// The source-marks scanner: finds, in a participant's source tree written in any language, the
// code of each region (between `kolu:fn NAME` and `kolu:end NAME` comment lines, or by fallbacks),
// the lesson tags such as [03.2], and derives coverage and readability figures from them.
// Nothing here ever fails: unreadable or odd input is passed over or becomes a warning.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qent_core/json.hpp"

namespace transformer_kolu::marks {

using Lines = std::vector<std::string>;

// ---- Fixed tables ----------------------------------------------------------------------------

// The fifteen region names in canonical order.
inline constexpr std::array<std::string_view, 15> REGION_NAMES = {
    "constants", "tokenize", "embed",   "rmsnorm", "rope",    "softmax", "attention_head", "mha",
    "silu",      "ffn",      "block",   "forward", "sample",  "generate", "request"};

// The eleven ladder parts among them (the only names a script can stand in for).
inline constexpr std::array<std::string_view, 11> LADDER_PARTS = {
    "tokenize", "softmax", "rmsnorm", "rope", "attention_head", "mha",
    "ffn",      "block",   "forward", "sample", "generate"};

// Comment leaders, in search order.
inline constexpr std::array<std::string_view, 12> LEADERS = {
    "//", "/*", "(*", "{-", "--", "#", ";", "%", "*", "'", "!", "REM"};

// Chapters of the course and their step counts; every step from 1 to the count is a valid tag.
struct Chapter {
    uint8_t chapter;
    uint8_t steps;
};
inline constexpr std::array<Chapter, 11> CHAPTERS = {{
    {0, 4}, {1, 4}, {2, 3}, {3, 3}, {4, 4}, {5, 6}, {6, 4}, {7, 6}, {8, 4}, {9, 4}, {10, 4}}};
inline constexpr size_t TAG_COUNT = 46;

inline constexpr uint64_t MAX_FILES = 5000;
inline constexpr uint64_t MAX_FILE_BYTES = 524288;
inline constexpr size_t UNCLOSED_LINES = 60;  // an opening mark without its closing mark
inline constexpr size_t WINDOW_LINES = 40;    // a region found by a definition keyword

// Index of a region name in REGION_NAMES, or none.
std::optional<size_t> region_index(std::string_view name);
bool is_ladder_part(std::string_view name);

// ---- Tree walk and file reading --------------------------------------------------------------

// The file's lines: none when it is not a readable regular file, is larger than MAX_FILE_BYTES or
// holds a 0 byte. Invalid UTF-8 becomes U+FFFD, one leading byte-order mark is dropped, lines end
// at "\n" with one "\r" before it removed, and a final empty piece is dropped.
std::optional<Lines> read_source(const std::filesystem::path& path);

// One walk of a source tree (alive for one scan).
struct Walk {
    struct File {
        std::string path;  // relative, "/"-separated
        Lines lines;
    };
    std::vector<File> files;  // in the order found (unless `sink` takes them)
    std::string root;         // the resolved root; links must stay inside it
    std::unordered_set<std::string> visited;  // resolved directories already walked
    uint64_t count = 0;                       // regular files met
    std::vector<std::string>* warnings = nullptr;
    // When set, each file read is handed over here instead of being kept in `files`.
    std::function<void(std::string path, Lines lines)> sink;

    Walk(std::string resolved_root, std::vector<std::string>& warnings);

    // Walks one directory (`rel` is its relative path, empty for the root). False when the file
    // limit stopped the walk.
    bool dir(const std::filesystem::path& dir, const std::string& rel);

private:
    // `resolved` is the directory's resolved path (a real subdirectory's is its parent's plus its
    // name, which spares resolving every directory again through the file system).
    bool walk_dir(const std::string& dir, const std::string& resolved, const std::string& rel);
};

// ---- Marks, leaders and tags -----------------------------------------------------------------

// The comment leader `text` starts with, or none.
std::optional<std::string_view> opener_at(std::string_view text);

struct Marker {
    std::string name;
    std::string leader;
    bool closing = false;
    bool operator==(const Marker&) const = default;
};

// Parses one line as an opening (`kolu:fn NAME`) or closing (`kolu:end NAME`) mark.
std::optional<Marker> marker(std::string_view line);

using Tag = std::pair<uint8_t, uint8_t>;  // (chapter, step)

// Every valid lesson tag on the line, in order, duplicates kept.
std::vector<Tag> tags_in(std::string_view line);
std::string tag_text(uint8_t chapter, uint8_t step);  // "03.2"
std::string_view tag_owner(uint8_t chapter, uint8_t step);
// The 46 valid tags in chapter order.
const std::vector<Tag>& all_tags();

// ---- Line anatomy ----------------------------------------------------------------------------

// True for a "#" line that is a preprocessor directive, an attribute or a shebang. `rest` is the
// text after the leader.
bool is_directive(std::string_view leader, std::string_view rest);

// The comment leader of a whole file: from its first mark, else its extension, else the leader
// most of its lines start with.
std::optional<std::string_view> file_opener(std::string_view path, const Lines& lines);

struct LineParts {
    std::string code;
    std::string comment;
    bool operator==(const LineParts&) const = default;
};
// Each line split into its code text and its comment text.
std::vector<LineParts> anatomy(std::string_view path, const Lines& lines);

// ---- Scan ------------------------------------------------------------------------------------

enum class Kind { Marked, Window, Script };

struct Region {
    std::string name;
    std::string path;  // relative, "/"-separated
    size_t line = 0;   // 1-based number of the first line of `code`
    Lines code;
    std::vector<bool> comment;  // per line: starts (after white space) with a comment leader
    std::string open;           // the region's comment leader, possibly empty
    std::optional<size_t> sig;  // first line that is neither comment nor blank
    std::optional<size_t> ret;  // last line that carries code
    std::map<size_t, std::vector<std::string>> tags;  // line index -> sorted tag texts
    Kind kind = Kind::Marked;
};

struct Script {
    std::string path;
    Lines lines;
    size_t line = 1;
};

struct Coverage {
    std::vector<std::string> missing;       // region names without a marked region
    std::vector<std::string> missing_tags;  // tag texts not found in their owner's region
    uint64_t regions_found = 0;
    uint64_t regions_total = 15;
    uint64_t tags_found = 0;
    uint64_t tags_total = TAG_COUNT;
};

struct ReadCtx {
    std::string language;
    std::vector<std::string> references;
};

struct FnLines {
    uint64_t median = 0;
    uint64_t max = 0;
};

struct Readability {
    double order_tau = 1.0;
    FnLines fn_lines;
    uint64_t magic = 0;
    uint64_t golden_refs = 0;
    uint64_t lib_io = 0;
    uint64_t plumbing = 0;
    double why_lang = 0.0;
};

struct Scan {
    std::vector<std::string> warnings;
    std::map<std::string, Region> regions;  // by region name
    std::map<std::string, Script> scripts;  // by declared part name
    std::map<std::string, Lines> files;     // files holding a region, plus script files

    Coverage coverage() const;
    qent_core::json::Value marks_json() const;
    Readability readability(const ReadCtx& ctx) const;
};

// Declared commands: part name -> argument vector, as in the part manifest.
using Commands = std::map<std::string, std::vector<std::string>>;

Scan scan(const std::filesystem::path& root, const Commands& commands);

Region make_region(std::string name, std::string path, size_t start, Lines lines,
                   std::string leader, Kind kind);

// True when the tag's owner has a marked region whose tag lists hold the tag.
bool tag_found(const std::map<std::string, Region>& regions, uint8_t chapter, uint8_t step);

// ---- JSON forms (generic values: keys come out sorted) ---------------------------------------

qent_core::json::Value to_json(const Coverage& c);
qent_core::json::Value to_json(const FnLines& f);
qent_core::json::Value to_json(const Readability& r);
// A region as the visualizer page shows it (under "sources").
qent_core::json::Value page_region_json(const Region& r);
// A declared script as the visualizer page shows it (under "scripts").
qent_core::json::Value page_script_json(const Script& s);
// A region as the test report lists it.
qent_core::json::Value report_region_json(const Region& r);

}  // namespace transformer_kolu::marks
