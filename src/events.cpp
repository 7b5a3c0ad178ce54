#include "events.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "cli.hpp"
#include "qent_core/text.hpp"

namespace transformer_kolu::events {
namespace json = qent_core::json;

namespace {

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 of a short message under a 128-bit key.
uint64_t siphash13(uint64_t k0, uint64_t k1, const uint8_t* msg, size_t len) {
    uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
    uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    size_t full = len / 8 * 8;
    for (size_t i = 0; i < full; i += 8) {
        uint64_t m = 0;
        for (int b = 0; b < 8; ++b) m |= uint64_t(msg[i + b]) << (8 * b);
        v3 ^= m; round(); v0 ^= m;
    }
    uint64_t last = uint64_t(len & 0xff) << 56;
    for (size_t b = 0; b < len - full; ++b) last |= uint64_t(msg[full + b]) << (8 * b);
    v3 ^= last; round(); v0 ^= last;
    v2 ^= 0xff;
    round(); round(); round();
    return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t random_u64() {
    uint64_t x = 0;
    auto* p = reinterpret_cast<uint8_t*>(&x);
    size_t got = 0;
    while (got < sizeof x) {
        ssize_t n = getrandom(p + got, sizeof x - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += size_t(n);
    }
    if (got < sizeof x) {  // no random source: fall back on the clock, still per process
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        x ^= uint64_t(ts.tv_sec) * 0x9e3779b97f4a7c15ULL ^ uint64_t(ts.tv_nsec);
    }
    return x;
}

// The pid keeps the ids of concurrent runs apart; hashing it under fresh random keys gives a run a
// new id even where a pid is reused.
std::string make_run_id() {
    uint32_t pid = uint32_t(::getpid());
    uint8_t bytes[4];
    std::memcpy(bytes, &pid, 4);
    uint64_t k0 = random_u64(), k1 = random_u64();
    auto low = uint32_t(siphash13(k0, k1, bytes, 4));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%x-%08x", pid, low);
    return buf;
}

double now_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0.0;
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A log that cannot be written fails the same way for every record: warned once per process,
// whichever thread logs first.
std::atomic<bool> warned{false};

// Creates `.kolu` (an existing directory is fine), the way a recursive create does for one level.
bool make_dir(const char* dir, int* err) {
    if (::mkdir(dir, 0777) == 0) return true;
    int e = errno;
    struct stat st{};
    if (e == EEXIST && ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return true;
    *err = e;
    return false;
}

// Appends one whole line to the log: one append-mode write, so concurrent writers don't interleave.
bool append_line(const std::string& line, std::string* error) {
    int e = 0;
    if (!make_dir(".kolu", &e)) {
        *error = qent_core::text::os_error_text(e);
        return false;
    }
    int fd = ::open(kPath, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = qent_core::text::os_error_text(errno);
        return false;
    }
    // A writer that died mid-line (a crash, a full disk) leaves the log without its final line
    // feed; ending that line first keeps this record on a line of its own instead of glued onto
    // the broken one and skipped with it. The lock keeps another writer's line, half written,
    // from being taken for such a broken one; where locks are unsupported the append goes on.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat st{};
    char last = '\n';
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1)
        last = '\n';
    bool ok = cli::write_all(fd, last == '\n' ? line : "\n" + line, error) == cli::Write::Ok;
    if (!ok && error->empty()) *error = qent_core::text::os_error_text(EPIPE);
    ::close(fd);
    return ok;
}

}  // namespace

namespace run_id {
const std::string& id() {
    static const std::string ID = make_run_id();
    return ID;
}
}  // namespace run_id

void log(const json::Value& event) {
    json::Value rec = json::Value::object();
    rec["ts"] = now_seconds();
    rec["run_id"] = run_id::id();
    if (event.is_object())
        for (auto it = event.begin(); it != event.end(); ++it) rec[it.key()] = it.value();
    std::string line = json::to_string(rec);
    line += '\n';
    std::string error;
    if (append_line(line, &error)) return;
    if (warned.exchange(true)) return;
    std::string msg = "warning: ";
    msg += kPath;
    msg += ": " + error + " (the run is unaffected; `status` and the stuck count will not see it)\n";
    cli::write_all(2, msg);
}

qent_core::Result<std::vector<Record>> read(const std::filesystem::path& root) {
    std::filesystem::path path = root / kPath;
    auto read = qent_core::text::read_file(path);
    if (!read) {
        if (read.error() == ENOENT) return std::vector<Record>{};
        return qent_core::err(qent_core::text::os_error_text(read.error()));
    }
    const std::string& data = *read;

    // Each line on its own: one damaged line (bad JSON, invalid UTF-8, a truncated tail) costs only
    // that record, never the history around it.
    std::vector<Record> out;
    std::string_view rest(data);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        auto v = json::parse(line);
        if (v.ok() && v->is_object()) out.push_back(std::move(v).value());
    }
    return out;
}

std::string text(const Record& record, std::string_view key) {
    if (!record.is_object()) return {};
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::optional<std::string> last_init_session_lang(const std::vector<Record>& records) {
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (text(*it, "cmd") != "init") continue;
        auto v = it->find("session_lang");
        if (v != it->end() && v->is_string()) return v->get<std::string>();
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> recorded_session_lang(const std::vector<Record>& records) {
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (text(*it, "cmd") != "init") continue;
        std::string s = text(*it, "session_lang");
        if (!s.empty()) return s;
    }
    return std::nullopt;
}

}  // namespace transformer_kolu::events
