#pragma once
// A place where the tool runs as an ordinary user: nobody (65534) when the tests run as root, else
// the tests' own user.
//
//   kolu_test::UserPlace place;
//   if (!place.why_not().empty()) GTEST_SKIP() << place.why_not();
//   kolu_test::write_course(place / "course", parts);
//   place.hand_over();
//   kolu_test::run(place.tool_argv({"status"}), {.cwd = place / "course"});
//
// The build tree may sit in a folder only its owner can enter (root's home is 0700 on Debian), so
// nothing under it is handed to the other user: the place is a fresh folder directly under /tmp,
// every parent searchable, with a copy of the tool in it. Whether the user can really run that
// copy there is tried once, when the place is made.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kolu_test {

class UserPlace {
public:
    UserPlace();
    ~UserPlace();  // removes the folder, whatever modes a test left inside it
    UserPlace(const UserPlace&) = delete;
    UserPlace& operator=(const UserPlace&) = delete;

    // Empty when the user can run the tool in the place; else why not, for the test's skip.
    const std::string& why_not() const { return why_not_; }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }
    // Gives everything in the place to the user: what the test wrote there is theirs to change.
    void hand_over() const;
    // The argv that runs the tool as the user with these arguments.
    std::vector<std::string> tool_argv(const std::vector<std::string>& args = {}) const;

private:
    std::filesystem::path path_;
    uid_t uid_;
    std::string why_not_;
};

}  // namespace kolu_test
