// The data root of a test program (the shared main, tests/support/TestMain.cpp): a test program
// never uses a data root the user set for the console, while one that a test starts shares the
// root of that test. Each test here runs itself again in a child process, as the portal tests do,
// and the child reports the settings it finds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "common/Settings/Settings.h"
#include "tests/support/Process.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

using orvandel::Settings::Global;
namespace fs = std::filesystem;

namespace {

constexpr const char* kProbeEnv = "KS_TEST_DATA_ROOT_PROBE";
constexpr const char* kProbeKey = "data_root_probe";

using kstest::ScopedEnv;

// Every entry under root with the contents of the files ("" for a folder).
std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(root))
        tree[e.path().string()] = e.is_regular_file() ? kstest::ReadFile(e.path().string()) : std::string();
    return tree;
}

bool Within(const std::string& path, const fs::path& root) {
    const std::string r = root.string() + "/";
    return path.compare(0, r.size(), r) == 0;
}

class TestDataRoot : public ::testing::Test {
protected:
    // In the child: the probe's value it finds and the settings file it uses, then a write of
    // its own. True there; false in the test that starts the child.
    static bool Probe() {
        if (!std::getenv(kProbeEnv))
            return false;
        std::cout << "KS: saw=" << Global::GetString(kProbeKey, "", false) << "\n";
        std::cout << "KS: file=" << Global::config_path(false).string() << "\n";
        Global::Set(kProbeKey, "child", false);
        std::cout << std::flush;
        return true;
    }

    struct Report {
        int status = -1;
        std::string saw, file, output;
    };

    // Runs the current test again in a child process, with the environment as it is now.
    static Report RunChild() {
        ScopedEnv env;
        env.Set(kProbeEnv, "1");
        env.Unset("GTEST_OUTPUT");
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        kstest::Process child({"/proc/self/exe", std::string("--gtest_filter=") + test->test_suite_name() +
                                                     "." + test->name()});
        Report r;
        r.status = child.Wait();
        r.output = child.Output();
        r.saw = child.LineAfter("KS: saw=", 0);
        r.file = child.LineAfter("KS: file=", 0);
        return r;
    }
};

}  // namespace

// A data root set by the user (as for the console) is neither read nor written: the child has a
// fresh one of its own.
TEST_F(TestDataRoot, ARootTheUserSetIsLeftAlone) {
    if (Probe())
        return;
    kstest::TempDir user;
    {
        ScopedEnv env;
        env.Set("KS_DATA_ROOT", user.str());
        Global::Set(kProbeKey, "user", false);
    }
    const auto before = Tree(user.path());
    ASSERT_FALSE(before.empty());

    ScopedEnv env;
    env.Set("KS_DATA_ROOT", user.str());
    env.Unset("KS_TEST_DATA_ROOT_MADE");
    const Report child = RunChild();
    ASSERT_EQ(child.status, 0) << child.output;
    EXPECT_EQ(child.saw, "") << child.output;
    EXPECT_FALSE(child.file.empty()) << child.output;
    EXPECT_FALSE(Within(child.file, user.path())) << child.file;
    EXPECT_EQ(Tree(user.path()), before);
}

// A test program started by a test works in the data root of that test: it finds what the test
// set there.
TEST_F(TestDataRoot, AChildOfATestSharesItsRoot) {
    if (Probe())
        return;
    const char* root = std::getenv("KS_DATA_ROOT");
    ASSERT_TRUE(root && *root);
    Global::Set(kProbeKey, "parent", false);  // put back after the test by the shared main
    const Report child = RunChild();
    ASSERT_EQ(child.status, 0) << child.output;
    EXPECT_EQ(child.saw, "parent") << child.output;
    EXPECT_TRUE(Within(child.file, root)) << child.file;
}
