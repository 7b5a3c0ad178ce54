#pragma once
// Page assembly: the embedded skeleton, scripts, chapter fragments, fonts table and catalogs, plus
// the page's bootstrap data, spliced into one HTML document once per page version. Pure: no I/O.
//
// Every request then renders the assembled page with a fresh script nonce (`Page::render`), a
// single copy with the script-tag offsets recorded here, so no request parses the document.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qent_core/json.hpp"
#include "qent_core/result.hpp"

namespace transformer_kolu::viz::page {

struct Page {
    std::string text;
    std::vector<size_t> script_offsets;  // just after "<script" of each script element, ascending

    // The document with ` nonce="<nonce>"` at every script tag.
    std::string render(std::string_view nonce) const;
};

// One replacement of skeleton bytes [start, end) by `text`.
struct Splice {
    size_t start = 0;
    size_t end = 0;
    std::string text;
};

// A chapter fragment taken apart.
struct Fragment {
    std::string body;                // markup without its style and script blocks, trimmed
    std::optional<std::string> nav;  // the raw data-nav value of its section
    std::string style;
    std::string script;
};

// What a page is assembled from; `embedded()` is the program's own set.
struct Sources {
    std::string_view skeleton;
    std::vector<std::pair<std::string_view, std::string_view>> scripts;   // (name, module text)
    std::vector<std::pair<std::string_view, std::string_view>> chapters;  // (name, fragment)
    struct Catalogs {
        std::string_view lang;
        std::vector<std::pair<std::string_view, std::string_view>> files;  // (file name, JSON)
    };
    std::vector<Catalogs> catalogs;
    std::string_view fonts_table;
    bool (*font_exists)(std::string_view file) = nullptr;

    static Sources embedded();
};

// The page's languages: "en", then each translated language ("ja").
std::vector<std::string> languages();

qent_core::Result<Page> assemble(const qent_core::json::Value& data, std::string_view lang);
qent_core::Result<Page> assemble(const Sources& sources, const qent_core::json::Value& data,
                                 std::string_view lang);

// Skeleton operations; errors read "viz/app.html has no \"<needle>\"".
qent_core::Result<size_t> find(std::string_view skeleton, std::string_view needle, size_t from);
struct Range {
    size_t start = 0;
    size_t end = 0;
};
qent_core::Result<Range> mark(std::string_view skeleton, std::string_view open,
                              std::string_view close);
qent_core::Result<Splice> placeholder(std::string_view skeleton, std::string_view name,
                                      std::string text);
// Applies the replacements (in any order) or reports two that overlap.
qent_core::Result<std::string> splice(std::string_view skeleton, std::vector<Splice> splices);

Fragment take_apart(std::string_view fragment);

// The page's scripts (src/viz/assets/js/*.js) are ES modules, so that node's tests import them
// as they are; the page runs each as a classic script element that replaces its skeleton marker
// "<!-- @script js/NAME.js -->", in the skeleton's order. Inlining blanks every line that starts
// with "import ", drops the word "export " that starts a line, and puts "use strict" (a module's
// mode) in front. A file's top-level names (one namespace object per file, such as koluLogic) are
// then globals of the page, seen by the scripts after it under the names its imports gave them.
std::string inline_script(std::string_view name, std::string_view module);

// Compact JSON made safe inside a script element: "<" as \u003c, U+FFFD as \ufffd.
std::string script_json(const qent_core::json::Value& value);

// Offsets just after "<script" of every script element's opening tag (comments and the contents
// of script, style, title and textarea elements are never searched for tags).
std::vector<size_t> script_tags(std::string_view document);

}  // namespace transformer_kolu::viz::page
