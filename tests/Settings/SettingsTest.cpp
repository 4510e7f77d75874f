#include "common/Settings/Settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"
#include "tests/support/Threads.h"

using orvandel::Settings::Global;
namespace fs = std::filesystem;

namespace {

class SettingsStore : public ::testing::Test {
protected:
    void SetUp() override { setenv("KS_DATA_ROOT", root_.str().c_str(), 1); }

    std::string UserFile() const { return root_ / "home/.Kestrune/Operator/main.conf"; }
    std::string SystemFile() const { return root_ / "etc/Kestrune/Operator/main.conf"; }
    void WriteUser(const std::string& content) {
        fs::create_directories(fs::path(UserFile()).parent_path());
        kstest::WriteFile(UserFile(), content);
    }

    kstest::TempDir root_;
};

mode_t ModeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

}  // namespace

TEST_F(SettingsStore, StoresLiveWhereTheirFlagSays) {
    EXPECT_EQ(Global::config_path(false).string(), UserFile());
    EXPECT_EQ(Global::config_path(true).string(), SystemFile());
    Global::Set("server_host", "user.example", false);
    Global::Set("server_host", "system.example", true);
    EXPECT_EQ(Global::GetString("server_host", "", false), "user.example");
    EXPECT_EQ(Global::GetString("server_host", "", true), "system.example");
    std::string cfg;
    EXPECT_TRUE(Global::cfg_path(cfg));
    EXPECT_EQ(cfg, root_ / "home/.Kestrune/Operator/orvandel.cfg");
}

TEST_F(SettingsStore, MissingFileGivesDefaultsAndFirstSetWritesOnePrivateLine) {
    EXPECT_EQ(Global::GetInt("gui_log_level", 4, false), 4);
    EXPECT_EQ(Global::GetString("hub_url", "/internal/hub/", false), "/internal/hub/");
    EXPECT_EQ(Global::GetString("hub_url", nullptr, false), "");
    EXPECT_FALSE(Global::Has("hub_url", false));
    EXPECT_FALSE(fs::exists(UserFile()));

    Global::Set("login_error", "", false);
    EXPECT_EQ(kstest::ReadFile(UserFile()), "{\"login_error\":\"\"}\n");
    EXPECT_EQ(ModeOf(UserFile()), 0600u);
    EXPECT_FALSE(fs::exists(UserFile() + ".new"));
    EXPECT_TRUE(Global::Has("login_error", false));
    // A member holding the empty text is present: not the default for text, the default for
    // numbers.
    EXPECT_EQ(Global::GetString("login_error", "dflt", false), "");
    EXPECT_EQ(Global::GetInt("login_error", 7, false), 7);
}

TEST_F(SettingsStore, EmptyFileIsAnEmptyStore) {
    WriteUser("");
    EXPECT_EQ(Global::GetInt("hub_port", 443, false), 443);
    Global::SetInt("hub_port", 8443, false);
    EXPECT_EQ(kstest::ReadFile(UserFile()), "{\"hub_port\":\"8443\"}\n");
}

TEST_F(SettingsStore, GetIntReadsOneLeadingDecimalNumber) {
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"42", 42},
        {"  42", 42},
        {"\t\n42", 42},
        {"42abc", 42},
        {"+42", 42},
        {"-17", -17},
        {"abc", 0},
        {"0x10", 0},
        {"-", 0},
        {"   ", -5},  // blank: the default
        {"", -5},     // empty: the default
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"99999999999999999999999", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
    };
    for (const auto& c : cases) {
        Global::Set("n", c.text, false);
        EXPECT_EQ(Global::GetInt("n", -5, false), c.expected) << "'" << c.text << "'";
    }
    EXPECT_EQ(Global::GetInt("absent", -5, false), -5);
}

TEST_F(SettingsStore, DoublesUseSixSignificantDigitsWithADecimalPoint) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.5, "0.5"}, {100.0, "100"}, {1234567.0, "1.23457e+06"}, {-0.0001, "-0.0001"}, {1e-5, "1e-05"}};
    for (const auto& c : cases) {
        Global::SetDouble("d", c.value, false);
        EXPECT_EQ(Global::GetString("d", "", false), c.text);
    }
    Global::Set("d", " 2.5x", false);
    EXPECT_DOUBLE_EQ(Global::GetDouble("d", 9.0, false), 2.5);
    Global::Set("d", "x", false);
    EXPECT_DOUBLE_EQ(Global::GetDouble("d", 9.0, false), 0.0);
    EXPECT_DOUBLE_EQ(Global::GetDouble("absent", 9.0, false), 9.0);
}

