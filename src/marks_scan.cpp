// The tree walk, file reading and the scan that turns a participant's tree into regions.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "marks.hpp"
#include "marks_text.hpp"
#include "qent_core/text.hpp"

namespace transformer_kolu::marks {
namespace fs = std::filesystem;
using namespace text;

namespace {

// Directories with exactly one of these names are never entered, whether reached directly or
// through a symbolic link; the check uses the decoded name and is case-sensitive.
constexpr std::array<std::string_view, 14> SKIPPED_DIRS = {
    ".git", "docs", "dist", ".kolu", "tests", "tools", "model", "build", ".venv", "target", "vendor",
    ".agents", "__pycache__", "node_modules"};
// Compared against the lowercased text after a file name's last dot, so "Notes.MD" is skipped but
// "Makefile" is not.
constexpr std::array<std::string_view, 18> SKIPPED_EXTS = {
    "md", "txt", "rst", "htm", "css", "csv", "tsv", "yml", "svg", "xml", "adoc", "json", "html",
    "yaml", "toml", "lock", "jsonl", "markdown"};
// An identifier that follows one of these words and some white space counts as a definition line
// for the scan's fallback windows.
constexpr std::array<std::string_view, 7> WINDOW_KEYWORDS = {"def", "fn",  "func", "function",
                                                             "sub", "proc", "let"};

// Linear search for an exact match; the tables are short.
template <size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view s) {
    return std::find(table.begin(), table.end(), s) != table.end();
}

// realpath allocates the result when given a null buffer, so it is copied and freed here; any
// failure, such as a missing path, gives nullopt.
std::optional<std::string> resolve(const std::string& path) {
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return std::nullopt;
    std::string out(r);
    std::free(r);
    return out;
}

// Whether `p` (resolved) lies inside `root` (resolved), component by component.
bool inside(const std::string& p, const std::string& root) {
    // With root "/" every absolute path is inside; otherwise the prefix must end at a component
    // boundary, so "/a/bc" is not inside "/a/b" while "/a/b" and "/a/b/c" are.
    if (root == "/") return !p.empty() && p[0] == '/';
    return p.size() >= root.size() && p.compare(0, root.size(), root) == 0 &&
           (p.size() == root.size() || p[root.size()] == '/');
}

// An empty dir yields the bare name, and a trailing slash is not doubled.
std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

}  // namespace

// ---- File reading ----------------------------------------------------------------------------

namespace {

// Pure ASCII text can be used as is; anything else goes through the lossy UTF-8 decoder.
bool all_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Reads a file already known to be regular (the walk learned it from the directory entry). The
// descriptor is checked again: the entry may have changed since, and nothing beyond the size
// limit is ever read.
std::optional<Lines> read_opened(const std::string& path) {
    struct stat st;
    // O_NONBLOCK keeps the open from hanging if the entry has been replaced by a FIFO since the
    // walk saw it; O_NOCTTY keeps a terminal from becoming the controlling one.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    // The descriptor's own fstat decides, so a file swapped for a directory or grown past the
    // limit after the walk's check is still refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > MAX_FILE_BYTES) {
        ::close(fd);
        return std::nullopt;
    }
    // One spare byte past the stat size lets a file that grew be noticed: for a 10-byte file the
    // buffer is 11, the read returns 10, the next read returns 0 and the loop ends.
    std::string bytes(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t got = 0;
    for (;;) {
        // A full buffer grows, capped at MAX_FILE_BYTES + 1; once a buffer that size fills, the
        // file is over the limit and reading stops.
        if (got == bytes.size()) {
            if (bytes.size() > MAX_FILE_BYTES) break;
            bytes.resize(std::min<size_t>(bytes.size() * 2 + 4096, MAX_FILE_BYTES + 1));
        }
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        // A read interrupted by a signal is retried rather than treated as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // Reached when the file grew past the limit while being read.
    if (got > MAX_FILE_BYTES) return std::nullopt;
    bytes.resize(got);
    // Any NUL byte marks the file as binary and it is dropped.
    if (std::memchr(bytes.data(), 0, bytes.size())) return std::nullopt;

    std::string text = all_ascii(bytes) ? std::move(bytes) : qent_core::text::from_utf8_lossy(bytes);
    std::string_view t = text;
    // A leading UTF-8 byte order mark is removed so it does not stick to the first line.
    if (t.substr(0, 3) == "\xEF\xBB\xBF") t.remove_prefix(3);
    Lines lines;
    size_t start = 0;
    // Splits on "\n" and drops one trailing "\r" per line: "a\r\nb\n" gives "a" and "b", "\n"
    // gives one empty line, and an empty file gives no lines, since only a non-empty final piece
    // is kept.
    while (start <= t.size()) {
        size_t nl = t.find('\n', start);
        size_t end = nl == std::string_view::npos ? t.size() : nl;
        std::string_view piece = t.substr(start, end - start);
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        if (nl == std::string_view::npos) {
            if (!piece.empty()) lines.emplace_back(piece);
            break;
        }
        lines.emplace_back(piece);
        start = nl + 1;
    }
    return lines;
}

}  // namespace

// stat follows symbolic links here, and read_opened checks the opened descriptor again.
std::optional<Lines> read_source(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<uint64_t>(st.st_size) > MAX_FILE_BYTES) return std::nullopt;
    return read_opened(path.string());
}

