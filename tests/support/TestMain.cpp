// Shared main of the test programs. Every test process gets a fresh root for the data and log
// directories (KS_DATA_ROOT), so no test ever writes to /etc, /var/log or the real home, even
// when a test program is run by hand as root, nor into a data root the user set for the console
// (the test programs of one "ctest -j" would share it too). Only a test program that a test
// started (a test run again in a child process) keeps the root it finds: the main marks the
// roots it makes (KS_TEST_DATA_ROOT_MADE) for the processes started under it.
//
// A test program must pass when run whole, in any order, as well as one test per process (as
// ctest runs it). So after each test, and after each test suite, the environment variables
// that tests change and the settings files under the data root are put back as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/Core/OwnedThreads.h"
#include "tests/support/TempDir.h"

namespace {

class ProcessStateGuard : public testing::EmptyTestEventListener {
public:
    // Around each test suite too, for what its SetUpTestSuite changes.
    void OnTestSuiteStart(const testing::TestSuite&) override { suite_ = Take(); }
    void OnTestSuiteEnd(const testing::TestSuite&) override { Restore(suite_); }
    void OnTestStart(const testing::TestInfo&) override { test_ = Take(); }
    void OnTestEnd(const testing::TestInfo&) override { Restore(test_); }

private:
    using Texts = std::map<std::string, std::optional<std::string>>;
    struct State {
        Texts variables;
        Texts settings;  // contents by path; none: no such file
    };

    static constexpr const char* kVariables[] = {"KS_DATA_ROOT", "KS_TEST_DATA_ROOT_MADE", "HOME",
                                                 "SSL_CERT_FILE", "TZ"};

    static State Take() {
        State state;
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            state.variables[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
        for (const std::string& path : SettingsFiles())
            state.settings[path] =
                std::filesystem::exists(path) ? std::optional<std::string>(kstest::ReadFile(path)) : std::nullopt;
        return state;
    }

    static void Restore(const State& state) {
        for (const auto& [name, value] : state.variables) {
            const char* now = std::getenv(name.c_str());
            if (!value && now)
                unsetenv(name.c_str());
            else if (value && (!now || *value != now))
                setenv(name.c_str(), value->c_str(), 1);
        }
        // After the variables: the data root is the one taken with the files.
        for (const auto& [path, content] : state.settings) {
            std::error_code ec;
            if (!content)
                std::filesystem::remove(path, ec);
            else if (!std::filesystem::exists(path) || kstest::ReadFile(path) != *content)
                kstest::WriteFile(path, *content);
        }
    }

    // The system and the per-user settings file under the data root.
    static std::vector<std::string> SettingsFiles() {
        const char* root = std::getenv("KS_DATA_ROOT");
        if (!root || !*root)
            return {};
        const std::filesystem::path r(root);
        return {(r / "etc/Kestrune/Operator/main.conf").string(),
                (r / "home/.Kestrune/Operator/main.conf").string()};
    }

    State suite_, test_;
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    // A root found with the mark that names it comes from the test that started this program;
    // any other is the user's.
    std::unique_ptr<kstest::TempDir> root;
    const char* preset = std::getenv("KS_DATA_ROOT");
    const char* made = std::getenv("KS_TEST_DATA_ROOT_MADE");
    if (!preset || !*preset || !made || std::string(made) != preset) {
        root.reset(new kstest::TempDir);
        setenv("KS_DATA_ROOT", root->str().c_str(), 1);
        setenv("KS_TEST_DATA_ROOT_MADE", root->str().c_str(), 1);
    }
    testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateGuard);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer starts a background thread of its own with the first thread a program
    // makes: made here, it is in every thread count a test takes.
    std::thread([] {}).join();
#endif
    const int result = RUN_ALL_TESTS();
    // The threads of owners that ended on them end before the statics go.
    orvandel::Core::OwnedThreads::JoinHandedOver();
    return result;
}