TEST_F(SettingsStore, AnyMemberTypeReadsAsTextAndSetKeepsTheOthers) {
    WriteUser(
        "// written by hand\n"
        "{ \"p2p_port\": \"6000\", \"list\": [1, 2], /* inline */ \"num\": 12,\n"
        "  \"neg\": -3, \"real\": 1.5, \"yes\": true, \"no\": false, \"nil\": null,\n"
        "  \"obj\": {\"b\": 1, \"a\": \"x\"} }\n// trailing comment\n");
    struct Case {
        const char* key;
        const char* text;
    } cases[] = {{"p2p_port", "6000"}, {"list", "[1,2]"}, {"num", "12"},
                 {"neg", "-3"},        {"real", "1.5"},   {"yes", "true"},
                 {"no", "false"},      {"nil", ""},       {"obj", "{\"a\":\"x\",\"b\":1}"}};
    for (const auto& c : cases)
        EXPECT_EQ(Global::GetString(c.key, "dflt", false), c.text) << c.key;
    EXPECT_EQ(Global::GetInt("p2p_port", 5000, false), 6000);
    EXPECT_EQ(Global::GetInt("num", 0, false), 12);

    Global::Set("p2p_port", "6001", false);
    // One compact line in key order; the comments are gone, the other members are kept as
    // they were (not turned into strings).
    EXPECT_EQ(kstest::ReadFile(UserFile()),
              "{\"list\":[1,2],\"neg\":-3,\"nil\":null,\"no\":false,\"num\":12,"
              "\"obj\":{\"a\":\"x\",\"b\":1},\"p2p_port\":\"6001\",\"real\":1.5,\"yes\":true}\n");
}

TEST_F(SettingsStore, SuccessiveSetsKeepEveryKey) {
    Global::Set("a", "1", false);
    Global::SetInt("b", -2, false);
    Global::SetString("c", "three \"quoted\" ü", false);
    Global::Set("a", "1", false);  // same value: still rewritten, still there
    EXPECT_EQ(Global::GetString("a", "", false), "1");
    EXPECT_EQ(Global::GetInt("b", 0, false), -2);
    EXPECT_EQ(Global::GetString("c", "", false), "three \"quoted\" ü");
}

TEST_F(SettingsStore, UnreadableFileGivesDefaultsAndIsNeverOverwritten) {
    const char* contents[] = {
        "{",                     // truncated
        "{\"a\":\"1\",}",        // trailing comma
        "not json",              //
        "[\"a\",\"b\"]",         // valid JSON, not an object
        "\"text\"",              //
        "42",                    //
        "null",                  //
        "{\"a\":\"1\"}garbage",  // not JSON as a whole
    };
    for (const char* content : contents) {
        WriteUser(content);
        Json::Value root;
        EXPECT_FALSE(Global::read_json(UserFile(), root)) << content;
        EXPECT_EQ(Global::GetString("a", "dflt", false), "dflt") << content;
        EXPECT_EQ(Global::GetInt("a", 7, false), 7) << content;
        EXPECT_FALSE(Global::Has("a", false)) << content;
        Global::Set("a", "2", false);
        EXPECT_EQ(kstest::ReadFile(UserFile()), content);
    }
}

TEST_F(SettingsStore, DeeplyNestedFileIsUnreadableNotAnException) {
    WriteUser("{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
    EXPECT_EQ(Global::GetString("a", "dflt", false), "dflt");
    Global::Set("b", "1", false);
    EXPECT_FALSE(Global::Has("b", false));
}

TEST_F(SettingsStore, ConcurrentSetsLoseNoKey) {
    constexpr int kThreads = 8;
    constexpr int kKeys = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int k = 0; k < kKeys; ++k)
                Global::SetInt(("t" + std::to_string(t) + "k" + std::to_string(k)).c_str(), t * 100 + k,
                               false);
        });
    for (auto& thread : threads)
        thread.join();
    Json::Value root;
    ASSERT_TRUE(Global::read_json(UserFile(), root));
    EXPECT_EQ(root.size(), static_cast<unsigned>(kThreads * kKeys));
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kKeys; ++k)
            EXPECT_EQ(Global::GetInt(("t" + std::to_string(t) + "k" + std::to_string(k)).c_str(), -1, false),
                      t * 100 + k);
}

