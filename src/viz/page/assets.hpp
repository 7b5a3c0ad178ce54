#pragma once
// The visualizer's own files, compiled into the program (src/viz/assets/, listed in
// src/CMakeLists.txt): the page skeleton, the page's scripts, the chapter fragments, the
// translation catalogs, the fonts table, the web fonts and their licence. Nothing here is read from
// disk at run time.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace transformer_kolu::viz::assets {

// One embedded file: its path below src/viz/assets and its bytes.
struct EmbeddedFile {
    std::string_view path;
    std::string_view bytes;
};
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

// The page skeleton, "viz/app.html" in messages.
std::string_view skeleton();

// The page's scripts (js/*.js), in the order the skeleton runs them.
struct Script {
    std::string_view name;  // "js/logic.js"
    std::string_view text;
};
const std::array<Script, 5>& scripts();

// The chapter fragments ch1 .. ch5, in order.
struct Chapter {
    std::string_view name;  // "ch1"
    std::string_view text;
};
const std::array<Chapter, 5>& chapters();

// One translated language's catalog files (app, ch1 .. ch5), in the order they are merged.
struct CatalogSet {
    std::string_view lang;
    std::array<std::pair<std::string_view, std::string_view>, 6> files;  // (file name, JSON text)
};
const std::array<CatalogSet, 1>& catalogs();

// The fonts table, "viz/fonts/fonts.json" in messages.
std::string_view fonts_table();

// The bytes of the embedded font whose file name is exactly `file` (no folder, case kept).
std::optional<std::string_view> font(std::string_view file);

// The fonts' licence text, served as fonts/OFL.txt.
std::string_view font_licence();

}  // namespace transformer_kolu::viz::assets
