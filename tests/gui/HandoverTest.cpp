// The single-instance hand-over over a real Unix socket: what a running console receives, what
// it ignores and refuses, and how it takes over and gives back the socket file.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gui/Handover.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;

// The URLs a listener received, in order.
class Received {
public:
    Handover::Handler Handler() {
        return [this](const std::string& url) {
            std::lock_guard<std::mutex> lock(mutex_);
            urls_.push_back(url);
            changed_.notify_all();
        };
    }
    // Waits until count URLs have arrived.
    bool WaitFor(size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return urls_.size() >= count; });
    }
    std::vector<std::string> Urls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return urls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> urls_;
};

// A raw client connection to path, -1 when nothing listens.
int Connect(const std::string& path) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool IsSocketFile(const std::string& path, mode_t* mode = nullptr) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    if (mode)
        *mode = st.st_mode & 07777;
    return true;
}

class HandoverTest : public testing::Test {
protected:
    kstest::TempDir dir;
    std::string path = dir / ".ks-op.sock";
};

TEST_F(HandoverTest, UrlsArriveWholeAndInOrderEmptyOnesAreIgnored) {
    Received received;
    Handover first(path);
    ASSERT_TRUE(first.Listen(received.Handler()));
    mode_t mode = 0;
    ASSERT_TRUE(IsSocketFile(path, &mode));
    EXPECT_EQ(mode, 0600u);

    Handover empty(path);
    EXPECT_TRUE(empty.Offer(""));  // taken, but brings nothing
    empty.Stop();

    Handover second(path);
    EXPECT_TRUE(second.Offer("kestrune://?token=T&request_id=R&client_id=5"));

    // A writer that sends its URL in pieces: one read may return only part of it.
    int fd = Connect(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "kestrune://?tok", 15), 15);
    std::this_thread::sleep_for(200ms);  // the listener must wait for the rest
    ASSERT_EQ(write(fd, "en=U", 4), 4);
    close(fd);

    ASSERT_TRUE(received.WaitFor(2));
    // The client's connection stays open until it stops; the socket file stays the first's.
    EXPECT_TRUE(IsSocketFile(path));
    second.Stop();
    EXPECT_TRUE(IsSocketFile(path));
    EXPECT_EQ(received.Urls(), (std::vector<std::string>{"kestrune://?token=T&request_id=R&client_id=5",
                                                         "kestrune://?token=U"}));

    first.Stop();
    EXPECT_FALSE(IsSocketFile(path));
    Handover late(path);
    EXPECT_FALSE(late.Offer("kestrune://?token=V"));  // nobody listens any more
}

TEST_F(HandoverTest, LongUrlIsCutAtTheLimit) {
    Received received;
    Handover first(path);
    ASSERT_TRUE(first.Listen(received.Handler()));
    std::string url = "kestrune://?token=";
    url += std::string(70000 - url.size(), 'x');
    Handover second(path);
    EXPECT_TRUE(second.Offer(url));
    ASSERT_TRUE(received.WaitFor(1));
    ASSERT_EQ(received.Urls().size(), 1u);
    EXPECT_EQ(received.Urls()[0], url.substr(0, Handover::kMaxUrlBytes));
}

TEST_F(HandoverTest, StaleSocketFileIsTakenOverLiveOneLeftAlone) {
    // The file of a console that was killed: a socket file nobody listens on.
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        close(fd);
    }
    ASSERT_TRUE(IsSocketFile(path));
    Handover probe(path);
    EXPECT_FALSE(probe.Offer("kestrune://?token=T"));

    Received received;
    Handover first(path);
    ASSERT_TRUE(first.Listen(received.Handler()));

    // A second listener finds a live console and does not take its file.
    kstest::LogCapture log;
    Received other;
    Handover second(path);
    EXPECT_FALSE(second.Listen(other.Handler()));
    EXPECT_TRUE(log.Contains("Another console listens"));
    second.Stop();
    EXPECT_TRUE(IsSocketFile(path));

    Handover client(path);
    EXPECT_TRUE(client.Offer("kestrune://?token=T"));
    ASSERT_TRUE(received.WaitFor(1));
    EXPECT_EQ(received.Urls(), std::vector<std::string>{"kestrune://?token=T"});
    EXPECT_TRUE(other.Urls().empty());
}