TEST_F(SettingsStore, FailedWriteLeavesTheFileAsItWas) {
    Global::Set("keep", "me", false);
    const std::string before = kstest::ReadFile(UserFile());

    // The file size limit makes write() fail the way a full disk does.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Global::Set("big", std::string(4096, 'x'), false);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_EQ(kstest::ReadFile(UserFile()), before);
    EXPECT_FALSE(fs::exists(UserFile() + ".new"));

    // A temporary file that cannot be made at all.
    fs::create_directory(UserFile() + ".new");
    Global::Set("other", "1", false);
    EXPECT_EQ(kstest::ReadFile(UserFile()), before);
}

TEST_F(SettingsStore, RewriteKeepsTheModeOfAnExistingFile) {
    WriteUser("{}");
    ASSERT_EQ(chmod(UserFile().c_str(), 0640), 0);
    Global::Set("a", "1", false);
    EXPECT_EQ(ModeOf(UserFile()), 0640u);
}

// The notifier watches the system store that the process has when the first subscriber comes,
// for as long as the process lives, and keeps every callback: this test keeps the program's
// data root, and its callbacks own what they touch.
TEST(SettingsNotifier, SubscribersHearChangesOfTheSystemStore) {
    struct Heard {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::string> keys;
    };
    auto heard = std::make_shared<Heard>();
    ASSERT_TRUE(Global::Subscribe("watched", [heard](const char* key) {
        std::lock_guard<std::mutex> guard(heard->lock);
        heard->keys.push_back(key);
        heard->changed.notify_all();
    }));
    ASSERT_TRUE(Global::Subscribe("quiet", [heard](const char*) {
        std::lock_guard<std::mutex> guard(heard->lock);
        heard->keys.push_back("quiet");
        heard->changed.notify_all();
    }));
    // The watch is set up on the notifier's own thread; write until it has seen a change.
    std::unique_lock<std::mutex> guard(heard->lock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; heard->keys.empty() && std::chrono::steady_clock::now() < deadline; ++i) {
        guard.unlock();
        Global::SetInt("watched", i, true);
        guard.lock();
        heard->changed.wait_for(guard, std::chrono::milliseconds(100), [&] { return !heard->keys.empty(); });
    }
    ASSERT_FALSE(heard->keys.empty());
    EXPECT_EQ(heard->keys.front(), "watched");

    // A change of another key calls nobody; removing the watched key does.
    heard->keys.clear();
    guard.unlock();
    Global::Set("unwatched", "x", true);
    kstest::WriteFile(Global::config_path(true).string(), "{\"unwatched\":\"x\"}");
    guard.lock();
    ASSERT_TRUE(heard->changed.wait_for(guard, std::chrono::seconds(10), [&] { return !heard->keys.empty(); }));
    for (const auto& key : heard->keys)
        EXPECT_EQ(key, "watched");
}

namespace {

std::atomic<bool> g_exiting{false};

// Subscribes, has a change reach the callback and ends the process while that callback runs.
// The callback goes on only once the process's end waits for it, and then says so.
void ExitWhileACallbackRuns() {
    const long mainThread = kstest::ThreadId();
    std::atomic<bool> entered{false};
    Global::Subscribe("watched", [&entered, mainThread](const char*) {
        if (entered.exchange(true))
            return;
        if (!kstest::Eventually([&] {
                return g_exiting.load() && kstest::ThreadWaitsIn(mainThread, kstest::LockWaits());
            }))
            return;
        std::fprintf(stderr, "callback finished\n");
    });
    std::atexit([] { g_exiting = true; });
    // The watch is set up on the notifier's own thread; write until it has seen a change.
    const bool heard = kstest::Eventually([&] {
        static int i = 0;
        Global::SetInt("watched", ++i, true);
        return entered.load();
    });
    std::exit(heard ? 0 : 3);
}

}  // namespace

// The notifier's thread is stopped and joined when the process ends: a callback running then
// returns before the process is gone, rather than being cut off halfway.
TEST(SettingsNotifierDeathTest, ProcessEndWaitsForTheRunningCallback) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ExitWhileACallbackRuns(), testing::ExitedWithCode(0), "callback finished");
    GTEST_FLAG_SET(death_test_style, style);
}
