/*
 * Checks where the program keeps its data and logs, how it joins paths, and how it finds or makes
 * a home directory. The fixture points KS_DATA_ROOT at a temporary directory, so the directory
 * functions create real entries there whose type and mode the tests read back. The home tests
 * instead change HOME, or pass a base directory to PrivateTempHome and plant obstacles in it
 * first.
 */
#include "common/Settings/Directories.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/Settings/Settings.h"
#include "tests/support/TempDir.h"

namespace platform = orvandel::Platform;
namespace fs = std::filesystem;

namespace {

// Uses lstat so that a symbolic link is reported as itself and cannot pass for the directory it
// points to. If the call fails, the test is marked failed and the zeroed struct also fails the
// callers' directory checks.
struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

class Directories : public ::testing::Test {
protected:
    // Each test has its own root, so directories made by one are not there for the next.
    void SetUp() override { setenv("KS_DATA_ROOT", root_.str().c_str(), 1); }
    kstest::TempDir root_;
};

}  // namespace

TEST(JoinPath, InsertsOneSlashOnlyWhereNeeded) {
    struct Case {
        const char *a, *b, *joined;
    } cases[] = {
        {"/etc", "Kestrune", "/etc/Kestrune"},
        {"/home/u", "/.Kestrune", "/home/u/.Kestrune"},
        {"/etc/", "Kestrune", "/etc/Kestrune"},
        {"", "Kestrune", "Kestrune"},
        {"/etc", "", "/etc"},
        {"/", "etc", "/etc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::JoinPath(c.a, c.b), c.joined) << c.a << " + " << c.b;
}

TEST_F(Directories, DataRootOverrideHoldsAllFourDirectoriesWithPrivateModes) {
    struct Case {
        std::string path, expected;
    } cases[] = {
        {platform::GetDataDirectory(true), root_ / "etc/Kestrune/Operator"},
        {platform::GetDataDirectory(false), root_ / "home/.Kestrune/Operator"},
        {platform::GetLogDirectory(true), root_ / "var/log/Kestrune/Operator"},
        {platform::GetLogDirectory(false), root_ / "home/.Kestrune/Operator/logs"},
    };
    // Filling the table has already called all four functions, so the directories must exist by
    // now.
    for (const auto& c : cases) {
        EXPECT_EQ(c.path, c.expected);
        const struct stat st = StatOf(c.path);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.path;
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of
        // those may be set either.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << c.path;
    }
    // The parents made on the way are private too.
    EXPECT_EQ(StatOf(root_ / "home/.Kestrune").st_mode & 07777, 0700u);
}

TEST_F(Directories, ExistingDirectoryIsLeftAsItIs) {
    const std::string path = root_ / "etc/Kestrune/Operator";
    fs::create_directories(path);
    // An explicit chmod makes the mode independent of the umask, and 0755 differs from the 0700
    // given to new directories, so any tightening would show.
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    EXPECT_EQ(platform::GetDataDirectory(true), path);
    EXPECT_EQ(StatOf(path).st_mode & 07777, 0755u);
}

TEST_F(Directories, UncreatableDirectoryIsLoggedAndTheStoreGoesOn) {
    // A plain file where a parent directory should be.
    kstest::WriteFile(root_ / "etc", "not a directory");
    EXPECT_EQ(platform::GetDataDirectory(true), root_ / "etc/Kestrune/Operator");
    using orvandel::Settings::Global;
    EXPECT_EQ(Global::GetString("server_host", "dflt", true), "dflt");
    Global::Set("server_host", "x", true);
    // The Set could not reach a file, so the value \"x\" is lost and the default comes back.
    EXPECT_EQ(Global::GetString("server_host", "dflt", true), "dflt");
}

TEST(HomeDirectory, ComesFromHomeElseFromTheUserDatabase) {
    kstest::TempDir home;
    setenv("HOME", home.str().c_str(), 1);
    EXPECT_EQ(platform::GetHomeDirectory(), home.str());

    unsetenv("HOME");
    const struct passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(platform::GetHomeDirectory(), pw->pw_dir);
}

TEST(HomeDirectory, PrivateTempHomeIsMadePrivateAndReused) {
    kstest::TempDir base;
    // For user 1000 the name is kestrune-1000.
    const std::string expected = base / ("kestrune-" + std::to_string(geteuid()));
    EXPECT_EQ(platform::PrivateTempHome(base.str(), geteuid()), expected);
    struct stat st = StatOf(expected);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());

    // Our own directory with a loose mode is taken back to 0700.
    ASSERT_EQ(chmod(expected.c_str(), 0777), 0);
    EXPECT_EQ(platform::PrivateTempHome(base.str(), geteuid()), expected);
    EXPECT_EQ(StatOf(expected).st_mode & 07777, 0700u);
}

TEST(HomeDirectory, PrivateTempHomeRefusesWhatItDoesNotOwn) {
    const uid_t uid = geteuid();
    const std::string name = "kestrune-" + std::to_string(uid);
    struct Case {
        const char* what;
        void (*plant)(const std::string& path, const std::string& target);
    } cases[] = {
        {"symbolic link to a directory",
         [](const std::string& path, const std::string& target) {
             fs::create_directory(target);
             // The target comes first and the new link second, the reverse of this lambda's
             // parameters.
             fs::create_directory_symlink(target, path);
         }},
        {"regular file", [](const std::string& path, const std::string&) { kstest::WriteFile(path, ""); }},
    };
    for (const auto& c : cases) {
        // Both cases plant under the same name, so each needs an empty base.
        kstest::TempDir base;
        c.plant(base / name, base / "elsewhere");
        const std::string home = platform::PrivateTempHome(base.str(), uid);
        EXPECT_NE(home, base / name) << c.what;
        // A search limited to position 0 is a prefix test: for user 1000 the fallback must start
        // with kestrune-1000- and may end in anything. It is an assertion because the checks below
        // make sense only for such a path.
        ASSERT_EQ(home.rfind(base / name + "-", 0), 0u) << c.what << ": " << home;
        const struct stat st = StatOf(home);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
        EXPECT_EQ(st.st_uid, uid) << c.what;
    }
    if (uid == 0) {
        // A directory of another user (only root can plant one for the test).
        kstest::TempDir base;
        // A real directory, so neither its type nor a loose mode, which is repaired when the owner
        // matches, can explain the refusal; only the owner can.
        fs::create_directory(base / name);
        ASSERT_EQ(chown((base / name).c_str(), 65534, 65534), 0);
        EXPECT_NE(platform::PrivateTempHome(base.str(), uid), base / name);
    }
}