// ---- Tree walk -------------------------------------------------------------------------------

Walk::Walk(std::string resolved_root, std::vector<std::string>& warns)
    : root(std::move(resolved_root)), warnings(&warns) {
    // The root is marked visited up front so a link inside the tree that points back at the root
    // is not walked a second time.
    visited.insert(root);
}

// A directory that cannot be resolved is treated as empty; false is returned only when the file
// limit stopped the walk.
bool Walk::dir(const fs::path& dir_path, const std::string& rel) {
    auto resolved = resolve(dir_path.string());
    if (!resolved) return true;
    return walk_dir(dir_path.string(), *resolved, rel);
}

bool Walk::walk_dir(const std::string& dir_s, const std::string& dir_resolved, const std::string& rel) {
    DIR* dp = ::opendir(dir_s.c_str());  // glibc opens it O_DIRECTORY | O_CLOEXEC
    if (!dp) return true;
    struct Entry {
        std::string name;
        unsigned char type;
    };
    std::vector<Entry> entries;
    for (;;) {
        // errno is reset so a readdir failure could be told apart from the end, but both simply
        // end the listing here.
        errno = 0;
        struct dirent* e = ::readdir(dp);
        if (!e) break;
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        entries.push_back({std::string(n), e->d_type});
    }
    ::closedir(dp);
    // Entries are sorted by raw byte name, so the walk order, and with it which files fall under
    // the file limit, does not depend on the file system's listing order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.name < b.name; });

    for (const Entry& e : entries) {
        // The decoded name is used for relative paths and the skip list, while p keeps the raw
        // bytes so the entry can still be opened.
        std::string name = qent_core::text::from_utf8_lossy(e.name);
        std::string erel = rel.empty() ? name : rel + "/" + name;
        std::string p = join(dir_s, e.name);

        unsigned char type = e.type;
        // File systems that leave d_type unset get an lstat; sockets, FIFOs and devices stay
        // DT_UNKNOWN and are neither walked nor read.
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::lstat(p.c_str(), &st) != 0) continue;
            type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        std::optional<std::string> resolved;
        bool is_dir = false, is_file = false;
        // A link is followed only when its target resolves inside the root, and the target's own
        // type decides whether it is a directory or a file.
        if (type == DT_LNK) {
            resolved = resolve(p);
            if (!resolved || !inside(*resolved, root)) continue;
            struct stat st;
            if (::stat(resolved->c_str(), &st) != 0) continue;
            is_dir = S_ISDIR(st.st_mode);
            is_file = S_ISREG(st.st_mode);
        } else {
            is_dir = type == DT_DIR;
            is_file = type == DT_REG;
        }

        if (is_dir) {
            if (listed(SKIPPED_DIRS, name)) continue;
            // A plain directory's resolved path is built from its parent's, which saves a realpath
            // per directory.
            if (!resolved) resolved = join(dir_resolved, e.name);
            // The visited set stops a directory from being walked twice, as when a link points at
            // a directory already seen, and so also breaks link loops.
            if (!visited.insert(*resolved).second) continue;
            // A stop deeper in the tree ends the whole walk, not just this directory.
            if (!walk_dir(p, *resolved, erel)) return false;
        } else if (is_file) {
            // Every regular file counts toward the limit, including ones later skipped for their
            // extension or failing to read; the file that would be number MAX_FILES + 1 stops the
            // walk.
            ++count;
            if (count > MAX_FILES) {
                warnings->push_back("stopped after " + std::to_string(MAX_FILES) +
                                    " files; the rest is not scanned");
                return false;
            }
            // A hidden file such as ".json" has the extension "json" and is skipped, while
            // ".gitignore" is not.
            size_t dot = name.rfind('.');
            if (dot != std::string::npos && listed(SKIPPED_EXTS, ascii_lower(std::string_view(name).substr(dot + 1))))
                continue;
            auto lines = read_opened(p);
            if (!lines) continue;
            // With a sink set, each file is handed over as soon as it is read and nothing
            // accumulates in files.
            if (sink) sink(std::move(erel), std::move(*lines));
            else files.push_back({std::move(erel), std::move(*lines)});
        }
    }
    return true;
}

