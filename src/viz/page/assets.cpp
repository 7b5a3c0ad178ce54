// Lookup over the embedded files generated from src/viz/assets at build time.
#include "viz/page/assets.hpp"

#include <stdexcept>
#include <string>

namespace transformer_kolu::viz::assets {
namespace {

// A file the build listed; a missing one is a fault of the build's list, found on first use.
std::string_view file(std::string_view path) {
    // A linear scan of the build's table for an exact path; the first match is returned.
    for (std::size_t i = 0; i < kEmbeddedFileCount; ++i) {
        if (kEmbeddedFiles[i].path == path) return kEmbeddedFiles[i].bytes;
    }
    // Throws rather than returning an empty view, so an unlisted asset can never pass for an empty
    // file.
    throw std::logic_error("asset " + std::string(path) + " is not embedded");
}

// The only names font() will resolve; any other name, even one listed in fonts.json, gives
// nullopt, and font_rules then reports it as not embedded.
constexpr std::array<std::string_view, 6> kFontFiles = {
    "IBMPlexMono-400.woff2",          "IBMPlexMono-500.woff2",
    "IBMPlexMono-600.woff2",          "IBMPlexSansCondensed-500.woff2",
    "IBMPlexSansCondensed-600.woff2", "IBMPlexSansCondensed-700.woff2",
};

}  // namespace

std::string_view skeleton() {
    // Looked up once, on the first call; if that lookup throws, the static stays uninitialised and
    // the next call tries again.
    static const std::string_view text = file("app.html");
    return text;
}

const std::array<Script, 5>& scripts() {
    // Every file is fetched when the table is first built, so one missing script throws on the
    // first call.
    static const std::array<Script, 5> table = {{
        {"js/blocks.js", file("js/blocks.js")},
        {"js/logic.js", file("js/logic.js")},
        {"js/i18n.js", file("js/i18n.js")},
        {"js/draw.js", file("js/draw.js")},
        {"js/app.js", file("js/app.js")},
    }};
    return table;
}

const std::array<Chapter, 5>& chapters() {
    static const std::array<Chapter, 5> table = {{
        {"ch1", file("chapters/ch1.html")},
        {"ch2", file("chapters/ch2.html")},
        {"ch3", file("chapters/ch3.html")},
        {"ch4", file("chapters/ch4.html")},
        {"ch5", file("chapters/ch5.html")},
    }};
    return table;
}

const std::array<CatalogSet, 1>& catalogs() {
    // "app" comes first because merged_catalogs keeps the first definition of an id, so the app's
    // strings win over any chapter's.
    static const std::array<CatalogSet, 1> table = {{
        {"ja",
         {{{"app", file("i18n/ja/app.json")},
           {"ch1", file("i18n/ja/ch1.json")},
           {"ch2", file("i18n/ja/ch2.json")},
           {"ch3", file("i18n/ja/ch3.json")},
           {"ch4", file("i18n/ja/ch4.json")},
           {"ch5", file("i18n/ja/ch5.json")}}}},
    }};
    return table;
}

std::string_view fonts_table() { return file("fonts/fonts.json"); }

std::optional<std::string_view> font(std::string_view name) {
    for (std::string_view known : kFontFiles) {
        // The "fonts/" prefix is added only after the bare name has matched the list.
        if (known == name) return file(std::string("fonts/") + std::string(name));
    }
    return std::nullopt;
}

std::string_view font_licence() { return file("fonts/OFL.txt"); }

}  // namespace transformer_kolu::viz::assets