TEST_F(HandoverTest, ConsoleThatLostItsFileLeavesTheNewOwnersFile) {
    Received a_urls, b_urls;
    Handover a(path);
    ASSERT_TRUE(a.Listen(a_urls.Handler()));
    ASSERT_EQ(unlink(path.c_str()), 0);  // as when two consoles start at once
    Handover b(path);
    ASSERT_TRUE(b.Listen(b_urls.Handler()));
    a.Stop();
    ASSERT_TRUE(IsSocketFile(path));
    Handover client(path);
    EXPECT_TRUE(client.Offer("kestrune://?token=B"));
    ASSERT_TRUE(b_urls.WaitFor(1));
    b.Stop();
    EXPECT_FALSE(IsSocketFile(path));
}

TEST_F(HandoverTest, PeerOfAnotherUserIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer as another user";
    // A folder that the other user may enter, with a socket it may open, so that only the
    // peer check stands in its way.
    std::string base = "/tmp/ks-peer-XXXXXX";
    ASSERT_TRUE(mkdtemp(base.data()));
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    const std::string open_path = base + "/.ks-op.sock";

    kstest::LogCapture log;
    Received received;
    Handover first(open_path);
    ASSERT_TRUE(first.Listen(received.Handler()));
    ASSERT_EQ(chmod(open_path.c_str(), 0666), 0);
    {
        kstest::Process peer({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "socat", "-u",
                              "STDIN", "UNIX-CONNECT:" + open_path});
        ASSERT_TRUE(peer.Started());
        peer.Write("kestrune://?token=EVIL");
        peer.CloseStdin();
        // Its write may fail: the connection is closed as soon as it is refused.
        EXPECT_GE(peer.Wait(10000), 0);
    }
    EXPECT_TRUE(log.WaitFor("Refused a hand-over from user 65534"));

    Handover own(open_path);
    EXPECT_TRUE(own.Offer("kestrune://?token=OWN"));
    ASSERT_TRUE(received.WaitFor(1));
    EXPECT_EQ(received.Urls(), std::vector<std::string>{"kestrune://?token=OWN"});
    own.Stop();
    first.Stop();
    rmdir(base.c_str());
}

TEST_F(HandoverTest, PathTooLongForASocketDisablesTheHandover) {
    const std::string dir_path = dir / std::string(120, 'd');
    ASSERT_EQ(mkdir(dir_path.c_str(), 0700), 0);
    const std::string long_path = dir_path + "/.ks-op.sock";
    kstest::LogCapture log;
    Received received;
    Handover first(long_path);
    EXPECT_FALSE(first.Listen(received.Handler()));
    EXPECT_TRUE(log.Contains("too long"));
    EXPECT_FALSE(first.Offer("kestrune://?token=T"));
    // Nothing made at the path nor at a cut form of it.
    EXPECT_FALSE(IsSocketFile(long_path));
    EXPECT_FALSE(IsSocketFile(long_path.substr(0, Handover::kMaxPathBytes)));
}

TEST_F(HandoverTest, StopDoesNotWaitForASilentPeer) {
    Received received;
    Handover first(path);
    ASSERT_TRUE(first.Listen(received.Handler()));

    // A peer that connects and says nothing, holding its connection open.
    int silent = Connect(path);
    ASSERT_GE(silent, 0);
    std::this_thread::sleep_for(100ms);  // let the listener start reading it
    const auto start = std::chrono::steady_clock::now();
    first.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_FALSE(IsSocketFile(path));
    EXPECT_TRUE(received.Urls().empty());
    close(silent);
}

TEST_F(HandoverTest, PeerThatSaysNothingIsDroppedAfterTwoSeconds) {
    Received received;
    Handover first(path);
    ASSERT_TRUE(first.Listen(received.Handler()));
    int silent = Connect(path);
    ASSERT_GE(silent, 0);
    ASSERT_EQ(write(silent, "kestrune://?token=S", 19), 19);  // and never ends its stream
    // The URL so far is taken once the reading time is over; the next console is served.
    ASSERT_TRUE(received.WaitFor(1, 10s));
    Handover next(path);
    EXPECT_TRUE(next.Offer("kestrune://?token=N"));
    ASSERT_TRUE(received.WaitFor(2));
    EXPECT_EQ(received.Urls(), (std::vector<std::string>{"kestrune://?token=S", "kestrune://?token=N"}));
    close(silent);
}

}  // namespace