// ---- Regions ---------------------------------------------------------------------------------

namespace {

// True for blank lines and for lines made only of closers and separators, such as "});".
bool bracket_only(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        char32_t c = next_char(s, i);
        if (!is_white_space(c) && c != ')' && c != ']' && c != '}' && c != ';' && c != ',') return false;
    }
    return true;
}

// "end", "END;", "end if", "end function." and the like.
bool end_line(std::string_view s) {
    // Trailing dots and semicolons go first, so "END IF;" becomes "end if", splits into two words
    // and passes, while "endif" or "end of the loop" fails.
    std::string_view t = trim(s);
    while (!t.empty() && (t.back() == '.' || t.back() == ';')) t.remove_suffix(1);
    std::string low = ascii_lower(t);
    std::string_view v = low;
    std::vector<std::string_view> words;
    for (size_t i = 0; i < v.size();) {
        size_t j = i;
        if (is_white_space(next_char(v, j))) {
            i = j;
            continue;
        }
        size_t start = i;
        while (i < v.size()) {
            size_t k = i;
            if (is_white_space(next_char(v, k))) break;
            i = k;
        }
        words.push_back(v.substr(start, i - start));
        if (words.size() > 2) return false;
    }
    return !words.empty() && words[0] == "end" && words.size() <= 2;
}

}  // namespace

