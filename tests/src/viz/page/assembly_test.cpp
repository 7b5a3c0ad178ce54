// Page assembly on a tiny skeleton (golden text), its error texts, the script-safe JSON, the
// script-tag scan, and the embedded page as a whole.
#include "viz/page/assembly.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "viz/page/assets.hpp"

namespace transformer_kolu::viz::page {
namespace {
namespace json = qent_core::json;

// A miniature skeleton holding each mark assemble looks for: the fonts and chapter-css comments,
// the language placeholders, one tab per chapter with a "soon" span, chapter begin and end
// comments, the data and i18n placeholders, and the chapter-scripts mark. Error texts below call
// it viz/app.html.
const char kSkeleton[] =
    "<title>Kolu Visualizer</title>\n"
    "<style>/* @fonts here */ b{} /* @chapter-css here */</style>\n"
    "<script>var L = __I18N_LANGS__, D = \"__DEFAULT_LANG__\";</script>\n"
    "<a class=\"tab\" href=\"#ch1\" data-ch=\"ch1\"><span class=\"n\">1</span><span data-i18n>One</span> "
    "<span class=\"soon\" data-i18n>soon</span></a>\n"
    "<a class=\"tab\" href=\"#ch2\" data-ch=\"ch2\"><span class=\"n\">2</span><span data-i18n>Two</span> "
    "<span class=\"soon\" data-i18n>soon</span></a>\n"
    "<!-- @chapter ch1 -->\nstub1\n<!-- @end ch1 -->\n"
    "<!-- @chapter ch2 -->\nstub2\n<!-- @end ch2 -->\n"
    "<script type=\"application/json\" id=\"kolu-data\">__DATA__</script>\n"
    "<script type=\"application/json\" id=\"kolu-i18n\">__I18N__</script>\n"
    "<!-- @chapter-scripts here -->";

// Font check for tiny(): only a.woff2 counts as embedded, so a face naming any other file fails.
bool only_a(std::string_view f) { return f == "a.woff2"; }

// Two chapters: ch1 has a style, a section with data-nav and a script, while ch2 has only a
// comment and a section. There is one ja catalog split over app and ch1 files, and one font face.
Sources tiny() {
    Sources s;
    s.skeleton = kSkeleton;
    s.chapters = {
        {"ch1", "<style>\n#chap1 p{}\n</style>\n<section id=\"chap1\" data-nav=\"Embedding &amp; Linear\">x</section>\n"
                "<script>registerChapter({id: \"ch1\"});</script>\n"},
        {"ch2", "<!-- two -->\n<section id=\"chap2\">y</section>"},
    };
    // Both files define "x"; the expected page keeps app's "first", so on a repeated id the
    // earlier file wins.
    s.catalogs = {{"ja", {{"app", R"({"Kolu Visualizer": "ビジュアライザー", "x": "first"})"},
                          {"ch1", R"({"x": "second", "y": "why"})"}}}};
    s.fonts_table = R"({"unicode_range": "U+0000-00FF", "faces": [{"family": "F", "weight": 400, "file": "a.woff2"}]})";
    s.font_exists = only_a;
    return s;
}

// Golden text. The fonts mark becomes an @font-face rule and the chapter-css mark becomes ch1's
// style under a banner. The ch1 tab takes its data-nav title while ch2 keeps "Two", and both lose
// the "soon" span. Stubs give way to bodies without style or script. Each chapter's script,
// including ch2's empty one, is wrapped in chapterScope with "use strict". A head and the html
// wrapper surround it all.
TEST(PageAssembly, TinySkeletonAssemblesToTheExpectedDocument) {
    auto page = assemble(tiny(), json::Value{{"prompt", "</script><!--"}}, "en");
    ASSERT_TRUE(page.ok()) << page.error();
    const std::string expected =
        "<!doctype html>\n<html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width,initial-scale=1\"><link rel=\"icon\" href=\"data:,\"></head><body>\n"
        "<title>Kolu Visualizer</title>\n"
        "<style>@font-face { font-family: 'F'; font-style: normal; font-weight: 400; font-display: block; "
        "src: url(fonts/a.woff2) format('woff2'); unicode-range: U+0000-00FF; } b{} "
        "/* ---------- chapters/ch1.html ---------- */\n#chap1 p{}</style>\n"
        "<script>var L = [\"en\", \"ja\"], D = \"en\";</script>\n"
        "<a class=\"tab\" href=\"#ch1\" data-ch=\"ch1\"><span class=\"n\">1</span>"
        "<span data-i18n>Embedding &amp; Linear</span></a>\n"
        "<a class=\"tab\" href=\"#ch2\" data-ch=\"ch2\"><span class=\"n\">2</span><span data-i18n>Two</span></a>\n"
        "<!-- @chapter ch1 -->\n<section id=\"chap1\" data-nav=\"Embedding &amp; Linear\">x</section>\n<!-- @end ch1 -->\n"
        "<!-- @chapter ch2 -->\n<!-- two -->\n<section id=\"chap2\">y</section>\n<!-- @end ch2 -->\n"
        "<script type=\"application/json\" id=\"kolu-data\">{\"prompt\":\"\\u003c/script>\\u003c!--\"}</script>\n"
        "<script type=\"application/json\" id=\"kolu-i18n\">{\"ja\":{\"Kolu Visualizer\":\"ビジュアライザー\","
        "\"x\":\"first\",\"y\":\"why\"}}</script>\n"
        "<script>\n/* ---------- chapters/ch1.html ---------- */\nchapterScope(\"ch1\", () => {\n\"use strict\";\n"
        "registerChapter({id: \"ch1\"});\n});\n</script>\n"
        "<script>\n/* ---------- chapters/ch2.html ---------- */\nchapterScope(\"ch2\", () => {\n\"use strict\";\n"
        "\n});\n</script>\n</body></html>\n";
    EXPECT_EQ(page->text, expected);
    // Five tags: the language script, the two JSON blocks and the two chapter scripts. Each offset
    // points just past "<script", checked by the seven characters before it.
    EXPECT_EQ(page->script_offsets.size(), 5u);
    for (size_t at : page->script_offsets) EXPECT_EQ(page->text.substr(at - 7, 7), "<script");
}

TEST(PageAssembly, TitleIsTranslatedOnlyForALanguageWithACatalog) {
    // With ja, the title is looked up in the merged ja catalog and D becomes "ja"; en has no
    // catalog, so the skeleton title stays.
    auto ja = assemble(tiny(), json::Value::object(), "ja");
    ASSERT_TRUE(ja.ok()) << ja.error();
    EXPECT_NE(ja->text.find("<title>ビジュアライザー</title>"), std::string::npos);
    EXPECT_NE(ja->text.find("D = \"ja\""), std::string::npos);
    auto en = assemble(tiny(), json::Value::object(), "en");
    EXPECT_NE(en->text.find("<title>Kolu Visualizer</title>"), std::string::npos);
}

TEST(PageAssembly, RenderPutsTheNonceOnEveryScriptTagAndNowhereElse) {
    auto page = assemble(tiny(), json::Value::object(), "en");
    ASSERT_TRUE(page.ok());
    // render inserts the nonce attribute at each recorded script offset.
    const std::string html = page->render("0123456789abcdef0123456789abcdef");
    size_t tags = 0;
    for (size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) {
        // "<script nonce=\"...\"" is 48 characters; the last two of the 50 come from html itself,
        // so only the first 48 are really compared.
        EXPECT_EQ(html.substr(at, 50), "<script nonce=\"0123456789abcdef0123456789abcdef\"" + html.substr(at + 48, 2));
        ++tags;
    }
    EXPECT_EQ(tags, 5u);
    // The size grows by exactly five attributes, so render changes nothing else.
    EXPECT_EQ(html.size(), page->text.size() + 5 * std::string(" nonce=\"0123456789abcdef0123456789abcdef\"").size());
}

TEST(PageAssembly, EveryFailureIsNamed) {
    struct Case {
        const char* what;
        void (*edit)(Sources&, std::string&);
        const char* message;
    };
    // Each case edits a copy of tiny's sources or skeleton and expects the failure to name its
    // source path. Unparsable and non-object catalogs give the same message. The tab case shows
    // the expected tab prefix with its quotes escaped.
    const Case cases[] = {
        {"catalog not an object", [](Sources& s, std::string&) { s.catalogs[0].files[1].second = "[1]"; },
         "viz/i18n/ja/ch1.json is not a JSON object"},
        {"catalog not JSON", [](Sources& s, std::string&) { s.catalogs[0].files[0].second = "{"; },
         "viz/i18n/ja/app.json is not a JSON object"},
        {"no fonts marker", [](Sources&, std::string& sk) { sk.replace(sk.find("/* @fonts"), 9, "/* fonts"); },
         "viz/app.html has no \"/* @fonts\""},
        {"no chapter end", [](Sources&, std::string& sk) { sk.replace(sk.find("<!-- @end ch2"), 13, "<!-- @fin ch2"); },
         "viz/app.html has no \"<!-- @end ch2 -->\""},
        {"no tab", [](Sources&, std::string& sk) { sk.replace(sk.find("#ch2"), 4, "#chX"); },
         "viz/app.html has no \"<a class=\\\"tab\\\" href=\\\"#ch2\\\" data-ch=\\\"ch2\\\"><span class=\\\"n\\\">\""},
        {"no data placeholder", [](Sources&, std::string& sk) { sk.replace(sk.find("__DATA__"), 8, "__DATE__"); },
         "viz/app.html has no \"__DATA__\""},
        {"fonts table not JSON", [](Sources& s, std::string&) { s.fonts_table = "{"; },
         "viz/fonts/fonts.json: EOF while parsing an object at line 1 column 1"},
        {"no unicode range", [](Sources& s, std::string&) { s.fonts_table = R"({"unicode_range": 1, "faces": []})"; },
         "viz/fonts/fonts.json has no unicode_range"},
        {"no faces", [](Sources& s, std::string&) { s.fonts_table = R"({"unicode_range": "", "faces": {}})"; },
         "viz/fonts/fonts.json has no faces"},
        {"face with a fractional weight",
         [](Sources& s, std::string&) {
             // Weight 400.0 is reported as a face missing a field. The echo shows the keys sorted
             // and the weight spelled as given.
             s.fonts_table = R"({"unicode_range": "", "faces": [{"family": "F", "weight": 400.0, "file": "a.woff2"}]})";
         },
         "viz/fonts/fonts.json: a face without family, weight or file: {\"family\":\"F\",\"file\":\"a.woff2\",\"weight\":400.0}"},
        {"font not embedded",
         [](Sources& s, std::string&) {
             // b.woff2 fails only_a, giving the "not embedded" error with the fonts/ prefix.
             s.fonts_table = R"({"unicode_range": "", "faces": [{"family": "F", "weight": 1, "file": "b.woff2"}]})";
         },
         "fonts/b.woff2 is not embedded"},
    };
    for (const Case& c : cases) {
        Sources s = tiny();
        // The skeleton is edited as a string and then installed over the one tiny() set, so
        // skeleton edits take effect.
        std::string sk = kSkeleton;
        c.edit(s, sk);
        s.skeleton = sk;
        auto page = assemble(s, json::Value::object(), "en");
        ASSERT_FALSE(page.ok()) << c.what;
        // This message comes from the JSON parser, so only its path prefix is checked.
        if (std::string(c.what) == "fonts table not JSON") {
            EXPECT_EQ(page.error().rfind("viz/fonts/fonts.json: ", 0), 0u) << page.error();
        } else {
            EXPECT_EQ(page.error(), c.message) << c.what;
        }
    }
}

TEST(PageAssembly, ScriptModulesRunAsClassicScriptsAtTheirMarkers) {
    const std::string module =
        "// the logic\nimport { a } from \"./a.js\";\n"
        "export const koluX = (() => {\n  const s = \"export \";\n"
        "  export_ = 1;\n  return a;\n})();\n\n";
    // From the expected text: a banner and "use strict" go first. The import line is emptied but
    // kept as a blank line, and a leading "export " is dropped. "export " inside a string and
    // export_ are left alone, and trailing blank lines are trimmed.
    EXPECT_EQ(inline_script("js/x.js", module),
              "<script>\n/* ---------- js/x.js ---------- */\n\"use strict\";\n// the logic\n\n"
              "const koluX = (() => {\n  const s = \"export \";\n"
              "  export_ = 1;\n  return a;\n})();\n</script>");

    std::string sk = kSkeleton;
    // The mark sits before chapter-scripts, so the module must come ahead of the chapter scripts.
    sk.insert(sk.find("<!-- @chapter-scripts"), "<!-- @script js/x.js -->\n");
    Sources s = tiny();
    s.skeleton = sk;
    s.scripts = {{"js/x.js", module}};
    auto page = assemble(s, json::Value::object(), "en");
    ASSERT_TRUE(page.ok()) << page.error();
    const size_t at = page->text.find(inline_script("js/x.js", module));
    ASSERT_NE(at, std::string::npos);
    EXPECT_LT(at, page->text.find("chapters/ch1.html ---------- */\nchapterScope"));
    // Six tags now, one of them at the module's "<script" plus seven.
    EXPECT_EQ(page->script_offsets.size(), 6u);
    EXPECT_NE(std::find(page->script_offsets.begin(), page->script_offsets.end(), at + 7),
              page->script_offsets.end());

    // The skeleton loses the mark while scripts still lists js/x.js, so assemble fails and names
    // the missing mark.
    s.skeleton = kSkeleton;
    auto missing = assemble(s, json::Value::object(), "en");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "viz/app.html has no \"<!-- @script js/x.js -->\"");
}

TEST(PageAssembly, SplicesThatOverlapAreRefusedAndSplicesThatTouchAreApplied) {
    // Ranges are half-open and given out of order. [0,3) and [3,6) share only a boundary, so both
    // apply and give "XZ".
    auto touching = splice("abcdef", {{3, 6, "Z"}, {0, 3, "X"}});
    ASSERT_TRUE(touching.ok());
    EXPECT_EQ(*touching, "XZ");
    // [0,3) and [2,5) overlap; the message names byte 2, where the later range starts.
    auto overlapping = splice("abcdef", {{2, 5, "Y"}, {0, 3, "X"}});
    ASSERT_FALSE(overlapping.ok());
    EXPECT_EQ(overlapping.error(), "viz/app.html: two marks overlap at byte 2");
}

TEST(PageAssembly, ScriptJsonCannotCloseItsElement) {
    const json::Value v = {{"a", "</script>"}, {"b", "\xEF\xBF\xBD"}};
    EXPECT_EQ(script_json(v), "{\"a\":\"\\u003c/script>\",\"b\":\"\\ufffd\"}");
}

TEST(PageAssembly, ScriptTagsSkipCommentsAndRawTextElements) {
    struct Case {
        const char* doc;
        std::vector<size_t> offsets;
    };
    // Offsets point just past "<script" of real opening tags. Matching ignores case. Comments,
    // style, title and textarea content are skipped. The name must end there, so "<scripts" is not
    // counted but "<script/>" is. A tag cut off at the end of the text is not counted.
    const Case cases[] = {
        {"<script>x</script>", {7}},
        {"<SCRIPT type=a>x</SCRIPT>", {7}},
        {"<!-- <script> --><script>", {24}},
        {"<style>a::after{content:'<script>'}</style><script>", {50}},
        {"<title><script></title><textarea><script></textarea>", {}},
        {"<scripts><script/>", {16}},
        {"<p><script", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(script_tags(c.doc), c.offsets) << c.doc;
}

TEST(PageAssembly, FragmentsComeApartIntoBodyNavStyleAndScript) {
    // Only the first style's content is kept as style, and no style or script element stays in the
    // body. The newline after the first style and the trailing spaces are trimmed, and a tab may
    // separate attributes.
    Fragment f = take_apart(
        "<style>a</style>\n<!-- c --> <section class=\"chapter\"\tdata-nav=\"A &amp; B\">x</section>"
        "<style>second</style><script>s</script>  ");
    EXPECT_EQ(f.body, "<!-- c --> <section class=\"chapter\"\tdata-nav=\"A &amp; B\">x</section>");
    EXPECT_EQ(f.nav, "A &amp; B");
    EXPECT_EQ(f.style, "a");
    EXPECT_EQ(f.script, "s");
    // data-nav is read only as a whole attribute name on a section.
    EXPECT_EQ(take_apart("<section xdata-nav=\"no\">").nav, std::nullopt);
    EXPECT_EQ(take_apart("<div data-nav=\"no\">").nav, std::nullopt);
    // An unclosed script stays in the body and yields no script.
    Fragment open = take_apart("<p>a</p><script>never closed");
    EXPECT_EQ(open.body, "<p>a</p><script>never closed");
    EXPECT_EQ(open.script, "");
}

TEST(PageAssembly, TheEmbeddedPageAssemblesWithEveryChapterAndFont) {
    // This uses the embedded sources. Every placeholder and mark must be consumed, no "soon" label
    // or module syntax may remain, and all five chapters must have a scoped script and a hidden
    // section with aria-labelledby.
    auto page = assemble(json::Value{{"prompt", "hi"}, {"version", 1}}, "en");
    ASSERT_TRUE(page.ok()) << page.error();
    const std::string& t = page->text;
    for (const char* gone : {"__DATA__", "__I18N__", "__I18N_LANGS__", "__DEFAULT_LANG__",
                             "/* @fonts", "/* @chapter-css", "<!-- @chapter-scripts",
                             "<!-- @script", "class=\"soon\"", "import {", "export const"}) {
        EXPECT_EQ(t.find(gone), std::string::npos) << gone;
    }
    for (const char* title : {"The whole model", "Embedding &amp; Linear", "Neural network", "Attention", "Layer by layer"}) {
        EXPECT_NE(t.find(std::string("<span data-i18n>") + title + "</span></a>"), std::string::npos) << title;
    }
    for (int n = 1; n <= 5; ++n) {
        EXPECT_NE(t.find("chapterScope(\"ch" + std::to_string(n) + "\""), std::string::npos);
        EXPECT_NE(t.find("id=\"chap" + std::to_string(n) + "\" hidden aria-labelledby=\"ch" + std::to_string(n) +
                         "-t\" data-nav="),
                  std::string::npos);
    }
    EXPECT_NE(t.find("src: url(fonts/IBMPlexSansCondensed-700.woff2) format('woff2')"), std::string::npos);
    EXPECT_EQ(languages(), (std::vector<std::string>{"en", "ja"}));
    // Every script element runs only with the nonce: the count of tags found equals the count of
    // opening tags in the document (the page writes none inside comments or strings).
    size_t opening = 0;
    // A plain substring count, so it also counts any "<script" that sits in comments or strings.
    for (size_t at = t.find("<script"); at != std::string::npos; at = t.find("<script", at + 1)) ++opening;
    EXPECT_EQ(page->script_offsets.size(), opening);
}

TEST(PageAssets, FontsAreFoundByExactFileNameOnly) {
    // Lookup uses the exact file name; a case change, a fonts/ prefix or an empty name all miss.
    // The blob starts with the woff2 signature.
    auto mono = assets::font("IBMPlexMono-400.woff2");
    ASSERT_TRUE(mono.has_value());
    EXPECT_EQ(mono->size(), 14708u);
    EXPECT_EQ(mono->substr(0, 4), "wOF2");
    EXPECT_FALSE(assets::font("ibmplexmono-400.woff2").has_value());
    EXPECT_FALSE(assets::font("fonts/IBMPlexMono-400.woff2").has_value());
    EXPECT_FALSE(assets::font("").has_value());
    EXPECT_NE(assets::font_licence().find("SIL OPEN FONT LICENSE Version 1.1"), std::string_view::npos);
}

}  // namespace
}  // namespace transformer_kolu::viz::page

namespace transformer_kolu::viz::page {
namespace {

// Every text the page shows in English has its Japanese translation: the ids marked data-i18n in
// the skeleton and fragments, the data-nav titles, and the ids the scripts ask for by t()/tf().
TEST(PageCatalogs, EveryMessageThePageUsesIsTranslated) {
    // Assembled in English, so the collected ids are the English texts as the page shows them.
    auto page = assemble(qent_core::json::Value::object(), "en");
    ASSERT_TRUE(page.ok()) << page.error();
    const std::string& html = page->text;
    std::set<std::string> ids;
    // The text between each opening and the next `close` (scanned by hand: std::regex recurses
    // per character and would overflow the stack on a page this long).
    auto collect = [&](const std::string& open, char close, bool word_start) {
        // For each occurrence of open, takes the text up to the next close; an open with no close
        // is skipped.
        for (size_t at = html.find(open); at != std::string::npos; at = html.find(open, at + 1)) {
            // With word_start, a match preceded by a letter, digit or underscore is skipped, so a
            // call like at("…") is not read as t("…").
            if (word_start && at > 0 && (std::isalnum(static_cast<unsigned char>(html[at - 1])) || html[at - 1] == '_')) continue;
            const size_t start = at + open.size();
            const size_t end = html.find(close, start);
            if (end == std::string::npos) continue;
            std::string id = html.substr(start, end - start);
            // Turns &amp; back into & so ids taken from HTML match catalog keys.
            for (size_t amp = id.find("&amp;"); amp != std::string::npos; amp = id.find("&amp;")) id.replace(amp, 5, "&");
            ids.insert(id);
        }
    };
    collect("data-i18n>", '<', false);
    collect("data-nav=\"", '"', false);
    collect("t(\"", '"', true);
    collect("tf(\"", '"', true);
    // Catches ids that scripts pass through an object with an empty "data-i18n" key and a text
    // property.
    collect("\"data-i18n\": \"\", text: \"", '"', false);
    // A floor on the count, so a collector that stops matching fails here instead of passing
    // trivially.
    EXPECT_GT(ids.size(), 30u);
    qent_core::json::Value ja = qent_core::json::Value::object();
    // Merges every file of the first catalog; on a repeated id, a later file overwrites an earlier
    // one.
    for (const auto& [file, text] : assets::catalogs()[0].files) {
        const auto catalog = qent_core::json::parse(text);
        ASSERT_TRUE(catalog.ok()) << file;
        for (const auto& [id, value] : catalog->items()) ja[id] = value;
    }
    for (const std::string& id : ids) {
        // Each id must have a string translation.
        EXPECT_TRUE(ja.contains(id) && ja[id].is_string()) << "no Japanese for \"" << id << "\"";
    }
}

}  // namespace
}  // namespace transformer_kolu::viz::page
