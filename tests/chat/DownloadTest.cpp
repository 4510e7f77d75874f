/*
 * Checks picture downloads against real TLS servers on loopback, first through DownloadPicture and
 * then through the Info model that starts downloads itself. The suite prepares one directory with
 * certificates and ready-made HTTP answers, and the tests start their servers on it, or a listener
 * that stays silent. A direct call is judged by its result and the bytes it leaves. The model
 * finishes its downloads in the background, so those tests collect the flags passed to a client
 * callback and wait for a number of them before reading the records.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chat/ChatInfo.h"
#include "chat/PictureDownload.h"
#include "tests/support/Loopback.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"

namespace orvandel {
namespace gui {
namespace chat {
namespace {

using Clock = std::chrono::steady_clock;

// An HTTPS server (openssl s_server -HTTP) on a free loopback port; each file of dir holds a
// whole HTTP answer, status line included.
class HttpsServer {
public:
    HttpsServer(const std::string& dir, const std::string& cert, const std::string& key)
        : process_({"openssl", "s_server", "-HTTP", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key},
                   dir) {
        std::string line = process_.LineAfter("ACCEPT ");
        size_t colon = line.rfind(':');
        if (colon != std::string::npos)
            port_ = std::atoi(line.c_str() + colon + 1);
    }
    int Port() const { return port_; }
    std::string Url(const std::string& host, const std::string& path) const {
        return "https://" + host + ":" + std::to_string(port_) + "/" + path;
    }

private:
    kstest::Process process_;
    int port_ = 0;
};

// The directory and the table of bodies are static, shared by all tests of the suite. A file name
// served again replaces both the answer on disk and the expected body.
class DownloadTest : public ::testing::Test {
protected:
    // The directory comes first, since certificates and answers are written into it. Only the
    // first authority is passed to Trust; the other one is left unknown on purpose.
    static void SetUpTestSuite() {
        dir_ = new kstest::TempDir;
        kstest::TestCA ca("Kestrune test authority ca");
        kstest::TestCA other("Kestrune test authority other");
        ca.Trust(*dir_ / "ca.pem");
        ca.Issue("good", {"localhost"}, {"127.0.0.1"}).Save(*dir_ / "good.pem", *dir_ / "good.key");
        ca.Issue("wrongname", {"pictures.example"}, {})
            .Save(*dir_ / "wrongname.pem", *dir_ / "wrongname.key");
        // The reverse case: the names fit, so only the unknown issuer can make the download fail.
        other.Issue("untrusted", {"localhost"}, {"127.0.0.1"})
            .Save(*dir_ / "untrusted.pem", *dir_ / "untrusted.key");
        // Since 7 and 256 share no factor, the pattern runs through all 256 byte values, starting
        // with zero. Code that treated the body as text and stopped at a zero byte would fail the
        // comparison.
        std::string picture(3000, '\0');
        for (size_t i = 0; i < picture.size(); ++i)
            picture[i] = static_cast<char>(i * 7);
        Serve("avatar.png", "200 OK", picture);
        Serve("logo.png", "200 OK", "LOGO");
        // The error page has a body, so a download that ignored the status would return it as a
        // picture.
        Serve("missing.png", "404 Not Found", "<html>no such picture</html>");
        // The status text is written out verbatim, which lets it carry a Location header. The
        // target exists, so a client that followed it would succeed and fail the test.
        Serve("to-file.png", "302 Found\r\nLocation: file://" + (*dir_ / "avatar.png"), "");
    }
    static void TearDownTestSuite() { delete dir_; }

    static void Serve(const std::string& name, const std::string& status, const std::string& body) {
        kstest::WriteFile(*dir_ / name, "HTTP/1.0 " + status +
                                            "\r\nContent-Type: image/png\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body);
        bodies_[name] = body;
    }
    static std::string Served(const std::string& name) { return bodies_[name]; }
    static std::string Text(const std::vector<uint8_t>& bytes) {
        return std::string(bytes.begin(), bytes.end());
    }

    static kstest::TempDir* dir_;
    static std::map<std::string, std::string> bodies_;
};
std::map<std::string, std::string> DownloadTest::bodies_;

kstest::TempDir* DownloadTest::dir_;

TEST_F(DownloadTest, KeepsOnlyVerifiedCompleteAnswers) {
    HttpsServer good(dir_->str(), *dir_ / "good.pem", *dir_ / "good.key");
    HttpsServer wrongName(dir_->str(), *dir_ / "wrongname.pem", *dir_ / "wrongname.key");
    HttpsServer untrusted(dir_->str(), *dir_ / "untrusted.pem", *dir_ / "untrusted.key");
    ASSERT_TRUE(good.Port() && wrongName.Port() && untrusted.Port());

    // Written only now because the address needs the port of the running server; the file is
    // opened when it is requested.
    Serve("to-avatar.png", "302 Found\r\nLocation: " + good.Url("localhost", "avatar.png"), "");
    DownloadOptions small;
    small.maxBytes = 2999;  // one byte less than avatar.png
    struct {
        const char* name;
        std::string url;
        DownloadOptions options;
        const char* served;  // the file whose body arrives, or null when the download fails
    } cases[] = {
        {"by address", good.Url("127.0.0.1", "avatar.png"), {}, "avatar.png"},
        {"by name", good.Url("localhost", "logo.png"), {}, "logo.png"},
        {"redirect", good.Url("localhost", "to-avatar.png"), {}, "avatar.png"},
        {"error page", good.Url("127.0.0.1", "missing.png"), {}, nullptr},
        {"over the size cap", good.Url("127.0.0.1", "avatar.png"), small, nullptr},
        {"certificate for another name", wrongName.Url("127.0.0.1", "avatar.png"), {}, nullptr},
        {"unknown authority", untrusted.Url("127.0.0.1", "avatar.png"), {}, nullptr},
        {"file scheme", "file://" + (*dir_ / "avatar.png"), {}, nullptr},
        {"redirect to the file scheme", good.Url("localhost", "to-file.png"), {}, nullptr},
        {"empty address", "", {}, nullptr},
    };
    for (const auto& c : cases) {
        // Starts non-empty, so a failed download has to clear the buffer, even for the empty
        // address.
        std::vector<uint8_t> body{'x'};
        EXPECT_EQ(DownloadPicture(c.url, c.options, nullptr, body), c.served != nullptr) << c.name;
        if (c.served)
            EXPECT_EQ(Text(body), Served(c.served)) << c.name;
        else
            EXPECT_TRUE(body.empty()) << c.name;
    }
}

TEST_F(DownloadTest, GivesUpOnASilentServerWithinTheTimeLimit) {
    kstest::Listener silent;  // connections wait in its queue, never answered
    ASSERT_NE(silent.port, 0);
    DownloadOptions options;
    options.totalTimeoutMs = 500;
    std::vector<uint8_t> body;
    auto start = Clock::now();
    EXPECT_FALSE(DownloadPicture("https://127.0.0.1:" + std::to_string(silent.port) + "/a.png", options,
                                 nullptr, body));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

// Gathers callback flags under a lock, as they may arrive from a download thread while the test
// waits.
class Notifications {
public:
    void Add(int flags) {
        std::lock_guard<std::mutex> guard(lock_);
        flags_.push_back(flags);
        changed_.notify_all();
    }
    // Waits until n notifications came, at most 20 s.
    bool WaitFor(size_t n) {
        std::unique_lock<std::mutex> guard(lock_);
        // The predicate is checked before sleeping, so notifications that came earlier count too.
        // The result is false when the time runs out first.
        return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return flags_.size() >= n; });
    }
    std::vector<int> Get() {
        std::lock_guard<std::mutex> guard(lock_);
        return flags_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<int> flags_;
};

TEST_F(DownloadTest, UpdateUserFillsThePicturesOfTheCurrentRecord) {
    HttpsServer server(dir_->str(), *dir_ / "good.pem", *dir_ / "good.key");
    ASSERT_NE(server.Port(), 0);
    Info info;
    Notifications seen;
    info.SetClientCallback("17", [&](int flags) {
        info.GetUsers();  // a callback may read the model, also after a download
        seen.Add(flags);
    });

    info.UpdateUser("17", "5", "Ann", server.Url("localhost", "avatar.png"), "Acme",
                    server.Url("localhost", "missing.png"), 0);
    ASSERT_TRUE(seen.WaitFor(2));
    // One notification comes from the update itself and one from its finished download; the logo
    // that failed adds none.
    EXPECT_EQ(seen.Get(), (std::vector<int>{User, User}));
    auto user = info.GetUsers()["5"];
    ASSERT_TRUE(user);
    EXPECT_EQ(Text(user->avatar), Served("avatar.png"));
    EXPECT_TRUE(user->company_logo.empty());  // the 404 page is not a logo

    // A later record without addresses drops the pictures.
    info.UpdateUser("17", "5", "Ann", "", "Acme", "", 0);
    // Read without waiting: the pictures must be gone when UpdateUser returns.
    EXPECT_TRUE(info.GetUsers()["5"]->avatar.empty());

    // A download for an unknown user ends silently.
    info.UpdateUser("17", "", "", server.Url("localhost", "logo.png"), "", "", 0);
    info.UpdateUser("17", "6", "Bob", "", "", server.Url("localhost", "logo.png"), 0);
    // Six are the four UpdateUser calls plus the finished downloads for users 5 and 6.
    ASSERT_TRUE(seen.WaitFor(6));
    EXPECT_EQ(seen.Get().size(), 6u);  // 5 updates, 1 finished download for user 6
    EXPECT_EQ(Text(info.GetUsers()["6"]->company_logo), "LOGO");
}

TEST_F(DownloadTest, AFinishedDownloadLeavesRecordsHandedOutUnchanged) {
    HttpsServer server(dir_->str(), *dir_ / "good.pem", *dir_ / "good.key");
    ASSERT_NE(server.Port(), 0);
    Info info;
    Notifications seen;
    info.SetClientCallback("17", [&](int flags) { seen.Add(flags); });

    info.UpdateUser("17", "5", "Ann", server.Url("localhost", "avatar.png"), "Acme",
                    server.Url("localhost", "logo.png"), 1);
    // Taken before the download can have finished, and read without the model's lock while it
    // finishes, as the GUI thread does.
    const std::shared_ptr<UserInfo> early = info.GetUsers()["5"];
    ASSERT_TRUE(early);
    std::atomic<bool> done{false};
    // Sums sizes and byte values over every look at the early record, so a picture visible even
    // briefly leaves it above zero.
    std::atomic<size_t> pictureBytes{0};
    std::thread reader([&] {
        while (!done.load()) {
            pictureBytes += early->avatar.size() + early->company_logo.size();
            for (uint8_t byte : early->avatar)
                pictureBytes += byte;
            std::this_thread::yield();
        }
    });
    // Kept in a variable and asserted after the join: a failing ASSERT returns at once, and
    // destroying a thread that is still joinable terminates the process.
    const bool finished = seen.WaitFor(2);
    done = true;
    reader.join();
    ASSERT_TRUE(finished);

    EXPECT_EQ(pictureBytes.load(), 0u);  // the reader never saw a picture appear
    EXPECT_TRUE(early->avatar.empty());
    EXPECT_TRUE(early->company_logo.empty());
    const auto now = info.GetUsers()["5"];
    ASSERT_TRUE(now);
    // The finished download puts a new record in place of the old one, carrying over the name,
    // company and parent flag.
    EXPECT_NE(now, early);
    EXPECT_EQ(Text(now->avatar), Served("avatar.png"));
    EXPECT_EQ(Text(now->company_logo), "LOGO");
    EXPECT_EQ(now->name, "Ann");
    EXPECT_EQ(now->company_name, "Acme");
    EXPECT_TRUE(now->parent);
}

TEST_F(DownloadTest, DestroyingTheModelStopsARunningDownload) {
    kstest::Listener silent;  // connections wait in its queue, never answered
    ASSERT_NE(silent.port, 0);
    std::string url = "https://127.0.0.1:" + std::to_string(silent.port) + "/a.png";
    Clock::time_point start;
    {
        Info info;
        // Three users with two addresses each leave further work outstanding while the first
        // transfer hangs.
        for (int i = 0; i < 3; ++i)
            info.UpdateUser("17", std::to_string(i), "", url, "", url, 0);
        ASSERT_TRUE(silent.WaitForClient(10000));  // the first transfer is under way
        // Taken right before the scope ends, so the measured time is that of the model's
        // destructor.
        start = Clock::now();
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace chat
}  // namespace gui
}  // namespace orvandel