// start is the 0-based index, in the file, of the first line of lines; the region records it
// 1-based.
Region make_region(std::string name, std::string path, size_t start, Lines lines, std::string leader,
                   Kind kind) {
    Region r;
    r.name = std::move(name);
    r.path = std::move(path);
    r.line = start + 1;
    r.open = std::move(leader);
    r.kind = kind;
    const size_t n = lines.size();
    r.comment.resize(n);
    std::vector<bool> blank(n);
    for (size_t i = 0; i < n; ++i) {
        r.comment[i] = opener_at(trim_start(lines[i])).has_value();
        blank[i] = is_blank(lines[i]);
    }

    std::map<size_t, std::vector<Tag>> entries;
    std::vector<std::pair<size_t, Tag>> pending;
    for (size_t i = 0; i < n; ++i) {
        if (r.comment[i]) {
            for (Tag t : tags_in(lines[i])) pending.emplace_back(i, t);
        } else if (!blank[i]) {
            auto own = tags_in(lines[i]);
            if (pending.empty() && own.empty()) continue;
            auto& e = entries[i];
            for (auto& p : pending) e.push_back(p.second);
            pending.clear();
            e.insert(e.end(), own.begin(), own.end());
        }
    }
    // Tags in trailing comments with no code after them stay on their own comment lines.
    for (auto& p : pending) entries[p.first].push_back(p.second);
    for (auto& [i, tags] : entries) {
        // Sorting and removing duplicates means a tag written both in a comment and on the code
        // line below appears once.
        std::sort(tags.begin(), tags.end());
        tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
        if (tags.empty()) continue;
        auto& texts = r.tags[i];
        for (Tag t : tags) texts.push_back(tag_text(t.first, t.second));
    }

    // sig is the first code line; when the region has none, sig is not assigned.
    for (size_t i = 0; i < n; ++i)
        if (!r.comment[i] && !blank[i]) {
            r.sig = i;
            break;
        }
    // ret is the last line that is real code, skipping comments, blanks, closing brackets and
    // "end"-style lines.
    for (size_t i = n; i-- > 0;) {
        if (r.comment[i] || blank[i] || bracket_only(lines[i]) || end_line(lines[i])) continue;
        r.ret = i;
        break;
    }
    r.code = std::move(lines);
    return r;
}

// A tag counts only when the owner's region was found from marks; it may sit on any line of that
// region.
bool tag_found(const std::map<std::string, Region>& regions, uint8_t chapter, uint8_t step) {
    std::string text = tag_text(chapter, step);
    auto it = regions.find(std::string(tag_owner(chapter, step)));
    if (it == regions.end() || it->second.kind != Kind::Marked) return false;
    for (const auto& [i, tags] : it->second.tags)
        if (std::find(tags.begin(), tags.end(), text) != tags.end()) return true;
    return false;
}

// ---- Scan ------------------------------------------------------------------------------------

