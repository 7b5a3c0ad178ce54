// Page assembly: replacements computed over the skeleton, applied in one pass, wrapped in the
// document template; and the per-request render that writes a nonce into every script tag.
#include "viz/page/assembly.hpp"

#include <algorithm>

#include "qent_core/text.hpp"
#include "viz/page/assets.hpp"

namespace transformer_kolu::viz::page {
namespace json = qent_core::json;
using qent_core::err;
using qent_core::Result;

namespace {

using qent_core::text::trim;
using qent_core::text::trim_end;

std::string_view trim_line_feeds(std::string_view s) {
    while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s;
}

// The skeleton ships inside the tool, so a missing mark is the build's fault; the message names the
// mark so the fix is a look at app.html, not a hunt.
std::string missing(std::string_view needle) {
    return "viz/app.html has no " + qent_core::text::debug_quoted(trim(needle));
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
}

// Step 1: one merged catalog per translated language; the first file to define an id wins. The
// app's catalog comes first, so a chapter cannot change how a string the whole page shares reads.
Result<json::Value> merged_catalogs(const Sources& sources) {
    json::Value all = json::Value::object();
    for (const auto& set : sources.catalogs) {
        json::Value merged = json::Value::object();
        for (const auto& [file, text] : set.files) {
            auto parsed = json::parse(text);
            if (!parsed.ok() || !parsed->is_object()) {
                return err("viz/i18n/" + std::string(set.lang) + "/" + std::string(file) +
                           ".json is not a JSON object");
            }
            for (const auto& [id, value] : parsed->items()) {
                if (!merged.contains(id)) merged[id] = value;
            }
        }
        all[std::string(set.lang)] = std::move(merged);
    }
    return all;
}

// Step 3: the @font-face rules that replace the fonts marker.
Result<std::string> font_rules(const Sources& sources) {
    auto parsed = json::parse(sources.fonts_table);
    if (!parsed.ok()) return err("viz/fonts/fonts.json: " + parsed.error());
    const json::Value& table = *parsed;
    if (!table.is_object() || !table.contains("unicode_range") || !table["unicode_range"].is_string()) {
        return err("viz/fonts/fonts.json has no unicode_range");
    }
    if (!table.contains("faces") || !table["faces"].is_array()) return err("viz/fonts/fonts.json has no faces");
    const std::string range = table["unicode_range"].get<std::string>();
    std::string rules;
    for (const json::Value& face : table["faces"]) {
        const bool good = face.is_object() && face.contains("family") && face["family"].is_string() &&
                          face.contains("weight") && json::is_uint(face["weight"]) &&
                          face.contains("file") && face["file"].is_string();
        if (!good) {
            return err("viz/fonts/fonts.json: a face without family, weight or file: " + json::to_string(face));
        }
        const std::string file = face["file"].get<std::string>();
        if (!sources.font_exists || !sources.font_exists(file)) return err("fonts/" + file + " is not embedded");
        if (!rules.empty()) rules += "\n";
        // The faces are Latin subsets: the range sends every other character (Japanese above all)
        // straight to the system's fonts. "block" draws nothing rather than a fallback face for
        // the moment a face loads, so the text does not jump when it arrives.
        rules += "@font-face { font-family: '" + face["family"].get<std::string>() +
                 "'; font-style: normal; font-weight: " + std::to_string(*json::as_u64(face["weight"])) +
                 "; font-display: block; src: url(fonts/" + file + ") format('woff2'); unicode-range: " +
                 range + "; }";
    }
    return rules;
}

// Step 4.3: the chapter's tab, titled by the fragment's nav, or by its old title without the badge.
Result<Splice> tab_splice(std::string_view skeleton, std::string_view name, const Fragment& fragment) {
    const std::string prefix = "<a class=\"tab\" href=\"#" + std::string(name) + "\" data-ch=\"" +
                               std::string(name) + "\"><span class=\"n\">";
    auto start = page::find(skeleton, prefix, 0);
    if (!start.ok()) return err(start.error());
    auto number_end = page::find(skeleton, "</span>", *start + prefix.size());
    if (!number_end.ok()) return err(number_end.error());
    const size_t title_start = *number_end + 7;
    auto close = page::find(skeleton, "</a>", title_start);
    if (!close.ok()) return err(close.error());
    // A chapter that has a fragment is no longer to come: its "soon" badge goes.
    std::string title;
    if (fragment.nav) {
        title = "<span data-i18n>" + *fragment.nav + "</span>";
    } else {
        std::string_view old = skeleton.substr(title_start, *close - title_start);
        const size_t badge = old.find("<span class=\"soon\"");
        if (badge == std::string_view::npos) {
            title = std::string(old);
        } else {
            const size_t badge_end = old.find("</span>", badge);
            std::string_view after = badge_end == std::string_view::npos ? "" : old.substr(badge_end + 7);
            title = std::string(trim_end(old.substr(0, badge))) + std::string(after);
        }
    }
    std::string text = prefix;
    text += skeleton.substr(*start + prefix.size(), *number_end - (*start + prefix.size()));
    text += "</span>" + title + "</a>";
    return Splice{*start, *close + 4, std::move(text)};
}

// The empty data: icon keeps the browser from asking for /favicon.ico, which lies outside the token
// and would only be answered 404.
const char kDocumentHead[] =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width,initial-scale=1\"><link rel=\"icon\" href=\"data:,\"></head><body>\n";
const char kDocumentTail[] = "\n</body></html>\n";

}  // namespace

Sources Sources::embedded() {
    Sources s;
    s.skeleton = assets::skeleton();
    for (const auto& script : assets::scripts()) s.scripts.emplace_back(script.name, script.text);
    for (const auto& chapter : assets::chapters()) s.chapters.emplace_back(chapter.name, chapter.text);
    for (const auto& set : assets::catalogs()) {
        Sources::Catalogs c{set.lang, {}};
        for (const auto& file : set.files) c.files.push_back(file);
        s.catalogs.push_back(std::move(c));
    }
    s.fonts_table = assets::fonts_table();
    s.font_exists = [](std::string_view file) { return assets::font(file).has_value(); };
    return s;
}

std::vector<std::string> languages() {
    std::vector<std::string> out = {"en"};
    for (const auto& set : assets::catalogs()) out.emplace_back(set.lang);
    return out;
}

Result<size_t> find(std::string_view skeleton, std::string_view needle, size_t from) {
    const size_t at = from <= skeleton.size() ? skeleton.find(needle, from) : std::string_view::npos;
    if (at == std::string_view::npos) return err(missing(needle));
    return at;
}

Result<Range> mark(std::string_view skeleton, std::string_view open, std::string_view close) {
    auto start = page::find(skeleton, open, 0);
    if (!start.ok()) return err(start.error());
    auto end = page::find(skeleton, close, *start + open.size());
    if (!end.ok()) return err(end.error());
    return Range{*start, *end + close.size()};
}

Result<Splice> placeholder(std::string_view skeleton, std::string_view name, std::string text) {
    auto at = page::find(skeleton, name, 0);
    if (!at.ok()) return err(at.error());
    return Splice{*at, *at + name.size(), std::move(text)};
}

// Every splice is an offset range of the original skeleton, so one replacement never moves
// another's bytes; sorted, they are applied in one pass. Ranges that overlap mean two marks claim
// the same bytes, a broken skeleton, not something to resolve by order.
Result<std::string> splice(std::string_view skeleton, std::vector<Splice> splices) {
    std::stable_sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    size_t total = skeleton.size();
    for (const Splice& s : splices) total += s.text.size();
    std::string out;
    out.reserve(total);
    size_t cursor = 0;
    for (const Splice& s : splices) {
        if (s.start < cursor) return err("viz/app.html: two marks overlap at byte " + std::to_string(s.start));
        out.append(skeleton.substr(cursor, s.start - cursor));
        out += s.text;
        cursor = s.end;
    }
    out.append(skeleton.substr(std::min(cursor, skeleton.size())));
    return out;
}

// A chapter file is written as one HTML file (its markup, one <style>, one <script>) so it can be
// read and edited whole; here it is cut into the three pieces the page places apart: the markup in
// the chapter's section, the style in the page's one style sheet, the script after the page's own.
Fragment take_apart(std::string_view fragment) {
    Fragment f;
    bool have_style = false;
    bool have_script = false;
    size_t cursor = 0;
    for (;;) {
        const size_t style = fragment.find("<style>", cursor);
        const size_t script = fragment.find("<script>", cursor);
        if (style == std::string_view::npos && script == std::string_view::npos) {
            f.body += fragment.substr(cursor);
            break;
        }
        const bool is_style = style < script;
        const size_t open = is_style ? style : script;
        const std::string_view name = is_style ? "style" : "script";
        const size_t inner = open + name.size() + 2;
        const size_t close = fragment.find("</" + std::string(name) + ">", inner);
        if (close == std::string_view::npos) {
            f.body += fragment.substr(cursor);
            break;
        }
        f.body += fragment.substr(cursor, open - cursor);
        bool& have = is_style ? have_style : have_script;
        if (!have) {
            have = true;
            (is_style ? f.style : f.script) = std::string(fragment.substr(inner, close - inner));
        }
        cursor = close + name.size() + 3;
    }
    f.body = std::string(trim(f.body));

    // The nav title sits on the section tag, after any comments that head the file.
    std::string_view rest = trim(f.body);
    while (rest.substr(0, 4) == "<!--") {
        const size_t end = rest.find("-->");
        if (end == std::string_view::npos) return f;
        rest = trim(rest.substr(end + 3));
    }
    const size_t tag_end = rest.find('>');
    if (tag_end == std::string_view::npos) return f;
    const std::string_view tag = rest.substr(0, tag_end);
    if (tag.substr(0, 8) != "<section") return f;
    const std::string_view attr = "data-nav=\"";
    for (size_t at = tag.find(attr); at != std::string_view::npos; at = tag.find(attr, at + 1)) {
        const char before = at > 0 ? tag[at - 1] : '\0';
        // Only a whole attribute name: "xdata-nav" is some other attribute.
        if (before != ' ' && before != '\t' && before != '\n' && before != '\f' && before != '\r') continue;
        const size_t value = at + attr.size();
        const size_t quote = tag.find('"', value);
        if (quote != std::string_view::npos) f.nav = std::string(tag.substr(value, quote - value));
        return f;
    }
    return f;
}

std::string inline_script(std::string_view name, std::string_view module) {
    // Classic, not module, scripts: a module's imports are fetched by URL, and the page is served
    // whole in one answer with no script files beside it.
    std::string out =
        "<script>\n/* ---------- " + std::string(name) + " ---------- */\n\"use strict\";\n";
    std::string_view rest = trim_line_feeds(module);
    while (!rest.empty()) {
        const size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        if (line.starts_with("export ")) line.remove_prefix(7);
        if (!line.starts_with("import ")) out += line;
        out += '\n';
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return out + "</script>";
}

std::string script_json(const json::Value& value) {
    // The JSON goes inside a <script> element, where "</script>" or "<!--" in a participant's text
    // would end or upset the element: no "<" is left in it, and JSON reads \u003c as "<".
    std::string text = json::to_string(value);
    replace_all(text, "<", "\\u003c");
    replace_all(text, "\xEF\xBF\xBD", "\\ufffd");
    return text;
}

// Only real tags get a nonce: "<script" inside a comment or inside the text of a raw-text element
// (a script, a style, a title, a textarea) is text, and the HTML parser will not make it a tag.
// Offsets are found once per assembly, so each render is a copy with the nonce written in.
std::vector<size_t> script_tags(std::string_view document) {
    const std::string lower = qent_core::text::ascii_lower(document);
    static constexpr std::string_view kRaw[] = {"script", "style", "title", "textarea"};
    std::vector<size_t> offsets;
    size_t pos = 0;
    while (pos < lower.size()) {
        const size_t lt = lower.find('<', pos);
        if (lt == std::string::npos) break;
        if (lower.compare(lt, 4, "<!--") == 0) {
            const size_t end = lower.find("-->", lt + 4);
            if (end == std::string::npos) break;
            pos = end + 3;
            continue;
        }
        bool raw = false;
        for (std::string_view name : kRaw) {
            const size_t after = lt + 1 + name.size();
            if (lower.compare(lt + 1, name.size(), name) != 0 || after >= lower.size()) continue;
            const char c = lower[after];
            if (c != '\t' && c != '\n' && c != '\r' && c != ' ' && c != '/' && c != '>') continue;
            raw = true;
            if (name == "script") offsets.push_back(after);
            const size_t close = lower.find("</" + std::string(name), lt + 1);
            pos = close == std::string::npos ? lower.size() : close + 2 + name.size();
            break;
        }
        if (!raw) pos = lt + 1;
    }
    return offsets;
}

// A fresh nonce per answer (see the server's Content-Security-Policy): a nonce seen once is no use
// to a script injected into a later answer.
std::string Page::render(std::string_view nonce) const {
    const std::string attr = " nonce=\"" + std::string(nonce) + "\"";
    std::string out;
    out.reserve(text.size() + attr.size() * script_offsets.size());
    size_t cursor = 0;
    for (size_t at : script_offsets) {
        out.append(text, cursor, at - cursor);
        out += attr;
        cursor = at;
    }
    out.append(text, cursor, std::string::npos);
    return out;
}

Result<Page> assemble(const json::Value& data, std::string_view lang) {
    return assemble(Sources::embedded(), data, lang);
}

Result<Page> assemble(const Sources& src, const json::Value& data, std::string_view lang) {
    const std::string_view sk = src.skeleton;
    std::vector<Splice> splices;

    auto catalogs = merged_catalogs(src);
    if (!catalogs.ok()) return err(catalogs.error());

    auto title_open = page::find(sk, "<title>", 0);
    if (!title_open.ok()) return err(title_open.error());
    const size_t title_start = *title_open + 7;
    auto title_close = page::find(sk, "</title>", title_start);
    if (!title_close.ok()) return err(title_close.error());
    const std::string title(sk.substr(title_start, *title_close - title_start));
    // The title is translated here, not by the page's script, so the browser's tab reads right
    // before any script has run.
    const std::string lang_key(lang);
    if (catalogs->contains(lang_key) && (*catalogs)[lang_key].contains(title) &&
        (*catalogs)[lang_key][title].is_string()) {
        splices.push_back({title_start, *title_close, (*catalogs)[lang_key][title].get<std::string>()});
    }

    auto fonts = page::mark(sk, "/* @fonts", "*/");
    if (!fonts.ok()) return err(fonts.error());
    auto rules = font_rules(src);
    if (!rules.ok()) return err(rules.error());
    splices.push_back({fonts->start, fonts->end, std::move(*rules)});

    std::vector<std::string> styles;
    std::vector<std::string> scripts;
    for (const auto& [name_view, text] : src.chapters) {
        const std::string name(name_view);
        const Fragment fragment = take_apart(text);
        const std::string open = "<!-- @chapter " + name + " -->\n";
        auto section = page::find(sk, open, 0);
        if (!section.ok()) return err(section.error());
        auto end = page::find(sk, "\n<!-- @end " + name + " -->", *section);
        if (!end.ok()) return err(end.error());
        const size_t body_start = *section + open.size();
        splices.push_back({body_start, std::max(body_start, *end), fragment.body});

        auto tab = tab_splice(sk, name, fragment);
        if (!tab.ok()) return err(tab.error());
        splices.push_back(std::move(*tab));

        const std::string_view style = trim_line_feeds(fragment.style);
        const std::string banner = "/* ---------- chapters/" + name + ".html ---------- */";
        if (!style.empty()) styles.push_back(banner + "\n" + std::string(style));
        // Each chapter's script runs inside its own function: its top-level names cannot collide
        // with another chapter's, and chapterScope keeps one that throws from stopping the rest.
        scripts.push_back("<script>\n" + banner + "\nchapterScope(\"" + name + "\", () => {\n\"use strict\";\n" +
                          fragment.script + "\n});\n</script>");
    }
    auto join = [](const std::vector<std::string>& parts) {
        std::string out;
        for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\n" : "") + parts[i];
        return out;
    };
    for (const auto& [name, text] : src.scripts) {
        auto made = page::placeholder(sk, "<!-- @script " + std::string(name) + " -->",
                                      inline_script(name, text));
        if (!made.ok()) return err(made.error());
        splices.push_back(std::move(*made));
    }
    auto css = page::mark(sk, "/* @chapter-css", "*/");
    if (!css.ok()) return err(css.error());
    splices.push_back({css->start, css->end, join(styles)});
    auto js = page::mark(sk, "<!-- @chapter-scripts", "-->");
    if (!js.ok()) return err(js.error());
    splices.push_back({js->start, js->end, join(scripts)});

    // English first: it is the page's own text and has no catalog.
    std::string langs = "[";
    for (size_t i = 0; i < src.catalogs.size() + 1; ++i) {
        langs += (i ? ", \"" : "\"") + std::string(i ? src.catalogs[i - 1].lang : "en") + "\"";
    }
    langs += "]";
    for (auto made : {page::placeholder(sk, "__I18N_LANGS__", langs), page::placeholder(sk, "__DEFAULT_LANG__", lang_key),
                      page::placeholder(sk, "__I18N__", script_json(*catalogs)),
                      page::placeholder(sk, "__DATA__", script_json(data))}) {
        if (!made.ok()) return err(made.error());
        splices.push_back(std::move(*made));
    }

    auto body = page::splice(sk, std::move(splices));
    if (!body.ok()) return err(body.error());
    Page page;
    page.text.reserve(sizeof kDocumentHead + body->size() + sizeof kDocumentTail);
    page.text += kDocumentHead;
    page.text += *body;
    page.text += kDocumentTail;
    // Offsets into the whole document, head included, as render writes it.
    page.script_offsets = script_tags(page.text);
    return page;
}

}  // namespace transformer_kolu::viz::page
