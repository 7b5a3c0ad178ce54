/*
 * Prepares a fresh folder under /tmp where the tool runs as a non-root user. Under root that user
 * is uid 65534, and the tool is copied into the folder and started through setpriv; otherwise the
 * tests' own user runs the built tool directly. The constructor ends with a trial run of --help
 * and keeps any failure in why_not_. The destructor restores owner rights across the tree before
 * removing it.
 */
#include "support/user_place.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/tmpdir.hpp"

namespace kolu_test {
namespace fs = std::filesystem;

namespace {

const uid_t kNobody = 65534;

// Gives the owner every right on each folder from `dir` down, so that the whole tree can go.
void open_up(const fs::path& dir) {
    std::error_code ec;
    // Rights are added before the folder is listed, so a folder a test locked can still be read;
    // symlinks are not followed.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        if (it->symlink_status(ec).type() == fs::file_type::directory) open_up(it->path());
}

}  // namespace

UserPlace::UserPlace() : uid_(::getuid() == 0 ? kNobody : ::getuid()) {
    // Not $TMPDIR: under the tests that is the build tree.
    std::string tmpl = "/tmp/kolu-user-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        why_not_ = "cannot make a folder under /tmp: " + std::string(std::strerror(errno));
        return;
    }
    std::error_code ec;
    path_ = fs::canonical(tmpl, ec);
    if (ec) path_ = tmpl;
    // Group and others may enter and list the folder, which lets the other user reach what is
    // inside.
    fs::permissions(path_,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
    if (::getuid() == 0) {
        // A copy is made only under root; if copying fails, why_not_ is set and the trial run is
        // skipped.
        fs::copy_file(tool_path(), path_ / "transformer-kolu", ec);
        if (ec) {
            why_not_ = "cannot copy the tool into " + path_.string() + ": " + ec.message();
            return;
        }
    }
    hand_over();
    RunOptions here;
    here.cwd = path_;
    // The trial run: a nonzero status puts who failed, the status, the signal and the tool's
    // stderr into why_not_.
    const RunResult r = run(tool_argv({"--help"}), here);
    if (r.status != 0) {
        const std::string who =
            ::getuid() == 0 ? "nobody (" + std::to_string(kNobody) + ")" : "the tests' user";
        why_not_ = who + " cannot run the tool in " + path_.string() + " (exit status " +
                   std::to_string(r.status) + ", signal " + std::to_string(r.signal) +
                   "): " + r.err;
    }
}

UserPlace::~UserPlace() {
    if (path_.empty()) return;
    open_up(path_);
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void UserPlace::hand_over() const {
    // Without root, the files already belong to the tests' user, so nothing is changed.
    if (::getuid() != 0) return;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        (void)::lchown(it->path().c_str(), uid_, uid_);
    (void)::lchown(path_.c_str(), uid_, uid_);
}

std::vector<std::string> UserPlace::tool_argv(const std::vector<std::string>& args) const {
    std::vector<std::string> argv;
    if (::getuid() == 0) {
        // The same number is passed as both the user id and the group id.
        const std::string id = std::to_string(uid_);
        argv = {"setpriv",
                "--reuid=" + id,
                "--regid=" + id,
                "--clear-groups",
                "--",
                (path_ / "transformer-kolu").string()};
    } else {
        argv = {tool_path()};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace kolu_test