namespace {

constexpr size_t NREG = REGION_NAMES.size();

// What the scan needs of one walked file, taken while it is read. The lines themselves are kept
// only while the file may still hold a region (it is the first file, by path, with an opening
// mark or a definition line for some name), so the scan's memory does not grow with the tree.
struct FileInfo {
    struct Opening {
        // Closing marks are paired only for names found in REGION_NAMES; other openings keep
        // closed false and end 0.
        uint32_t line;     // 0-based index of the mark line
        std::string name;  // as written
        int name_index;    // into REGION_NAMES, -1 when not one of them
        bool closed;
        uint32_t end;      // region lines are [line + 1, end)
        std::string leader;
    };
    std::string path;
    std::vector<Opening> openings;                          // line order
    std::vector<std::pair<uint32_t, std::string>> strays;  // closing marks that closed nothing
    // -1 when the tag does not occur in the file.
    std::array<int32_t, TAG_COUNT> first_tag;               // first line holding each tag
    std::array<int32_t, NREG> window;                       // first definition line per name
    Lines lines;
    // Counts the candidate slots in scan that point at this file plus a temporary hold while it is
    // claimed; at zero, lines is freed.
    int holds = 0;  // names for which this file is the current candidate
};

// Keys are the region names with underscores removed, matched against identifiers treated the same
// way and lowercased, so a name written a_b matches "def aB(" with key "ab".
const std::array<std::string, NREG>& window_keys() {
    static const std::array<std::string, NREG> keys = [] {
        std::array<std::string, NREG> k;
        for (size_t i = 0; i < NREG; ++i)
            for (char c : REGION_NAMES[i])
                if (c != '_') k[i] += c;
        return k;
    }();
    return keys;
}

// Calls `hit` with the region index of every name defined on the line ("def softmax(", "fn rope").
template <class F>
void window_hits(std::string_view line, F&& hit) {
    // One pass over the line: a keyword can only start where a word does. Only the first line of
    // a file that defines a name matters, so the order of the hits within a line does not.
    for (size_t pos = 0; pos < line.size(); ++pos) {
        // Cheap filter: only these letters begin a keyword.
        char c0 = line[pos];
        if (c0 != 'd' && c0 != 'f' && c0 != 's' && c0 != 'p' && c0 != 'l') continue;
        // A keyword must begin a word, so "undef x" does not count.
        if (pos > 0 && is_ascii_word(line[pos - 1])) continue;
        // Keeps mark lines such as "kolu:fn name" from also counting as definitions.
        if (pos >= 5 && line.substr(pos - 5, 5) == "kolu:") continue;
        for (std::string_view kw : WINDOW_KEYWORDS) {
            if (line.compare(pos, kw.size(), kw) != 0) continue;
            std::string_view rest = line.substr(pos + kw.size());
            std::string_view after = trim_start(rest);
            // At least one white space character must follow the keyword, so "define" and "def("
            // are not keyword hits.
            if (after.size() == rest.size()) continue;
            size_t n = 0;
            while (n < after.size()) {
                size_t k = n;
                if (!is_word_char(next_char(after, k))) break;
                n = k;
            }
            if (n == 0) continue;
            std::string ident;
            for (char c : after.substr(0, n))
                if (c != '_') ident += c;
            // Identifiers longer than 64 characters, once stripped of underscores, are ignored.
            if (ident.size() > 64) continue;
            ident = unicode_lower(ident);
            const auto& keys = window_keys();
            for (size_t i = 0; i < NREG; ++i)
                if (keys[i] == ident) hit(i);
        }
    }
}

// Records marks, first tag lines and first definition lines in one pass, then pairs the marks.
FileInfo summarize(std::string path, Lines lines) {
    FileInfo f;
    f.path = std::move(path);
    f.first_tag.fill(-1);
    f.window.fill(-1);
    struct Mark {
        uint32_t line;
        Marker m;
        bool used = false;
    };
    std::vector<Mark> marks;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        // Substring checks keep the full marker and tag parsers off most lines.
        if (line.find("kolu:") != std::string_view::npos)
            if (auto m = marker(line)) marks.push_back({static_cast<uint32_t>(i), std::move(*m)});
        if (line.find('[') != std::string_view::npos)
            for (Tag t : tags_in(line)) {
                auto& slot = f.first_tag[tag_ordinal(t)];
                if (slot < 0) slot = static_cast<int32_t>(i);
            }
        window_hits(line, [&](size_t r) {
            if (f.window[r] < 0) f.window[r] = static_cast<int32_t>(i);
        });
    }
    const size_t n = lines.size();
    for (size_t k = 0; k < marks.size(); ++k) {
        if (marks[k].m.closing) continue;
        FileInfo::Opening o{marks[k].line, marks[k].m.name, -1, false, 0, marks[k].m.leader};
        if (auto idx = region_index(o.name)) {
            o.name_index = static_cast<int>(*idx);
            for (size_t j = k + 1; j < marks.size(); ++j)
                if (marks[j].m.closing && !marks[j].used && marks[j].m.name == o.name) {
                    marks[j].used = true;
                    o.closed = true;
                    o.end = marks[j].line;
                    break;
                }
            // An unclosed region runs UNCLOSED_LINES lines past its mark, cut at the end of the
            // file.
            if (!o.closed) o.end = static_cast<uint32_t>(std::min(n, o.line + 1 + UNCLOSED_LINES));
        }
        f.openings.push_back(std::move(o));
    }
    for (const Mark& m : marks)
        if (m.m.closing && !m.used && region_index(m.m.name)) f.strays.emplace_back(m.line, m.m.name);
    f.lines = std::move(lines);
    return f;
}

// Formats a "path:N: " prefix with the 1-based line.
std::string at(const std::string& path, size_t line0) { return path + ":" + std::to_string(line0 + 1) + ": "; }

// Bounds are clamped, so a range past the end or with from after to yields fewer or no lines
// instead of failing.
Lines slice(const Lines& lines, size_t from, size_t to) {
    to = std::min(to, lines.size());
    from = std::min(from, to);
    return Lines(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.begin() + static_cast<std::ptrdiff_t>(to));
}

std::string opener_or_empty(std::string_view path, const Lines& lines) {
    auto l = file_opener(path, lines);
    return l ? std::string(*l) : std::string();
}

}  // namespace

// Walks the tree once, keeping lines only for files that may supply a region, then builds marked
// regions, fallback regions, warnings and the file table from the summaries.
Scan scan(const fs::path& root_in, const Commands& commands) {
    Scan out;
    auto root = resolve(root_in.string());
    if (!root) {
        out.warnings.push_back(root_in.string() + ": not a readable directory");
        return out;
    }

    // Walk, keeping per-file summaries and only the lines that may still be needed.
    std::vector<FileInfo> files;
    // For each region name, the index of the file with the smallest path so far that opens it with
    // a mark, or that has a definition line for it; -1 when none.
    std::array<int, NREG> mark_cand, window_cand;
    mark_cand.fill(-1);
    window_cand.fill(-1);
    // Swapping with an empty vector frees the lines' storage, not just their contents.
    auto release = [&](int idx) {
        if (idx >= 0 && --files[static_cast<size_t>(idx)].holds == 0) Lines().swap(files[static_cast<size_t>(idx)].lines);
    };
    // A new file takes a slot only when its path sorts strictly before the holder's, since walk
    // order can differ from path order: directory "a" is walked before file "a.c", yet "a.c" sorts
    // before "a/x" because '.' precedes '/'.
    auto claim = [&](std::array<int, NREG>& cand, size_t r, int idx) {
        int old = cand[r];
        if (old >= 0 && !(files[static_cast<size_t>(idx)].path < files[static_cast<size_t>(old)].path)) return;
        cand[r] = idx;
        ++files[static_cast<size_t>(idx)].holds;
        release(old);
    };
    Walk walk(*root, out.warnings);
    walk.sink = [&](std::string path, Lines lines) {
        files.push_back(summarize(std::move(path), std::move(lines)));
        int idx = static_cast<int>(files.size() - 1);
        FileInfo& f = files.back();
        std::array<bool, NREG> opens{};
        for (const auto& o : f.openings)
            if (o.name_index >= 0) opens[static_cast<size_t>(o.name_index)] = true;
        // The extra hold keeps a claim's release of an older candidate from touching this file
        // while it has no slot yet; the release at the end frees its lines if it won none.
        ++f.holds;  // held while being claimed
        for (size_t r = 0; r < NREG; ++r) {
            if (opens[r]) claim(mark_cand, r, idx);
            if (f.window[r] >= 0) claim(window_cand, r, idx);
        }
        release(idx);
    };
    // The walk's result is not needed: its stop warning is already in out.warnings.
    walk.dir(root_in, "");

    // Path order, the same order the candidate slots compare by, decides which file wins every
    // later choice.
    std::vector<size_t> order(files.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return files[a].path < files[b].path; });

    // Scripts named by the declared commands.
    for (const auto& [part, argv] : commands) {
        for (const std::string& word : argv) {
            if (word.empty()) continue;
            fs::path p = root_in / fs::path(word);
            auto r = resolve(p.string());
            if (!r || *r == *root || !inside(*r, *root)) continue;
            struct stat st;
            if (::stat(r->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            auto lines = read_source(fs::path(*r));
            if (!lines) continue;
            // The path relative to the root, with the separating slash removed.
            std::string rel = r->substr(*root == "/" ? 1 : root->size() + 1);
            out.scripts[part] = Script{qent_core::text::from_utf8_lossy(rel), std::move(*lines), 1};
            break;
        }
    }

    // Marked regions, file by file in path order.
    for (size_t fi : order) {
        const FileInfo& f = files[fi];
        for (const auto& o : f.openings) {
            if (o.name_index < 0) {
                out.warnings.push_back(at(f.path, o.line) + "kolu:fn " + o.name + " is not one of the 15 region names");
                continue;
            }
            if (!o.closed)
                out.warnings.push_back(at(f.path, o.line) + "kolu:fn " + o.name + " has no kolu:end " + o.name +
                                       "; the region runs " + std::to_string(UNCLOSED_LINES) + " lines");
            if (auto it = out.regions.find(o.name); it != out.regions.end()) {
                // The kept region's line minus one is its mark line, 1-based: a mark at index 4
                // gives a region line of 6, reported as 5.
                out.warnings.push_back(at(f.path, o.line) + "region " + o.name + " is marked again; keeping " +
                                       it->second.path + ":" + std::to_string(it->second.line - 1));
                continue;
            }
            out.regions.emplace(o.name, make_region(o.name, f.path, o.line + 1, slice(f.lines, o.line + 1, o.end),
                                                    o.leader, Kind::Marked));
        }
        for (const auto& [line, name] : f.strays)
            out.warnings.push_back(at(f.path, line) + "kolu:end " + name + " has no kolu:fn " + name + " above it");
    }

    // Fallbacks: the part's own script, else a definition line.
    for (size_t r = 0; r < NREG; ++r) {
        std::string name(REGION_NAMES[r]);
        if (out.regions.count(name)) continue;
        if (auto s = out.scripts.find(name); s != out.scripts.end() && is_ladder_part(name)) {
            const Script& sc = s->second;
            out.regions.emplace(name, make_region(name, sc.path, 0, sc.lines, opener_or_empty(sc.path, sc.lines),
                                                  Kind::Script));
            continue;
        }
        for (size_t fi : order) {
            const FileInfo& f = files[fi];
            if (f.window[r] < 0) continue;
            size_t start = static_cast<size_t>(f.window[r]);
            out.regions.emplace(name, make_region(name, f.path, start, slice(f.lines, start, start + WINDOW_LINES),
                                                  opener_or_empty(f.path, f.lines), Kind::Window));
            break;
        }
    }

    // Tags written outside their owner's marked region.
    for (Tag t : all_tags()) {
        std::string owner(tag_owner(t.first, t.second));
        auto it = out.regions.find(owner);
        if (it == out.regions.end() || it->second.kind != Kind::Marked) continue;
        if (tag_found(out.regions, t.first, t.second)) continue;
        size_t k = tag_ordinal(t);
        for (size_t fi : order) {
            if (files[fi].first_tag[k] < 0) continue;
            out.warnings.push_back(at(files[fi].path, static_cast<size_t>(files[fi].first_tag[k])) + "[" +
                                   tag_text(t.first, t.second) + "] is outside region " + owner);
            break;
        }
    }

    // The files holding regions, then the scripts' files.
    for (size_t fi : order) {
        FileInfo& f = files[fi];
        if (out.files.count(f.path)) continue;
        // A script region's file comes from the script itself unless the walk kept its lines.
        bool holds = std::any_of(out.regions.begin(), out.regions.end(), [&](const auto& kv) {
            return kv.second.path == f.path && (kv.second.kind != Kind::Script || f.holds > 0);
        });
        // The lines are moved out, and the count check above keeps a second entry with the same
        // path from being added.
        if (holds) out.files.emplace(f.path, std::move(f.lines));
    }
    // Scripts' files not already present take a copy of the script's lines.
    for (const auto& [part, s] : out.scripts)
        if (!out.files.count(s.path)) out.files.emplace(s.path, s.lines);
    return out;
}

}  // namespace transformer_kolu::marks
