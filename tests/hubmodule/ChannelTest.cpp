// Channel set-up between two channel managers on loopback: this process's manager, logged in
// to the test hub as node 42 and driven by the hub's commands, and a second manager of the same
// node with listeners of its own; hand-made peers over our own transports for the handshake's
// failures. All inside a private network namespace; the link is closed after each test.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "common/Net/QuicApi.h"
#include "common/Net/QuicConnector.h"
#include "common/Net/QuicSocket.h"
#include "common/Net/SSLSocket.h"
#include "common/Net/Tools.h"
#include "common/Net/UDPHolePuncher.h"
#include "hubmodule/ConnectionsImpl.h"
#include "hubmodule/Nodes.h"
#include "hubmodule/ProtocolImpl.h"
#include "tests/hubmodule/ChannelFixture.h"
#include "tests/hubmodule/HubFixture.h"
#include "tests/hubmodule/TestNodeQuery.h"
#include "tests/hubmodule/UdpHubSide.h"
#include "tests/support/ChannelGreeting.h"
#include "tests/support/Coturn.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRelay.h"

namespace {

using kstest::Members;
using kstest::RecvGreeting;
using kstest::ResultRecorder;
using kstest::Setting;
using kstest::TestHub;
using orvandel::IO::Transport;

const int kWaitMs = 60000;

// A TLS peer of our own transports on a loopback port: accepts one connection with a node
// certificate for cert_nid and runs the script on its transport.
class HandMadeServer {
public:
    using Script = std::function<void(const Transport::Ptr&)>;
    HandMadeServer(const std::string& cert_nid, Script script) {
        thread_ = std::thread([cert_nid, script, this] {
            int fd = listener_.Accept(kWaitMs);
            if (fd < 0)
                return;
            transport_ = orvandel::Net::CreateSSLTransport(
                "hand-made", fd, orvandel::SSL::CreateContextEC(cert_nid), true, nullptr);
            if (!transport_) {
                close(fd);
                return;
            }
            script(transport_);
        });
    }
    ~HandMadeServer() {
        thread_.join();
        if (transport_)
            transport_->Terminate();
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(listener_.port); }

private:
    kstest::Listener listener_;
    std::thread thread_;
    Transport::Ptr transport_;
};

// A TLS client of our own transports to host:port.
Transport::Ptr HandMadeClient(int port) {
    int fd = kstest::ConnectTcp("127.0.0.1", port);
    if (fd < 0)
        return nullptr;
    Transport::Ptr t = orvandel::Net::CreateSSLTransport("hand-made", fd, orvandel::SSL::CreateContextEC(""),
                                                         false, nullptr);
    if (!t)
        close(fd);
    return t;
}

bool Closed(const Transport::Ptr& transport) {
    auto got = std::make_shared<std::promise<int>>();
    transport->Recv(1, [got](const char*, size_t len, int err) { got->set_value(len == 0 || err ? 1 : 0); });
    auto future = got->get_future();
    return future.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready &&
           future.get() == 1;
}

// A peer that goes only so far and then says nothing, holding its one connection until it is
// destroyed: it accepts (kAccept: a relay or a TLS server that never answers), or also
// completes the TLS handshake as node 42 and reads the channel hello (kHello).
class SilentPeer {
public:
    enum Phase { kAccept, kHello };
    explicit SilentPeer(Phase phase) : phase_(phase), context_(orvandel::SSL::CreateContextEC("42")) {
        thread_ = std::thread([this] { Run(); });
    }
    ~SilentPeer() {
        stop_ = true;
        thread_.join();
        if (ssl_)
            SSL_free(ssl_);
        if (fd_ >= 0)
            close(fd_);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(listener_.port); }
    // Whether the peer got as far as its phase.
    bool Reached() {
        return reached_.get_future().wait_for(std::chrono::milliseconds(kWaitMs)) ==
               std::future_status::ready;
    }
    // Descriptors the peer holds.
    int Held() const { return fd_ >= 0 ? 1 : 0; }

private:
    void Run() {
        int fd = -1;
        while (!stop_ && (fd = listener_.Accept(100)) < 0) {
        }
        if (fd < 0)
            return;
        fd_ = fd;
        if (phase_ == kHello) {
            ssl_ = SSL_new(context_.get());
            SSL_set_fd(ssl_, fd);
            if (SSL_accept(ssl_) != 1)
                return;
            char c = 1;
            while (c != '\0')
                if (SSL_read(ssl_, &c, 1) != 1)
                    return;
        }
        reached_.set_value();
    }

    const Phase phase_;
    orvandel::SSL::Context context_;
    kstest::Listener listener_;
    std::atomic<bool> stop_{false};
    std::promise<void> reached_;
    std::atomic<int> fd_{-1};  // set by the peer's thread, read by the test's
    SSL* ssl_ = nullptr;
    std::thread thread_;
};

// A client of the manager's listener made with the TLS library alone (no threads of its own):
// connected only, or with the TLS handshake done; then it says nothing.
class SilentClient {
public:
    SilentClient(int port, bool tls) : fd_(kstest::ConnectTcp("127.0.0.1", port)) {
        if (fd_ < 0 || !tls)
            return;
        static orvandel::SSL::Context context = orvandel::SSL::CreateContextEC("");
        orvandel::Net::Tools::SetSocketTimeouts(fd_, kWaitMs);
        ssl_ = SSL_new(context.get());
        SSL_set_fd(ssl_, fd_);
        handshaken_ = SSL_connect(ssl_) == 1;
        orvandel::Net::Tools::SetSocketBlocking(fd_, false);
    }
    ~SilentClient() {
        if (ssl_)
            SSL_free(ssl_);
        if (fd_ >= 0)
            close(fd_);
    }
    bool Ok() const { return fd_ >= 0 && (!ssl_ || handshaken_); }
    // Whether the manager closed the connection within timeoutMs.
    bool ClosedByManager(int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, std::max<int>(0, static_cast<int>(left.count()))) != 1)
                return false;
            char c;
            if (!ssl_)
                return recv(fd_, &c, 1, 0) <= 0;
            // Session tickets come without application data: read on.
            const int n = SSL_read(ssl_, &c, 1);
            if (n > 0)
                return false;
            if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ)
                return true;
        }
    }

private:
    int fd_;
    SSL* ssl_ = nullptr;
    bool handshaken_ = false;
};

class ChannelTest : public kstest::NodeLinkTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(LogIn());
        ASSERT_TRUE(kstest::Eventually([&] { return manager_.has_quic_listener() || !Quic(); }, kWaitMs));
        // The second manager: same node, listeners of its own.
        peer_port_ = std::to_string(kstest::FreeTcpPort());
        ASSERT_TRUE(peer_.setup(peer_port_));
    }
    void TearDown() override {
        manager_.set_peer_wait_ms(Connections::Impl::kPeerWaitMs);
        CloseChannels(manager_);
        CloseChannels(peer_);
        peer_.reset();
        CloseLink();
    }

    static bool Quic() { return orvandel::Platform::IsQuicSupported(); }

    std::string PeerAddress() const { return "127.0.0.1:" + peer_port_; }
    static std::string DeadAddress() { return "127.0.0.1:" + std::to_string(kstest::FreeTcpPort()); }

    // The hub's received replies of command for chid.
    std::vector<Json::Value> Replies(const std::string& command, const std::string& chid) {
        std::vector<Json::Value> out;
        for (const Json::Value& m : hub_->Snapshot().MessagesOf(command))
            if (m["chid"].asString() == chid)
                out.push_back(m);
        return out;
    }
    // Codes ("_e") of the replies in order, with their tags: "code/tag".
    std::vector<std::string> Codes(const std::string& command, const std::string& chid) {
        std::vector<std::string> out;
        for (const Json::Value& m : Replies(command, chid))
            out.push_back(m["_e"].asString() + "/" + m["_t"].asString());
        return out;
    }
    bool WaitReplies(const std::string& command, const std::string& chid, size_t n, int timeoutMs = kWaitMs) {
        return hub_->WaitFor(
            [&](const TestHub::State& s) {
                size_t count = 0;
                for (const Json::Value& m : s.MessagesOf(command))
                    count += m["chid"].asString() == chid && m["_e"].asString() != "ack";
                return count >= n;
            },
            timeoutMs);
    }
    static std::set<std::string> Kinds(Connections::Impl& manager) {
        std::set<std::string> kinds;
        manager.has_connection("42", nullptr, &kinds);
        return kinds;
    }

    std::shared_ptr<Connections::Impl> peer_table_ = Connections::Impl::create();
    Connections::Impl& peer_ = *peer_table_;
    std::string peer_port_;
};

// ---- set-up over TLS on TCP ----

TEST_F(ChannelTest, ChanTcpTriesEachAddressThenBothEndsReportOk) {
    const std::string chid = Chid(), dead = DeadAddress();
    ASSERT_TRUE(peer_.accept(chid, "42", "tag-accept"));
    hub_->Send(Members({{"_", "chan_tcp"},
                        {"_t", "tag-tcp"},
                        {"chid", chid},
                        {"peer_nid", "42"},
                        {"addr", Json::Value(Json::arrayValue)}}));
    Json::Value addr(Json::arrayValue);
    addr.append(dead);
    addr.append(PeerAddress());
    hub_->Send(
        Members({{"_", "chan_tcp"}, {"_t", "tag-tcp"}, {"chid", chid}, {"peer_nid", "42"}, {"addr", addr}}));
    ASSERT_TRUE(WaitReplies("chan_tcp", chid, 3)) << ::testing::PrintToString(Codes("chan_tcp", chid));

    // The empty list is refused at once; then an "ack" for each address, and one "ok" from each
    // end, the accepting end's under the chan_accept's tag.
    std::vector<Json::Value> replies = Replies("chan_tcp", chid);
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0]["_e"], "error");
    EXPECT_EQ(replies[1]["_e"], "ack");
    EXPECT_EQ(replies[1]["addr"], dead);
    EXPECT_EQ(replies[2]["_e"], "ack");
    EXPECT_EQ(replies[2]["addr"], PeerAddress());
    std::multiset<std::string> finals = {Codes("chan_tcp", chid)[3], Codes("chan_tcp", chid)[4]};
    EXPECT_EQ(finals, (std::multiset<std::string>{"ok/tag-accept", "ok/tag-tcp"}));
    EXPECT_TRUE(replies[3]["chid"].isInt());
    EXPECT_EQ(Kinds(manager_), std::set<std::string>{"direct"});
    EXPECT_EQ(Kinds(peer_), std::set<std::string>{"direct"});
}

TEST_F(ChannelTest, EveryAddressDeadGivesOneConnectErrorAndTheChannelGoes) {
    const std::string chid = Chid();
    ASSERT_TRUE(manager_.connect_tcp(chid, "42", "", {DeadAddress(), DeadAddress()}, "tag-dead"));
    ASSERT_TRUE(WaitReplies("chan_tcp", chid, 1));
    EXPECT_EQ(Codes("chan_tcp", chid),
              (std::vector<std::string>{"ack/tag-dead", "ack/tag-dead", "connect_error/tag-dead"}));
    // Taken out right after its reply went to the hub.
    EXPECT_TRUE(kstest::Eventually([&] { return !manager_.get_channel(chid, nullptr, nullptr, nullptr); }));
}

TEST_F(ChannelTest, DuplicateChidIsRefusedAndLeavesTheChannel) {
    const std::string chid = Chid();
    ASSERT_TRUE(manager_.accept(chid, "42", "tag-1"));
    EXPECT_FALSE(manager_.accept(chid, "42", "tag-2"));
    EXPECT_FALSE(manager_.connect_tcp(chid, "42", "", {PeerAddress()}, "tag-3"));
    EXPECT_FALSE(manager_.connect_quic(chid, "42", "", {PeerAddress()}, "tag-4"));
    hub_->Send(Members({{"_", "chan_accept"}, {"_t", "tag-5"}, {"chid", chid}, {"peer_nid", "42"}}));
    ASSERT_TRUE(WaitReplies("chan_accept", chid, 1));
    EXPECT_EQ(Codes("chan_accept", chid), std::vector<std::string>{"error/tag-5"});
    EXPECT_TRUE(manager_.get_channel(chid, nullptr, nullptr, nullptr));
}

// No hello can name an empty channel id: such a channel is refused, not left waiting for ever.
TEST_F(ChannelTest, ChanAcceptWithoutChannelIdIsRefused) {
    hub_->Send(Members({{"_", "chan_accept"}, {"_t", "tag-empty"}, {"chid", ""}, {"peer_nid", "42"}}));
    ASSERT_TRUE(WaitReplies("chan_accept", "", 1));
    EXPECT_EQ(Codes("chan_accept", ""), std::vector<std::string>{"error/tag-empty"});
    EXPECT_FALSE(manager_.get_channel("", nullptr, nullptr, nullptr));
}

// ---- handshake, connecting side ----

TEST_F(ChannelTest, ConnectingSideSendsTheExactHelloAndChecksTheAnswer) {
    struct Case {
        const char* name;
        std::string cert_nid;  // of the hand-made server
        std::string answer;    // "" answers nothing and closes
        const char* outcome;
    };
    const Case cases[] = {
        {"right answer", "42", kstest::Greeting("CHID", "42"), "ok"},
        {"chid as a number", "42", std::string("{\"chid\":CHID,\"nid\":\"42\"}") + '\0', "connect_error"},
        {"other node's id", "42", kstest::Greeting("CHID", "43"), "connect_error"},
        {"not JSON", "42", std::string("chid", 5), "connect_error"},
        {"closed unanswered", "42", "", "connect_error"},
        {"certificate of another node", "43", kstest::Greeting("CHID", "42"), "connect_error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string chid = Chid();
        std::string answer = c.answer;
        for (size_t at; (at = answer.find("CHID")) != std::string::npos;)
            answer.replace(at, 4, chid);
        auto hello = std::make_shared<std::promise<std::string>>();
        {
            HandMadeServer server(c.cert_nid, [&](const Transport::Ptr& t) {
                hello->set_value(RecvGreeting(t));
                if (!answer.empty())
                    t->Send(answer.data(), answer.size());
                else
                    t->Terminate();
            });
            ASSERT_TRUE(manager_.connect_tcp(chid, "42", "", {server.Address()}, "tag-" + chid));
            ASSERT_TRUE(WaitReplies("chan_tcp", chid, 1));
        }
        auto got = hello->get_future();
        if (c.cert_nid == "42") {
            ASSERT_EQ(got.wait_for(std::chrono::seconds(0)), std::future_status::ready);
            EXPECT_EQ(got.get(), "{\"chid\":\"" + chid + "\",\"nid\":\"42\"}" + std::string(1, '\0'));
        }
        EXPECT_EQ(Codes("chan_tcp", chid).back(), std::string(c.outcome) + "/tag-" + chid);
        // A failed channel is taken out right after its reply went to the hub.
        const bool kept = std::string(c.outcome) == "ok";
        EXPECT_TRUE(kstest::Eventually(
            [&] { return manager_.get_channel(chid, nullptr, nullptr, nullptr) == kept; }));
    }
}

// A channel stopped while its handshake runs ends its command with "connect_error"; the late
// transport is dropped.
TEST_F(ChannelTest, StoppedDuringConnectEndsItsCommandWithConnectError) {
    const std::string chid = Chid();
    std::promise<void> stopped, greeted;
    auto stopped_future = stopped.get_future().share();
    // Handed from the server's thread to the test's.
    std::promise<Transport::Ptr> server_side_promise;
    auto server_side_future = server_side_promise.get_future();
    {
        HandMadeServer server("42", [&](const Transport::Ptr& t) {
            RecvGreeting(t);
            greeted.set_value();
            stopped_future.wait();
            const std::string answer = kstest::Greeting(chid, "42");
            t->Send(answer.data(), answer.size());
            server_side_promise.set_value(t);
        });
        ASSERT_TRUE(manager_.connect_tcp(chid, "42", "", {server.Address()}, "tag-stop"));
        ASSERT_TRUE(
            hub_->WaitFor([](const TestHub::State& s) { return s.FramesOf("chan_tcp") >= 1; }, kWaitMs));
        // The hello is out: the channel waits for the answer.
        ASSERT_EQ(greeted.get_future().wait_for(std::chrono::milliseconds(kWaitMs)),
                  std::future_status::ready);
        EXPECT_TRUE(manager_.close_channel(chid, false));
        stopped.set_value();
        // The dropped transport closes the connection.
        ASSERT_EQ(server_side_future.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
        EXPECT_TRUE(Closed(server_side_future.get()));
    }
    EXPECT_TRUE(WaitReplies("chan_tcp", chid, 1));
    EXPECT_EQ(Codes("chan_tcp", chid), (std::vector<std::string>{"ack/tag-stop", "connect_error/tag-stop"}));
    EXPECT_FALSE(manager_.get_channel(chid, nullptr, nullptr, nullptr));
}

// ---- handshake, accepting side ----

TEST_F(ChannelTest, AcceptingSideAnswersButTakesOnlyTheAnnouncedPeerOnce) {
    const int port = std::stoi(manager_.get_p2p_port());
    const std::string chid = Chid();
    ASSERT_TRUE(manager_.accept(chid, "42", "tag-accept"));
    struct Case {
        const char* name;
        std::string chid;
        std::string nid;
        bool taken;
    };
    const Case cases[] = {
        {"unknown channel", "999999", "42", false},
        {"other node", chid, "43", false},
        {"announced peer", chid, "42", true},
        {"second connection for a live channel", chid, "42", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Transport::Ptr client = HandMadeClient(port);
        ASSERT_TRUE(client);
        const std::string hello = kstest::Greeting(c.chid, c.nid);
        ASSERT_EQ(client->Send(hello.data(), hello.size()), static_cast<int>(hello.size()));
        EXPECT_EQ(RecvGreeting(client), kstest::Greeting(c.chid, "42"));
        if (c.taken)
            ASSERT_TRUE(WaitReplies("chan_tcp", chid, 1));
        else
            EXPECT_TRUE(Closed(client));
        client->Terminate();
    }
    EXPECT_EQ(Codes("chan_tcp", chid), std::vector<std::string>{"ok/tag-accept"});
    EXPECT_TRUE(Replies("chan_tcp", "999999").empty());
    EXPECT_EQ(Kinds(manager_), std::set<std::string>{"direct"});
}

// Every peer speaks first at once: an accepted connection that stays silent is ended.
TEST_F(ChannelTest, AcceptedConnectionWithoutHelloIsEndedAfter30Seconds) {
    // Taken before the connect: the manager's wait starts at its accept, after this, so however
    // long the connect and the TLS handshake take, the wait can only look longer from here.
    const auto start = std::chrono::steady_clock::now();
    Transport::Ptr client = HandMadeClient(std::stoi(manager_.get_p2p_port()));
    ASSERT_TRUE(client);
    auto got = std::make_shared<std::promise<void>>();
    client->Recv(1, [got](const char*, size_t, int) { got->set_value(); });
    auto future = got->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(Connections::Impl::kPeerWaitMs));
    client->Terminate();
}

// Silent clients on the listener cost a descriptor each for a while, up to a cap per
// listener past which the oldest goes, and no thread.
TEST_F(ChannelTest, SilentInboundClientsAreCappedPerListenerAndHoldNoThread) {
    const int port = std::stoi(manager_.get_p2p_port());
    {
        // The first accepted connection starts what serves them all.
        SilentClient first(port, false);
        ASSERT_TRUE(kstest::Eventually([&] { return manager_.pending_hellos() == 1; }, kWaitMs));
    }
    ASSERT_TRUE(kstest::Eventually([&] { return manager_.pending_hellos() == 0; }, kWaitMs));
    const kstest::Footprint base = kstest::Footprint::Now();
    const int kClients = 200;
    std::vector<std::unique_ptr<SilentClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(new SilentClient(port, true));
        ASSERT_TRUE(clients.back()->Ok()) << i;
    }
    // The clients' own descriptors, and at most the cap on the manager's side.
    const int cap = static_cast<int>(Connections::Impl::kPendingPerListener);
    EXPECT_TRUE(kstest::Eventually(
        [&] {
            const kstest::Footprint now = kstest::Footprint::Now();
            return now.threads <= base.threads && now.fds <= base.fds + kClients + cap;
        },
        kWaitMs))
        << "from " << base.Text() << " to " << kstest::Footprint::Now().Text();
    EXPECT_LE(manager_.pending_hellos(), Connections::Impl::kPendingPerListener);
    // The oldest went, the newest still waits.
    EXPECT_TRUE(clients.front()->ClosedByManager(kWaitMs));
    EXPECT_FALSE(clients.back()->ClosedByManager(0));
    clients.clear();
    EXPECT_TRUE(kstest::Eventually([&] { return manager_.pending_hellos() == 0; }, kWaitMs));
    EXPECT_TRUE(kstest::BackTo(base)) << "from " << base.Text() << " to " << kstest::Footprint::Now().Text();
}

// A client that stays silent, before or after its TLS handshake, is closed after the peer wait.
TEST_F(ChannelTest, SilentInboundClientIsClosedAfterThePeerWait) {
    manager_.set_peer_wait_ms(1500);
    const int port = std::stoi(manager_.get_p2p_port());
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS done" : "connected only");
        SilentClient client(port, tls);
        ASSERT_TRUE(client.Ok());
        EXPECT_TRUE(client.ClosedByManager(kWaitMs));
    }
    EXPECT_TRUE(kstest::Eventually([&] { return manager_.pending_hellos() == 0; }, kWaitMs));
}

// QUIC streams that start a hello and never end it wait under the same cap on the QUIC
// listener; past it the oldest goes. (A stream that sends nothing at all is never seen.)
TEST_F(ChannelTest, StalledQuicStreamsAreCappedOnTheQuicListener) {
    if (!Quic())
        GTEST_SKIP() << "no QUIC";
    const size_t cap = Connections::Impl::kPendingPerListener;
    std::vector<Transport::Ptr> clients;
    for (size_t i = 0; i <= cap; ++i) {
        clients.push_back(QuicClient(manager_.get_p2p_port(), "stalled-" + std::to_string(i)));
        ASSERT_TRUE(clients.back()) << i;
        ASSERT_TRUE(kstest::SendText(clients.back(), "{"));
    }
    EXPECT_TRUE(Closed(clients.front()));
    // The others still wait: the newest takes its channel when it ends its hello at last.
    const std::string chid = Chid();
    ASSERT_TRUE(manager_.accept(chid, "42", "tag-quic"));
    ASSERT_TRUE(kstest::SendText(clients.back(), kstest::Greeting(chid, "42").substr(1)));
    EXPECT_EQ(RecvGreeting(clients.back()), kstest::Greeting(chid, "42"));
    EXPECT_TRUE(WaitReplies("chan_tcp", chid, 1));
    EXPECT_EQ(Codes("chan_tcp", chid), std::vector<std::string>{"ok/tag-quic"});
    for (const Transport::Ptr& client : clients)
        client->Terminate();
    EndQuicClients();
}

// ---- silent peers of a connecting side ----

// The relay's answer, the TLS handshake and the channel handshake's answer each have the peer
// wait: past it the channel is answered "connect_error" and everything it held is freed.
TEST_F(ChannelTest, SilentRelayOrPeerGivesConnectErrorAfterThePeerWait) {
    manager_.set_peer_wait_ms(1500);
    struct Case {
        const char* name;
        SilentPeer::Phase phase;
        std::string tid;
        const char* command;
    };
    const Case cases[] = {
        {"relay that accepts and says nothing", SilentPeer::kAccept, "7", "chan_tunnel"},
        {"peer that never answers the TLS handshake", SilentPeer::kAccept, "", "chan_tcp"},
        {"peer that never answers the channel hello", SilentPeer::kHello, "", "chan_tcp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SilentPeer peer(c.phase);
        const kstest::Footprint base = kstest::Footprint::Now();
        const std::string chid = Chid();
        ASSERT_TRUE(manager_.connect_tcp(chid, "42", c.tid, {peer.Address()}, "tag-" + chid));
        ASSERT_TRUE(WaitReplies(c.command, chid, 1)) << ::testing::PrintToString(Codes(c.command, chid));
        EXPECT_EQ(Codes(c.command, chid).back(), "connect_error/tag-" + chid);
        EXPECT_TRUE(
            kstest::Eventually([&] { return !manager_.get_channel(chid, nullptr, nullptr, nullptr); }));
        EXPECT_TRUE(kstest::BackTo(base, peer.Held()))
            << "from " << base.Text() << " to " << kstest::Footprint::Now().Text();
    }
}

// The steps of a connecting channel's set-up in which a silent peer can hold it: its name, the
// peer's phase and the channel's tid (a relay's for "7").
struct SetUpStep {
    const char* name;
    SilentPeer::Phase phase;
    std::string tid;
};
const SetUpStep kSetUpSteps[] = {
    {"waiting for the relay's answer", SilentPeer::kAccept, "7"},
    {"in the TLS handshake", SilentPeer::kAccept, ""},
    {"waiting for the channel hello's answer", SilentPeer::kHello, ""},
};

// A channel stopped by the hub, or ended with all others, goes in whatever step of its set-up
// it is, with its socket and threads, long before any peer wait could end it.
TEST_F(ChannelTest, StopOrCloseAllEndsAChannelInAnyStepOfItsSetUp) {
    for (const bool all : {false, true}) {
        for (const SetUpStep& c : kSetUpSteps) {
            SCOPED_TRACE(std::string(c.name) + (all ? ", close_all" : ", chan_stop"));
            SilentPeer peer(c.phase);
            const kstest::Footprint base = kstest::Footprint::Now();
            const std::string chid = Chid();
            ASSERT_TRUE(manager_.connect_tcp(chid, "42", c.tid, {peer.Address()}, "tag-" + chid));
            ASSERT_TRUE(peer.Reached());
            if (all)
                EXPECT_TRUE(manager_.close_all());
            else
                EXPECT_TRUE(manager_.close_channel(chid, false));
            EXPECT_FALSE(manager_.get_channel(chid, nullptr, nullptr, nullptr));
            EXPECT_TRUE(kstest::BackTo(base, peer.Held(), 10000))
                << "from " << base.Text() << " to " << kstest::Footprint::Now().Text();
            // The command ends with one final reply, after its "ack" (none for a relay).
            std::vector<std::string> expected;
            if (c.tid.empty())
                expected.push_back("ack/tag-" + chid);
            expected.push_back("connect_error/tag-" + chid);
            const char* command = c.tid.empty() ? "chan_tcp" : "chan_tunnel";
            EXPECT_TRUE(WaitReplies(command, chid, 1));
            EXPECT_EQ(Codes(command, chid), expected);
        }
    }
}

// A table let go, or ended and let go, while a handler of its set-up is still pending (a
// connect run in its TLS handshake or waiting for a relay, a read waiting for the hello's
// answer): nothing runs on the gone table, and once its peer goes its threads and descriptors
// are gone too. An ended table is gone at once.
TEST_F(ChannelTest, TableLetGoWithAHandlerPendingEndsSafely) {
    for (const bool ended : {false, true}) {
        for (const SetUpStep& c : kSetUpSteps) {
            SCOPED_TRACE(std::string(c.name) + (ended ? ", ended first" : ", let go"));
            const long channels = Channel::live;
            kstest::Footprint base;
            {
                std::unique_ptr<SilentPeer> peer(new SilentPeer(c.phase));
                base = kstest::Footprint::Now();
                const std::string chid = Chid();
                {
                    std::shared_ptr<Connections::Impl> table = Connections::Impl::create();
                    table->set_peer_wait_ms(2000);
                    ASSERT_TRUE(table->connect_tcp(chid, "42", c.tid, {peer->Address()}, "tag-" + chid));
                    ASSERT_TRUE(peer->Reached());
                    if (ended) {
                        table->terminate();
                        EXPECT_FALSE(table->get_channel(chid, nullptr, nullptr, nullptr));
                        EXPECT_FALSE(table->accept(Chid(), "42", "tag"));
                    }
                }
                if (ended) {
                    EXPECT_TRUE(kstest::BackTo(base, peer->Held(), 10000))
                        << "from " << base.Text() << " to " << kstest::Footprint::Now().Text();
                }
            }
            // The peer's end wakes whatever still waited on it.
            EXPECT_TRUE(kstest::BackTo(base))
                << "from " << base.Text() << " to " << kstest::Footprint::Now().Text();
            EXPECT_TRUE(kstest::Eventually([&] { return Channel::live == channels; }));
        }
    }
}

// Fifty channels opened between the two tables over loopback, put to use (one end's viewing
// session on the other end's served connection) and stopped leave no thread, descriptor,
// channel or group behind.
TEST_F(ChannelTest, FiftyChannelCyclesLeaveNothingBehind) {
    Json::Value viewer(Json::objectValue), served(Json::objectValue);
    viewer["nid_to"] = 43;
    served["nid_to"] = 42;
    auto cycle = [&] {
        const std::string chid = Chid(), gid = "g-" + chid;
        ASSERT_TRUE(peer_.accept(chid, "42", "tag-a"));
        ASSERT_TRUE(manager_.connect_tcp(chid, "42", "", {PeerAddress()}, "tag-c"));
        ASSERT_TRUE(WaitReplies("chan_tcp", chid, 2)) << ::testing::PrintToString(Codes("chan_tcp", chid));
        std::vector<std::string> codes = Codes("chan_tcp", chid);
        ASSERT_EQ(std::multiset<std::string>(codes.begin() + 1, codes.end()),
                  (std::multiset<std::string>{"ok/tag-a", "ok/tag-c"}));
        ASSERT_TRUE(manager_.use(gid, chid, "rc", viewer));
        ASSERT_TRUE(peer_.use(gid, chid, "rc", served));
        EXPECT_TRUE(manager_.get_group(gid, nullptr, nullptr, nullptr));
        // The viewing end first: its session, once its channel is gone, would end the group itself.
        EXPECT_TRUE(manager_.close_channel(chid, false));
        EXPECT_TRUE(peer_.close_channel(chid, false));
        EXPECT_FALSE(manager_.get_group(gid, nullptr, nullptr, nullptr));
        EXPECT_FALSE(peer_.get_group(gid, nullptr, nullptr, nullptr));
    };
    // The first cycle makes what the process keeps (the sharing server, work loops).
    ASSERT_NO_FATAL_FAILURE(cycle());
    manager_.close_all();
    const long channels = Channel::live, groups = Connection::live;
    const kstest::Footprint base = kstest::Footprint::Now();
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        ASSERT_NO_FATAL_FAILURE(cycle());
    }
    // The viewing session kept for node 43 goes with the rest.
    manager_.close_all();
    EXPECT_TRUE(kstest::BackTo(base)) << "from " << base.Text() << " to " << kstest::Footprint::Now().Text();
    EXPECT_EQ(Channel::live, channels);
    EXPECT_EQ(Connection::live, groups);
}

// ---- QUIC ----

TEST_F(ChannelTest, ChanTcpOverQuicReachesOkOnBothEnds) {
    if (!Quic())
        GTEST_SKIP() << "no QUIC";
    const std::string chid = Chid();
    ASSERT_TRUE(peer_.accept(chid, "42", "tag-accept"));
    ASSERT_TRUE(manager_.connect_quic(chid, "42", "", {PeerAddress()}, "tag-quic"));
    ASSERT_TRUE(WaitReplies("chan_tcp", chid, 2)) << ::testing::PrintToString(Codes("chan_tcp", chid));
    std::vector<std::string> codes = Codes("chan_tcp", chid);
    EXPECT_EQ(codes[0], "ack/tag-quic");
    EXPECT_EQ(std::multiset<std::string>(codes.begin() + 1, codes.end()),
              (std::multiset<std::string>{"ok/tag-accept", "ok/tag-quic"}));
    EXPECT_EQ(Kinds(manager_), std::set<std::string>{"direct-quic"});
    EXPECT_EQ(Kinds(peer_), std::set<std::string>{"direct-quic"});
}

// A peer verified over QUIC is tried over QUIC first; when that fails the whole list is tried
// over TLS.
TEST_F(ChannelTest, QuicFailureFallsBackToTlsOverTheWholeList) {
    if (!Quic())
        GTEST_SKIP() << "no QUIC";
    const std::string chid = Chid();
    HandMadeServer server("42", [&](const Transport::Ptr& t) {
        RecvGreeting(t);
        const std::string answer = kstest::Greeting(chid, "42");
        t->Send(answer.data(), answer.size());
    });
    ASSERT_TRUE(manager_.connect_quic(chid, "42", "", {server.Address()}, "tag-q"));
    // The QUIC attempt may take its whole 20 s.
    ASSERT_TRUE(WaitReplies("chan_tcp", chid, 1, 60000)) << ::testing::PrintToString(Codes("chan_tcp", chid));
    EXPECT_EQ(Codes("chan_tcp", chid), (std::vector<std::string>{"ack/tag-q", "ack/tag-q", "ok/tag-q"}));
    EXPECT_EQ(Kinds(manager_), std::set<std::string>{"direct"});
}

// ---- relay ----

TEST_F(ChannelTest, ChanTunnelThroughTheRelayReachesOkOnBothEnds) {
    kstest::TestRelay relay;
    const std::string chid = Chid();
    hub_->Send(Members({{"_", "chan_tunnel"},
                        {"_t", "tag-a"},
                        {"chid", chid},
                        {"peer_nid", "42"},
                        {"tid", "7"},
                        {"addr", relay.Address()}}));
    ASSERT_TRUE(peer_.connect_tcp(chid, "42", "7", {relay.Address()}, "tag-b"));
    ASSERT_TRUE(WaitReplies("chan_tunnel", chid, 2)) << ::testing::PrintToString(Codes("chan_tunnel", chid));
    std::vector<std::string> codes = Codes("chan_tunnel", chid);
    EXPECT_EQ(std::multiset<std::string>(codes.begin(), codes.end()),
              (std::multiset<std::string>{"ok/tag-a", "ok/tag-b"}));
    for (const Json::Value& m : Replies("chan_tunnel", chid))
        EXPECT_EQ(m["tid"], 7);
    EXPECT_TRUE(Replies("chan_tcp", chid).empty());  // no "ack"
    EXPECT_EQ(Kinds(manager_), std::set<std::string>{"tunnel"});
    // The tunnel request as the relay got it, little-endian: 1, 0, own id, peer id, channel id.
    std::vector<std::string> requests = relay.Requests();
    ASSERT_EQ(requests.size(), 2u);
    std::string expected(32, '\0');
    expected[0] = 1;
    expected[8] = 42;
    expected[16] = 42;
    const long long id = std::stoll(chid);
    for (int i = 0; i < 8; ++i)
        expected[24 + i] = static_cast<char>((id >> (8 * i)) & 0xff);
    EXPECT_EQ(requests[0], expected);
    EXPECT_EQ(requests[1], expected);
}

TEST_F(ChannelTest, RelayRefusalOrShortAnswerMovesToTheNextAddress) {
    struct Case {
        const char* name;
        kstest::TestRelay::Answer answer;
    };
    const Case cases[] = {
        {"status 1", {1, 0, "r", 32}},
        {"short answer", {0, 0, "r", 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kstest::TestRelay bad, good;
        bad.Script(c.answer);
        const std::string chid = Chid();
        ASSERT_TRUE(peer_.connect_tcp(chid, "42", "9", {good.Address()}, "tag-b"));
        ASSERT_TRUE(manager_.connect_tcp(chid, "42", "9", {bad.Address(), good.Address()}, "tag-a"));
        ASSERT_TRUE(WaitReplies("chan_tunnel", chid, 2))
            << ::testing::PrintToString(Codes("chan_tunnel", chid));
        std::vector<std::string> codes = Codes("chan_tunnel", chid);
        EXPECT_EQ(std::multiset<std::string>(codes.begin(), codes.end()),
                  (std::multiset<std::string>{"ok/tag-a", "ok/tag-b"}));
    }
}

// Role 3 makes the first end the TLS client, role 0 the second end the server.
TEST_F(ChannelTest, RelayRoleOtherThanZeroMakesTheTlsClient) {
    kstest::TestRelay relay;
    relay.Script({0, 3, "first", 32}, {0, 0, "second", 32});
    const std::string chid = Chid();
    ASSERT_TRUE(manager_.connect_tcp(chid, "42", "5", {relay.Address()}, "tag-a"));
    ASSERT_TRUE(peer_.connect_tcp(chid, "42", "5", {relay.Address()}, "tag-b"));
    ASSERT_TRUE(WaitReplies("chan_tunnel", chid, 2)) << ::testing::PrintToString(Codes("chan_tunnel", chid));
    std::vector<std::string> codes = Codes("chan_tunnel", chid);
    EXPECT_EQ(std::multiset<std::string>(codes.begin(), codes.end()),
              (std::multiset<std::string>{"ok/tag-a", "ok/tag-b"}));
}

TEST(TunnelNameTest, NameFieldIsCutAtNulAndToPrintableAscii) {
    struct Case {
        std::string field;  // padded with NUL to 28 bytes
        std::string name;
    };
    const Case cases[] = {
        {"relay-7", "relay-7"},
        {std::string(28, 'n'), std::string(28, 'n')},
        {"ab\ncd\x1b[31m\x7f\xc3\xa9z", "abcd[31mz"},
        {std::string("ab\0cd", 5), "ab"},
        {"", ""},
    };
    for (const Case& c : cases) {
        unsigned char field[40] = {0};
        std::memcpy(field, c.field.data(), c.field.size());
        // Bytes after the field are not read.
        if (c.field.size() == 28)
            std::memset(field + 28, 'x', 12);
        EXPECT_EQ(Connections::Impl::tunnel_name(field), c.name);
    }
}

// ---- UDP channels ----

// The UDP commands against coturn on loopback as the STUN server.
class UdpChannelTest : public ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        StartStun();
    }
    void TearDown() override {
        ChannelTest::TearDown();
        EndQuicClients();
        stun_.reset();
    }
    void SendUdpStart(const std::string& chid, const std::string& tag) {
        hub_->Send(Members({{"_", "chan_udp_start"}, {"_t", tag}, {"chid", chid}, {"peer_nid", "42"}}));
    }
    void SendUdp(const std::string& chid, const std::string& addr, const std::string& tag) {
        hub_->Send(Members({{"_", "chan_udp"}, {"_t", tag}, {"chid", chid}, {"addr", addr}}));
    }
    bool HasChannel(const std::string& chid) { return manager_.get_channel(chid, nullptr, nullptr, nullptr); }
};

TEST_F(UdpChannelTest, ChanUdpStartAnswersAckThenTheMappedAddressAndRefusesADuplicate) {
    const std::string chid = Chid();
    SendUdpStart(chid, "tag-s");
    ASSERT_TRUE(WaitReplies("chan_udp_start", chid, 1));
    std::vector<Json::Value> replies = Replies("chan_udp_start", chid);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0]["_e"], "ack");
    EXPECT_EQ(replies[0]["_t"], "tag-s");
    EXPECT_FALSE(replies[0].isMember("addr"));
    EXPECT_EQ(replies[1]["_e"], "ok");
    EXPECT_EQ(replies[1]["_t"], "tag-s");
    // {"127.0.0.1:<port>": "ext"}, the port one of the puncher's random ones.
    const Json::Value& addr = replies[1]["addr"];
    ASSERT_TRUE(addr.isObject());
    ASSERT_EQ(addr.size(), 1u);
    const std::string text = addr.getMemberNames()[0];
    EXPECT_EQ(addr[text], "ext");
    ASSERT_EQ(text.rfind("127.0.0.1:", 0), 0u) << text;
    const int port = std::stoi(text.substr(10));
    EXPECT_GE(port, 20000);
    EXPECT_LE(port, 49999);
    EXPECT_EQ(Kinds(manager_), std::set<std::string>{"natt-quic"});

    // The same chid again: "ack" first all the same, then the refusal; the channel stays.
    SendUdpStart(chid, "tag-dup");
    ASSERT_TRUE(WaitReplies("chan_udp_start", chid, 2));
    EXPECT_EQ(Codes("chan_udp_start", chid),
              (std::vector<std::string>{"ack/tag-s", "ok/tag-s", "ack/tag-dup", "hub/udp_error/tag-dup"}));
    EXPECT_TRUE(HasChannel(chid));
}

TEST_F(UdpChannelTest, SilentStunServerGivesUdpErrorAfterItsThreeWaitsAndKeepsTheChannel) {
    Setting("stun_addr", "127.0.0.1:" + std::to_string(kstest::FreeUdpPort()));
    const std::string chid = Chid();
    const auto start = std::chrono::steady_clock::now();
    SendUdpStart(chid, "tag-s");
    ASSERT_TRUE(WaitReplies("chan_udp_start", chid, 1));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(Codes("chan_udp_start", chid), (std::vector<std::string>{"ack/tag-s", "hub/udp_error/tag-s"}));
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    // The record and its UDP entry stay until the hub stops the channel.
    EXPECT_TRUE(HasChannel(chid));
    EXPECT_EQ(Kinds(manager_), std::set<std::string>{"natt-quic"});
    EXPECT_TRUE(manager_.close_channel(chid, false));
}

TEST_F(UdpChannelTest, ChanUdpNeedsItsStartAndAPeerAddressWithPort) {
    struct Case {
        const char* name;
        const char* start;  // "udp": chan_udp_start before, "accept": chan_accept, "": nothing
        std::string addr;
        const char* logged;  // error line expected
    };
    const Case cases[] = {
        {"no channel", "", "127.0.0.1:4000", "no channel"},
        {"channel without UDP entry", "accept", "127.0.0.1:4000", "no channel or udp socket"},
        {"address without port", "udp", "127.0.0.1", "has no host and port"},
        {"address with empty port", "udp", "127.0.0.1:", "has no host and port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string chid = Chid();
        if (std::string(c.start) == "udp") {
            SendUdpStart(chid, "tag-s");
            ASSERT_TRUE(WaitReplies("chan_udp_start", chid, 1));
        } else if (std::string(c.start) == "accept") {
            ASSERT_TRUE(manager_.accept(chid, "42", "tag-a"));
        }
        kstest::LogCapture log;
        SendUdp(chid, c.addr, "tag-u");
        ASSERT_TRUE(WaitReplies("chan_udp", chid, 1));
        // Answered at once under chan_udp's own tag; nothing else follows.
        EXPECT_EQ(Codes("chan_udp", chid), std::vector<std::string>{"hub/udp_error/tag-u"});
        EXPECT_TRUE(log.Contains(c.logged, orvandel::Core::Logging::kError));
        if (std::string(c.logged) == "no channel") {
            EXPECT_FALSE(log.Contains("no channel or udp socket"));
        }
        EXPECT_EQ(HasChannel(chid), std::string(c.start) != "");
    }
}

// A UDP channel stopped while its hole is being punched ends chan_udp with "hub/udp_error",
// under the tag of its chan_udp_start as every chan_udp reply.
TEST_F(UdpChannelTest, StoppedWhilePunchingEndsChanUdpWithUdpError) {
    const std::string chid = Chid();
    SendUdpStart(chid, "tag-s");
    ASSERT_TRUE(WaitReplies("chan_udp_start", chid, 1));
    ASSERT_EQ(Codes("chan_udp_start", chid), (std::vector<std::string>{"ack/tag-s", "ok/tag-s"}));
    // Nobody answers there: the puncher tries for seconds.
    SendUdp(chid, "127.0.0.1:" + std::to_string(kstest::FreeUdpPort()), "tag-u");
    // The hub's commands are handled in order: once this one is answered, chan_udp was taken.
    const std::string marker = Chid();
    hub_->Send(Members({{"_", "chan_accept"}, {"_t", "tag-m"}, {"chid", marker}, {"peer_nid", "42"}}));
    ASSERT_TRUE(WaitReplies("chan_accept", marker, 1));
    EXPECT_TRUE(manager_.close_channel(chid, false));
    ASSERT_TRUE(WaitReplies("chan_udp", chid, 1));
    EXPECT_EQ(Codes("chan_udp", chid), std::vector<std::string>{"hub/udp_error/tag-s"});
    EXPECT_FALSE(HasChannel(chid));
    manager_.close_channel(marker, false);
}

// The higher id listens with QUIC on its punched port, and takes only a hello for this channel
// from its peer; a far end of the test's own punches towards it.
TEST_F(UdpChannelTest, QuicServerEndTakesOnlyItsPeersHelloForThisChannel) {
    if (!Quic())
        GTEST_SKIP() << "no QUIC";
    const std::string chid = Chid(), other = Chid();
    ASSERT_TRUE(manager_.udp_start(chid, "41", "tag-s"));
    ASSERT_TRUE(WaitReplies("chan_udp_start", chid, 1));
    const std::string address = Replies("chan_udp_start", chid)[1]["addr"].getMemberNames()[0];
    const std::string port = address.substr(address.find(':') + 1);
    ASSERT_TRUE(manager_.accept(other, "41", "tag-other"));

    ASSERT_TRUE(PunchTowards(chid, port));

    struct Case {
        const char* name;
        std::string chid;
        std::string nid;
        bool taken;
    };
    const Case cases[] = {
        {"another waiting channel", other, "41", false},
        {"another node", chid, "43", false},
        {"the peer", chid, "41", true},
        {"second connection for the live channel", chid, "41", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Transport::Ptr client = QuicClient(port, "hand-made");
        ASSERT_TRUE(client);
        const std::string hello = kstest::Greeting(c.chid, c.nid);
        ASSERT_EQ(client->Send(hello.data(), hello.size()), static_cast<int>(hello.size()));
        // A refused stream is answered, then reset, and the reset may overtake the answer.
        if (c.taken) {
            EXPECT_EQ(RecvGreeting(client), kstest::Greeting(c.chid, "42"));
            ASSERT_TRUE(WaitReplies("chan_udp", chid, 1));
        } else {
            const std::string answer = RecvGreeting(client);
            EXPECT_TRUE(answer.empty() || answer == kstest::Greeting(c.chid, "42")) << answer;
            EXPECT_TRUE(Closed(client));
        }
        client->Terminate();
    }
    EXPECT_EQ(Codes("chan_udp", chid), std::vector<std::string>{"ok/tag-s"});
    EXPECT_TRUE(Replies("chan_tcp", other).empty());
    std::set<std::string> kinds;
    manager_.has_connection("41", nullptr, &kinds);
    EXPECT_EQ(kinds, std::set<std::string>{"natt-quic"});
}

TEST(UdpRoleTest, QuicClientIsTheNodeWhoseIdIsLowerOrEqualAsText) {
    struct Case {
        const char* local;
        const char* peer;
        bool client;
    };
    const Case cases[] = {
        {"10", "9", true},   {"9", "10", false},  // as texts "10" is below "9"
        {"100", "99", true}, {"99", "100", false}, {"41", "42", true},
        {"42", "41", false}, {"42", "42", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Connections::Impl::udp_quic_client(c.local, c.peer), c.client)
            << c.local << " vs " << c.peer;
}

// Each failure after chan_udp answers hub/udp_error under the chan_udp_start's tag and takes the
// channel out, UDP entry and all.
TEST_F(UdpChannelTest, PunchOrQuicClientFailureReportsUdpErrorAndRemovesTheChannel) {
    if (!Quic())
        GTEST_SKIP() << "no QUIC";
    struct Case {
        const char* name;
        std::string peer_nid;  // the second manager answers as node 42
        // Given the channel's chid; runs the failing step. With quic, inside the completion of a
        // connection to the second manager's QUIC listener.
        bool quic;
        std::function<bool(Connections::Impl&, const std::string&, QUIC_HANDLE*, QUIC_HANDLE*)> step;
    };
    const Case cases[] = {
        {"hole not punched", "42", false,
         [](Connections::Impl& m, const std::string& chid, QUIC_HANDLE*, QUIC_HANDLE*) {
             m.on_udp_punched(chid, "127.0.0.1", "4000", 0, "[127.0.0.1]:4000");
             return false;
         }},
        {"no connection came up", "42", false,
         [](Connections::Impl& m, const std::string& chid, QUIC_HANDLE*, QUIC_HANDLE*) {
             return m.on_udp_quic_connected(chid, nullptr, nullptr, "[127.0.0.1]:4000");
         }},
        {"server is another node", "43", true,
         [](Connections::Impl& m, const std::string& chid, QUIC_HANDLE* connection, QUIC_HANDLE* stream) {
             return m.on_udp_quic_connected(chid, connection, stream, "[127.0.0.1]:4000");
         }},
        {"handshake cannot be sent", "42", true,
         [](Connections::Impl& m, const std::string& chid, QUIC_HANDLE* connection, QUIC_HANDLE* stream) {
             // Our side of the stream is reset: the hello's send is refused.
             orvandel::Net::QuicApi()->StreamShutdown(stream, QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND, 0);
             return m.on_udp_quic_connected(chid, connection, stream, "[127.0.0.1]:4000");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string chid = Chid();
        ASSERT_TRUE(manager_.udp_start(chid, c.peer_nid, "tag-s"));
        if (c.quic) {
            auto done = std::make_shared<std::promise<void>>();
            boost::shared_ptr<orvandel::Net::QuicConnector> connector =
                orvandel::Net::QuicConnector::Create();
            ASSERT_TRUE(connector->Connect(
                "127.0.0.1", peer_port_,
                [&, done](QUIC_HANDLE* connection, QUIC_HANDLE* stream, std::string) {
                    bool kept = connection && stream && c.step(manager_, chid, connection, stream);
                    done->set_value();
                    return kept;
                },
                0, kWaitMs));
            ASSERT_EQ(done->get_future().wait_for(std::chrono::milliseconds(kWaitMs + 5000)),
                      std::future_status::ready);
            connector->Terminate();
        } else {
            c.step(manager_, chid, nullptr, nullptr);
        }
        ASSERT_TRUE(WaitReplies("chan_udp", chid, 1));
        EXPECT_EQ(Codes("chan_udp", chid), std::vector<std::string>{"hub/udp_error/tag-s"});
        EXPECT_TRUE(kstest::Eventually([&] { return !HasChannel(chid); }));
        EXPECT_TRUE(Kinds(manager_).empty());
    }
}

// ---- connect requests ----

class ConnectRequestTest : public ChannelTest {
protected:
    void TearDown() override {
        Setting("force_tunnel", "0");
        Setting("force_udp", "0");
        ChannelTest::TearDown();
    }
    // The hub tells that node nid is online, reachable directly from here or not.
    void Online(const std::string& nid, bool direct) {
        Json::Value record = Members({{"st", "onl"}});
        record["direct"]["42"] = direct;
        Json::Value msg = Members({{"_", "hs_info"}});
        msg["info"]["nodes"][nid] = record;
        hub_->Send(msg);
        ASSERT_TRUE(kstest::Eventually(
            [&] { return Nodes::instance().is_online(nid) && Nodes::instance().is_direct(nid, 3) == direct; },
            kWaitMs));
    }
    std::vector<Json::Value> Requests() {
        std::vector<Json::Value> out;
        for (const Json::Value& m : hub_->Snapshot().MessagesOf("uchannel_open"))
            out.push_back(m);
        for (const Json::Value& m : hub_->Snapshot().MessagesOf("uchannel_add"))
            out.push_back(m);
        return out;
    }
    bool WaitRequests(size_t n) {
        return hub_->WaitFor(
            [n](const TestHub::State& s) {
                return s.FramesOf("uchannel_open") + s.FramesOf("uchannel_add") >= n;
            },
            kWaitMs);
    }
    // A channel to nid of the kind that stays in its attempt for as long as silent listens:
    // "direct" waits in its TLS handshake, "tunnel" for the relay's answer.
    void HangingChannel(const std::string& nid, const std::string& kind, const kstest::Listener& silent) {
        ASSERT_TRUE(manager_.connect_tcp(Chid(), nid, kind == "tunnel" ? "3" : "",
                                         {"127.0.0.1:" + std::to_string(silent.port)}, "tag-hang"));
    }
    // Whatever was queued is sent 250 ms after the request; waiting twice that long shows that
    // nothing goes out.
    void ExpectNothingSent(size_t before) {
        std::this_thread::sleep_for(std::chrono::milliseconds(750));
        EXPECT_EQ(Requests().size(), before) << ::testing::PrintToString(Requests());
    }
};

TEST_F(ConnectRequestTest, KindAskedForFollowsReachabilityChannelsAndForcedKinds) {
    struct Case {
        const char* name;
        bool direct;
        std::vector<std::string> existing;  // kinds of channels to the node
        bool forced;                        // force_tunnel and force_udp
        std::string command;                // "" when nothing is sent
        Json::Value link;
    };
    Json::Value direct(Json::arrayValue), tunnel(Json::arrayValue), forced(Json::arrayValue);
    direct.append("direct");
    tunnel.append("tunnel");
    forced.append("tunnel");
    forced.append("udp");
    const Case cases[] = {
        {"direct, no channels", true, {}, false, "uchannel_open", direct},
        {"not direct, no channels", false, {}, false, "uchannel_open", tunnel},
        {"forced, no channels", true, {}, true, "uchannel_open", forced},
        {"forced, a channel exists", false, {"tunnel"}, true, "", Json::Value()},
        {"tunnel exists, not direct", false, {"tunnel"}, false, "uchannel_add", "udp"},
        {"direct exists, not direct", false, {"direct"}, false, "uchannel_add", "udp"},
        {"direct exists, direct", true, {"direct"}, false, "uchannel_add", "udp"},
        {"tunnel exists, direct", true, {"tunnel"}, false, "uchannel_add", "direct"},
    };
    int node = 700;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string nid = std::to_string(node++);
        kstest::Listener silent;
        Online(nid, c.direct);
        for (const std::string& kind : c.existing)
            HangingChannel(nid, kind, silent);
        Setting("force_tunnel", c.forced ? "1" : "0");
        Setting("force_udp", c.forced ? "1" : "0");
        const size_t before = Requests().size();
        ASSERT_TRUE(Hub::instance().connect("req-" + nid, "9", nid));
        if (c.command.empty()) {
            ExpectNothingSent(before);
            continue;
        }
        ASSERT_TRUE(WaitRequests(before + 1));
        const Json::Value r = Requests().back();
        EXPECT_EQ(r["_"], c.command);
        EXPECT_EQ(r["link"], c.link);
        EXPECT_EQ(r["use"], "rc");
        EXPECT_EQ(r["nid_from"], 42);
        EXPECT_EQ(r["nid_to"], std::stoi(nid));
        EXPECT_EQ(r["uid_to"], 9);
        EXPECT_EQ(r["req_id"], "req-" + nid);
        for (const std::string& chid : chids_)
            manager_.close_channel(chid, false);
    }
}

TEST_F(ConnectRequestTest, SecondRequestWithin250msReplacesTheFirst) {
    ResultRecorder results;
    Online("801", true);
    ASSERT_TRUE(Hub::instance().connect("req-a", "9", "801"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto second = std::chrono::steady_clock::now();
    ASSERT_TRUE(Hub::instance().connect("req-b", "9", "801"));
    ASSERT_TRUE(WaitRequests(1));
    // The loop counts due times in whole milliseconds of its clock: measured with a finer one, a
    // delayed run may start up to a millisecond early.
    EXPECT_GE(std::chrono::steady_clock::now() - second, std::chrono::milliseconds(249));
    ExpectNothingSent(1);
    EXPECT_EQ(Requests()[0]["req_id"], "req-b");
    EXPECT_EQ(results.Calls(), (std::vector<std::string>{"pending  9 801", "pending  9 801"}));
}

// The hub's answers: "ack" and "hub/node_offline" keep the request going, "ok" records the
// group; the listeners hear each.
TEST_F(ConnectRequestTest, RepliesAreToldAndNodeOfflineAsksAgain) {
    ResultRecorder results;
    int replies = 0;
    hub_->On("uchannel_open", [&replies](const Json::Value& req) {
        if (replies++ == 0)
            return TestHub::Replies{TestHub::ReplyTo(req, Members({{"_e", "ack"}, {"gid", "g1"}})),
                                    TestHub::ReplyTo(req, Members({{"_e", "hub/node_offline"}}))};
        return TestHub::Replies{TestHub::ReplyTo(req, Members({{"_e", "ok"}, {"gid", "g1"}}))};
    });
    Online("802", false);
    ASSERT_TRUE(Hub::instance().connect("req", "9", "802"));
    ASSERT_TRUE(results.Heard("ok g1 9 802"));
    // Asked again as uchannel_open: the offline answer ended the first request.
    EXPECT_EQ(hub_->Snapshot().FramesOf("uchannel_open"), 2u);
    EXPECT_EQ(results.Calls(), (std::vector<std::string>{"pending  9 802", "ack g1 9 802", "pending  9 802",
                                                         "hub/node_offline  9 802", "ok g1 9 802"}));
    EXPECT_TRUE(Protocol::instance().impl().reconnect_group("g1"));
    EXPECT_FALSE(Protocol::instance().impl().reconnect_group("unknown"));
}

// After a success a node that has only a relayed channel and is not reachable directly is
// asked for a better kind; with a direct channel nothing more is asked. An error ends it.
TEST_F(ConnectRequestTest, SuccessAsksAgainForABetterKind) {
    auto answered = std::make_shared<std::map<int, int>>();
    hub_->On("uchannel_add", [answered](const Json::Value& req) {
        const bool first = (*answered)[req["nid_to"].asInt()]++ == 0;
        return TestHub::Replies{
            TestHub::ReplyTo(req, Members({{"_e", first ? "ok" : "hub/udp_error"}, {"gid", "g3"}}))};
    });
    kstest::Listener silent;
    Online("803", false);
    HangingChannel("803", "tunnel", silent);
    Online("804", false);
    HangingChannel("804", "direct", silent);
    // The channels exist already: both nodes are asked with uchannel_add.
    ASSERT_TRUE(Hub::instance().connect("req", "9", "803"));
    ASSERT_TRUE(Hub::instance().connect("req", "9", "804"));
    ASSERT_TRUE(WaitRequests(3));
    ExpectNothingSent(3);
    std::multiset<std::string> asked;
    for (const Json::Value& r : Requests())
        asked.insert(r["nid_to"].asString() + " " + r["link"].asString());
    EXPECT_EQ(asked, (std::multiset<std::string>{"803 udp", "803 udp", "804 udp"}));
}

TEST_F(ConnectRequestTest, DisconnectTellsBeforeSendingAlsoWhenSendingFails) {
    ResultRecorder results;
    hub_->On("uchannel_open", [](const Json::Value& req) {
        return TestHub::Replies{TestHub::ReplyTo(req, Members({{"_e", "ok"}, {"gid", "g4"}}))};
    });
    Online("805", true);
    ASSERT_TRUE(Hub::instance().connect("req", "9", "805"));
    ASSERT_TRUE(results.Heard("ok g4 9 805"));
    // Told while the hub has not yet got the uchannel_gend.
    bool told_first = false;
    const uint64_t id = Protocol::instance().subscribe(
        [&](const std::string& code, const std::string&, const std::string&, const std::string&) {
            if (code == "disconnected")
                told_first = hub_->Snapshot().FramesOf("uchannel_gend") == 0;
        });
    EXPECT_TRUE(Protocol::instance().impl().disconnect("g4", true));
    EXPECT_TRUE(told_first);
    ASSERT_TRUE(
        hub_->WaitFor([](const TestHub::State& s) { return s.FramesOf("uchannel_gend") == 1; }, kWaitMs));
    EXPECT_EQ(hub_->Snapshot().MessagesOf("uchannel_gend")[0]["gid"], "g4");
    Protocol::instance().unsubscribe(id);

    Hub::instance().close();
    EXPECT_FALSE(Protocol::instance().impl().disconnect("g5", false));
    EXPECT_TRUE(results.Heard("disconnected g5  "));
}

// A request outstanding when the link goes is forgotten with it: after the next login the node
// is asked with uchannel_open again.
TEST_F(ConnectRequestTest, LinkLostWithARequestOutstandingOpensAgain) {
    Online("806", true);
    const std::string port = manager_.get_p2p_port();
    ASSERT_TRUE(Hub::instance().connect("req", "9", "806"));
    ASSERT_TRUE(WaitRequests(1));
    hub_->Drop();
    ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return s.FramesOf("login") >= 2; }, kWaitMs));
    ASSERT_TRUE(kstest::Eventually([] { return Nodes::instance().get_local_nid() == "42"; }, kWaitMs));
    // The listeners are back on the same port.
    ASSERT_TRUE(kstest::Eventually([&] { return manager_.get_p2p_port() == port; }, kWaitMs));
    EXPECT_TRUE(kstest::WaitForPort("127.0.0.1", std::stoi(port)));
    Online("806", true);
    ASSERT_TRUE(Hub::instance().connect("req", "9", "806"));
    ASSERT_TRUE(WaitRequests(2));
    EXPECT_EQ(hub_->Snapshot().FramesOf("uchannel_open"), 2u);
}

// An end runs on the hub's work loop behind the connect requests made before it: a request made
// just before the end never goes out, one made after it does.
TEST_F(ConnectRequestTest, RequestMadeBeforeAnEndNeverGoesOutAfterIt) {
    Online("807", true);
    Online("808", true);
    ASSERT_TRUE(Hub::instance().connect("req-a", "9", "807"));
    Hub::instance().stop_connections();
    ASSERT_TRUE(Hub::instance().connect("req-b", "9", "808"));
    // The earlier request would have come due first.
    ASSERT_TRUE(WaitRequests(1));
    const std::vector<Json::Value> sent = Requests();
    ASSERT_EQ(sent.size(), 1u) << ::testing::PrintToString(sent);
    EXPECT_EQ(sent[0]["req_id"].asString(), "req-b");
}

// ---- asking again ----

// Connect requests with short waits; the hub records when each request came.
class RetryTest : public ConnectRequestTest {
protected:
    using Clock = std::chrono::steady_clock;
    void SetUp() override {
        ConnectRequestTest::SetUp();
        saved_ = Protocol::instance().impl().retry_timing();
    }
    void TearDown() override {
        Protocol::instance().stop_connections();
        Protocol::instance().impl().set_retry_timing(saved_);
        ConnectRequestTest::TearDown();
    }
    void Timing(uint64_t result_ms, uint64_t first_retry_ms, uint64_t max_retry_ms,
                uint64_t kind_retry_ms = 10000, unsigned kind_tries = 4) {
        Protocol::Impl::RetryTiming t;
        t.result_ms = result_ms;
        t.first_retry_ms = first_retry_ms;
        t.max_retry_ms = max_retry_ms;
        t.kind_retry_ms = kind_retry_ms;
        t.kind_tries = kind_tries;
        Protocol::instance().impl().set_retry_timing(t);
    }
    // The hub answers command with reply ("" answers nothing) and notes when each came.
    void Answer(const std::string& command, const std::string& reply) {
        hub_->On(command, [this, reply](const Json::Value& req) {
            {
                std::lock_guard<std::mutex> l(mutex_);
                times_.push_back(Clock::now());
            }
            if (reply.empty())
                return TestHub::Replies{};
            return TestHub::Replies{TestHub::ReplyTo(req, Members({{"_e", reply}, {"gid", "g9"}}))};
        });
    }
    std::vector<Clock::time_point> Times() {
        std::lock_guard<std::mutex> l(mutex_);
        return times_;
    }
    bool WaitAsked(size_t n) {
        return kstest::Eventually([&] { return Times().size() >= n; }, kWaitMs);
    }
    static long long Ms(Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    }
    // The requests for nid in the order they came: "command link".
    std::vector<std::string> SentTo(const std::string& nid) {
        std::vector<std::string> out;
        for (const TestHub::Connection& c : hub_->Snapshot().connections)
            for (const std::string& frame : c.frames) {
                const Json::Value m = kstest::ParseJson(frame);
                const std::string cmd = m["_"].asString();
                if ((cmd != "uchannel_open" && cmd != "uchannel_add") || m["nid_to"].asString() != nid)
                    continue;
                std::string link = m["link"].isArray() ? "" : m["link"].asString();
                if (m["link"].isArray())
                    for (const Json::Value& kind : m["link"])
                        link += (link.empty() ? "" : ",") + kind.asString();
                out.push_back(cmd + " " + link);
            }
        return out;
    }
    // Once the hub has had a login after the first logins and the node table is back, nid and
    // marker show online and a request for marker is made: returns once it went out. The hub
    // showing nid reachable runs nid's queued request at once, before the marker's.
    void MarkerAfterTheLogin(size_t logins, const std::string& nid, const std::string& marker) {
        ASSERT_TRUE(hub_->WaitFor([logins](const TestHub::State& s) { return s.FramesOf("login") > logins; },
                                  kWaitMs));
        ASSERT_TRUE(kstest::Eventually([] { return Nodes::instance().get_local_nid() == "42"; }, kWaitMs));
        Online(nid, true);
        Online(marker, true);
        ASSERT_TRUE(Hub::instance().connect("req-marker", "9", marker));
        ASSERT_TRUE(kstest::Eventually([&] { return Opens(marker) >= 1; }, kWaitMs));
    }
    // The request ids of the requests for nid in the order they came.
    std::vector<std::string> RequestIdsTo(const std::string& nid) {
        std::vector<std::string> out;
        for (const TestHub::Connection& connection : hub_->Snapshot().connections)
            for (const std::string& frame : connection.frames) {
                const Json::Value m = kstest::ParseJson(frame);
                if ((m["_"] == "uchannel_open" || m["_"] == "uchannel_add") && m["nid_to"].asString() == nid)
                    out.push_back(m["req_id"].asString());
            }
        return out;
    }
    // The requests for nid that came on a connection before the hub had answered its login there
    // and told the node online after that answer: "connection N: req_id" each.
    std::vector<std::string> AskedBeforeTold(const std::string& nid) {
        std::vector<std::string> out;
        const TestHub::State s = hub_->Snapshot();
        for (size_t n = 0; n < s.connections.size(); ++n) {
            const TestHub::Connection& c = s.connections[n];
            for (size_t i = 0; i < c.frames.size(); ++i) {
                const Json::Value m = kstest::ParseJson(c.frames[i]);
                if ((m["_"] != "uchannel_open" && m["_"] != "uchannel_add") || m["nid_to"].asString() != nid)
                    continue;
                bool answered = false, told = false;
                for (size_t k = 0; k < c.sentBefore[i]; ++k) {
                    const Json::Value r = kstest::ParseJson(c.sent[k]);
                    if (r["_"] == "login" && AskedOn(c, "login", r["_t"].asString()))
                        answered = r["_e"] == "ok";
                    else if (answered && r["_"] == "hs_info" && r["info"].isObject() && r["info"]["nodes"].isObject())
                        told = told || r["info"]["nodes"][nid]["st"] == "onl";
                }
                if (!told)
                    out.push_back("connection " + std::to_string(n) + ": " + m["req_id"].asString());
            }
        }
        return out;
    }
    // Whether a command with that tag came on the connection.
    static bool AskedOn(const TestHub::Connection& c, const std::string& command, const std::string& tag) {
        for (const std::string& frame : c.frames) {
            const Json::Value m = kstest::ParseJson(frame);
            if (m["_"] == command && m["_t"] == tag)
                return true;
        }
        return false;
    }
    // The frames of command that came on the connection with that index.
    std::vector<Json::Value> FramesOn(size_t connection, const std::string& command) {
        std::vector<Json::Value> out;
        const TestHub::State s = hub_->Snapshot();
        if (connection < s.connections.size())
            for (const std::string& frame : s.connections[connection].frames) {
                const Json::Value m = kstest::ParseJson(frame);
                if (m["_"] == command)
                    out.push_back(m);
            }
        return out;
    }
    // The hub reports the nodes: each of nodes with its state ("onl" reachable directly from here,
    // or "off"). Returns at once.
    void Report(const std::map<std::string, std::string>& nodes) {
        Json::Value msg = Members({{"_", "hs_info"}});
        msg["info"]["nodes"] = Json::Value(Json::objectValue);
        for (const auto& node : nodes) {
            Json::Value record = Members({{"st", node.second}});
            if (node.second == "onl")
                record["direct"]["42"] = true;
            msg["info"]["nodes"][node.first] = record;
        }
        hub_->Send(msg);
    }
    size_t Opens(const std::string& nid) {
        const std::vector<std::string> sent = SentTo(nid);
        return std::count_if(sent.begin(), sent.end(),
                             [](const std::string& s) { return s.rfind("uchannel_open ", 0) == 0; });
    }
    // The hub drops the link; the link logs in again.
    void LinkLostAndBack() {
        const size_t logins = hub_->Snapshot().FramesOf("login");
        hub_->Drop();
        ASSERT_TRUE(hub_->WaitFor([logins](const TestHub::State& s) { return s.FramesOf("login") > logins; },
                                  kWaitMs));
        ASSERT_TRUE(kstest::Eventually([] { return Nodes::instance().get_local_nid() == "42"; }, kWaitMs));
    }
    void Offline(const std::string& nid) {
        Json::Value msg = Members({{"_", "hs_info"}});
        msg["info"]["nodes"][nid] = Members({{"st", "off"}});
        hub_->Send(msg);
        ASSERT_TRUE(kstest::Eventually([&] { return !Nodes::instance().is_online(nid); }, kWaitMs));
    }

    Protocol::Impl::RetryTiming saved_;
    std::mutex mutex_;
    std::vector<Clock::time_point> times_;
};

// A hub that acknowledges a request and never answers it: the request is given up after its
// deadline and asked again, each time after a longer wait; the node's page hears "pending" for
// each. An end the operator chose stops the asking.
TEST_F(RetryTest, AcknowledgedRequestWithoutResultIsAskedAgainWithGrowingWaitsUntilEnded) {
    ResultRecorder results;
    Timing(1500, 500, 60000);
    Answer("uchannel_open", "ack");
    Online("811", true);
    ASSERT_TRUE(Hub::instance().connect("req", "9", "811"));
    ASSERT_TRUE(WaitAsked(4)) << Times().size() << " requests";
    const std::vector<Clock::time_point> t = Times();
    // Deadline plus 0.5, 1 and 2 s, less what a busy hub took longer to take the earlier one.
    EXPECT_GE(Ms(t[1] - t[0]), 1500);
    EXPECT_GE(Ms(t[2] - t[1]), 2000);
    EXPECT_GE(Ms(t[3] - t[2]), 3000);
    EXPECT_GT(Ms(t[3] - t[2]), Ms(t[1] - t[0]));
    for (const Json::Value& r : Requests()) {
        EXPECT_EQ(r["_"], "uchannel_open");
        EXPECT_EQ(r["req_id"], "req");
    }
    const std::vector<std::string> calls = results.Calls();
    EXPECT_GE(std::count(calls.begin(), calls.end(), "pending  9 811"), 4);

    Protocol::instance().stop_connections();
    auto askedFor = [&](const std::string& nid) {
        size_t n = 0;
        for (const Json::Value& r : Requests())
            n += r["nid_to"].asString() == nid;
        return n;
    };
    const size_t asked = askedFor("811");
    // A request made after the end, under the same timing, is the clock: its fourth ask comes
    // after 1.5 + 0.5 + 1.5 + 1 + 1.5 + 2 s, later than the ended one's next (1.5 + 4 s).
    Online("813", true);
    ASSERT_TRUE(Hub::instance().connect("req-2", "9", "813"));
    ASSERT_TRUE(kstest::Eventually([&] { return askedFor("813") >= 4; }, kWaitMs));
    EXPECT_EQ(askedFor("811"), asked);
}

// The only channel set up for a request fails on this side: the hub will not answer the request
// with a group, so the node is asked again, long before the request's own deadline.
TEST_F(RetryTest, RequestWhoseOnlyChannelFailedIsAskedAgain) {
    Timing(600000, 500, 60000);
    Answer("uchannel_open", "ack");
    Online("812", true);
    ASSERT_TRUE(Hub::instance().connect("req", "9", "812"));
    ASSERT_TRUE(WaitAsked(1));
    const std::string chid = Chid();
    Json::Value addr(Json::arrayValue);
    addr.append(DeadAddress());
    hub_->Send(
        Members({{"_", "chan_tcp"}, {"_t", "c-1"}, {"chid", chid}, {"peer_nid", "812"}, {"addr", addr}}));
    ASSERT_TRUE(WaitReplies("chan_tcp", chid, 1));
    EXPECT_EQ(Codes("chan_tcp", chid).back(), "connect_error/c-1");
    ASSERT_TRUE(WaitAsked(2)) << Times().size() << " requests";
    EXPECT_EQ(hub_->Snapshot().FramesOf("uchannel_open"), 2u);
}

// The node goes offline and comes back while its request waits out a long back-off: it is asked
// again at once, with a request of its own rather than an addition to the one that is lost.
TEST_F(RetryTest, NodeBackOnlineIsAskedAgainAtOnce) {
    Timing(1000, 600000, 600000);
    Answer("uchannel_open", "ack");
    Answer("uchannel_add", "");
    Online("813", true);
    ASSERT_TRUE(Hub::instance().connect("req", "9", "813"));
    ASSERT_TRUE(WaitAsked(1));
    Offline("813");
    Online("813", true);
    ASSERT_TRUE(kstest::Eventually([&] { return Requests().size() >= 2; }, 30000)) << Requests().size();
    EXPECT_EQ(hub_->Snapshot().FramesOf("uchannel_open"), 2u);
    EXPECT_EQ(hub_->Snapshot().FramesOf("uchannel_add"), 0u);
}

// A request still waiting for its result when the link is lost, or when its node goes offline
// and comes back, is asked again once the node shows online, however it went out: from the
// queue 250 ms after it was made, or at once when the node came online while it waited (the hub
// showing the node direct, or this side's probe reporting it reachable).
TEST_F(RetryTest, UnansweredRequestIsAskedAgainAfterALostLinkOrTheNodeBackOnline) {
    enum class Sent { Queued, HubShowsDirect, ProbeFindsReachable };
    struct Case {
        const char* name;
        Sent sent;
        bool linkLost;  // else the node goes offline and comes back
    };
    const Case cases[] = {
        {"queued, then the link is lost", Sent::Queued, true},
        {"queued, then the node is offline and back", Sent::Queued, false},
        {"at once on the hub's word, then the link is lost", Sent::HubShowsDirect, true},
        {"at once on the hub's word, then the node is offline and back", Sent::HubShowsDirect, false},
        {"at once on the probe's report, then the link is lost", Sent::ProbeFindsReachable, true},
        {"at once on the probe's report, then the node is offline and back", Sent::ProbeFindsReachable,
         false},
    };
    ResultRecorder results;
    Timing(600000, 600000, 600000);
    Answer("uchannel_open", "ack");
    Answer("uchannel_add", "");
    int node = 820;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string nid = std::to_string(node++);
        if (c.sent == Sent::Queued) {
            Online(nid, true);
            ASSERT_TRUE(Hub::instance().connect("req", "9", nid));
        } else {
            // Made while the node is not known online: its queued run finds it offline and the
            // request waits.
            ASSERT_TRUE(Hub::instance().connect("req", "9", nid));
            ASSERT_TRUE(results.Heard("hub/node_offline  9 " + nid));
            if (c.sent == Sent::HubShowsDirect) {
                Online(nid, true);
            } else {
                Online(nid, false);
                Protocol::instance().send_reachability(nid, 1, true);
            }
        }
        ASSERT_TRUE(kstest::Eventually([&] { return Opens(nid) >= 1; }, kWaitMs));
        if (c.linkLost)
            ASSERT_NO_FATAL_FAILURE(LinkLostAndBack());
        else
            Offline(nid);
        Online(nid, true);
        EXPECT_TRUE(kstest::Eventually([&] { return Opens(nid) >= 2; }, kWaitMs))
            << ::testing::PrintToString(SentTo(nid));
    }
}

// Holds a thread of the code under test at a point of the test's choosing: the first thread
// that comes there waits until Release (or kWaitMs, so that a failed test never leaves it held).
class ThreadHold {
public:
    ThreadHold() = default;
    ~ThreadHold() { Release(); }
    ThreadHold(const ThreadHold&) = delete;
    ThreadHold& operator=(const ThreadHold&) = delete;
    bool Reached() {
        return gate_->reached_future.wait_for(std::chrono::milliseconds(kWaitMs)) ==
               std::future_status::ready;
    }
    void Release() {
        if (!released_)
            gate_->release.set_value();
        released_ = true;
    }

protected:
    struct Gate {
        std::promise<void> reached;
        std::future<void> reached_future = reached.get_future();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        // On the thread that is held.
        void Hold() {
            reached.set_value();
            released.wait_for(std::chrono::milliseconds(kWaitMs));
        }
    };
    const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();

private:
    bool released_ = false;
};

// Holds the hub's work loop: a connect request (by default one for no node) whose check waits
// there, then answers wanted: the request is dropped, or goes on to the protocol.
class HubLoopHold : public ThreadHold {
public:
    explicit HubLoopHold(const std::string& req = "hold", const std::string& nid = "0", bool wanted = false) {
        held_ = Hub::instance().connect(req, "9", nid, [gate = gate_, wanted] {
            gate->Hold();
            return wanted;
        }) && Reached();
    }
    bool Held() const { return held_; }

private:
    bool held_ = false;
};

// Whether the hub's work loop takes a request made now within kWaitMs: nothing holds it.
bool HubLoopFree() {
    auto reached = std::make_shared<std::promise<void>>();
    return Hub::instance().connect("free", "9", "0",
                                   [reached] {
                                       reached->set_value();
                                       return false;
                                   }) &&
           reached->get_future().wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready;
}

// Holds the thread that tells the result listeners of node nid's request: the (skip + 1)-th
// "pending" they hear for the node after this is made.
class PendingHold : public ThreadHold {
public:
    explicit PendingHold(const std::string& nid, int skip = 0) {
        auto seen = std::make_shared<std::atomic<int>>(0);
        id_ = Protocol::instance().subscribe(
            [gate = gate_, seen, skip, nid](const std::string& code, const std::string&, const std::string&,
                                            const std::string& n) {
                if (code == "pending" && n == nid && (*seen)++ == skip)
                    gate->Hold();
            });
    }
    ~PendingHold() {
        Release();
        Protocol::instance().unsubscribe(id_);
    }

private:
    uint64_t id_ = 0;
};

// An end made while the hub's work loop is busy, with the link lost before the loop gets to the
// end: the end still runs, and the ended session's request, which the protocol keeps across a
// lost link, is not asked again after the next login. Without the end it is. A request made
// after the login is the marker: it goes out 250 ms after it was made, later than the earlier
// request, which the node's coming online runs again at once.
TEST_F(RetryTest, EndMadeJustBeforeTheLinkIsLostStillDropsTheEndedRequest) {
    struct Case {
        const char* name;
        bool ended;
    };
    const Case cases[] = {
        {"ended, then the link is lost before the hub's work loop takes the end", true},
        {"the link is lost without an end", false},
    };
    Timing(600000, 600000, 600000);
    Answer("uchannel_open", "ack");
    int node = 850;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string nid = std::to_string(node++), marker = std::to_string(node++);
        // Set by the activation, cleared by the teardown once it has cancelled the loop's work.
        ASSERT_TRUE(kstest::Eventually([] { return kstest::Setting("node_id") == "42"; }, kWaitMs));
        Online(nid, true);
        ASSERT_TRUE(Hub::instance().connect("req-" + nid, "9", nid));
        ASSERT_TRUE(kstest::Eventually([&] { return Opens(nid) >= 1; }, kWaitMs));
        const size_t logins = hub_->Snapshot().FramesOf("login");
        {
            HubLoopHold hold;
            ASSERT_TRUE(hold.Held());
            if (c.ended)
                Hub::instance().stop_connections();
            hub_->Drop();
            ASSERT_TRUE(kstest::Eventually([] { return kstest::Setting("node_id").empty(); }, kWaitMs));
        }
        ASSERT_TRUE(hub_->WaitFor([logins](const TestHub::State& s) { return s.FramesOf("login") > logins; },
                                  kWaitMs));
        ASSERT_TRUE(kstest::Eventually([] { return Nodes::instance().get_local_nid() == "42"; }, kWaitMs));
        Online(nid, true);
        Online(marker, true);
        ASSERT_TRUE(Hub::instance().connect("req-" + marker, "9", marker));
        ASSERT_TRUE(kstest::Eventually([&] { return Opens(marker) >= 1; }, kWaitMs));
        EXPECT_EQ(Opens(nid), c.ended ? 1u : 2u) << ::testing::PrintToString(SentTo(nid));
    }
}

// The same end while the hub is gone for good, the link closed after the loop is free or while
// it is still held: nothing waits for the end. The teardown finishes while the loop is held,
// the loop takes the next request once it is free, the close returns, and the process's threads
// and descriptors come back to where they were.
TEST_F(RetryTest, EndMadeJustBeforeTheHubIsGoneForGoodLeavesNothingWaiting) {
    struct Case {
        const char* name;
        bool closedWhileHeld;
    };
    const Case cases[] = {
        {"closed once the hub's work loop is free", false},
        {"closed while the hub's work loop is held", true},
    };
    Timing(600000, 600000, 600000);
    int node = 860;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before closed the link.
        if (&c != &cases[0]) {
            ASSERT_NO_FATAL_FAILURE(LogIn());
        }
        const std::string nid = std::to_string(node++);
        ASSERT_TRUE(kstest::Eventually([] { return kstest::Setting("node_id") == "42"; }, kWaitMs));
        Online(nid, true);
        ASSERT_TRUE(Hub::instance().connect("req-" + nid, "9", nid));
        ASSERT_TRUE(kstest::Eventually([&] { return Opens(nid) >= 1; }, kWaitMs));
        const kstest::Footprint base = kstest::Footprint::Now();
        {
            HubLoopHold hold;
            ASSERT_TRUE(hold.Held());
            Hub::instance().stop_connections();
            hub_->StopListening();
            hub_->Drop();
            ASSERT_TRUE(kstest::Eventually([] { return kstest::Setting("node_id").empty(); }, kWaitMs));
            if (c.closedWhileHeld)
                Hub::instance().close();
        }
        EXPECT_TRUE(HubLoopFree());
        if (!c.closedWhileHeld)
            Hub::instance().close();
        EXPECT_TRUE(HubLoopFree());
        EXPECT_TRUE(kstest::BackTo(base)) << "now " << kstest::Footprint::Now().Text() << ", before "
                                          << base.Text();
    }
}

// Connect requests and ends still waiting for the hub's work loop when the link is lost are not
// lost with it: they run in the order they were made, ahead of the loss report, and the protocol
// keeps the requests for the next login. After it each node's newest request goes out once, one
// made before an end never, and neither does an older request that the protocol held for the
// node. A close, by contrast, ends every request made before it. A request made after the login
// is the marker: the node's own request, run at once as the hub shows the node reachable, would
// have gone out before it.
TEST_F(RetryTest, RequestsWaitingForTheHubLoopWhenTheLinkIsLostGoOutAfterTheNextLogin) {
    struct Case {
        const char* name;
        bool older_queued;        // "req-a" queued with the protocol before, the node offline
        std::string held;         // made while the hub's work loop is held: a, b requests; e an end
        bool closed;              // the link is closed rather than lost
        std::vector<std::string> sent;  // the node's requests after the next login, in order
    };
    const Case cases[] = {
        {"a request", false, "b", false, {"req-b"}},
        {"an end, then a request", false, "eb", false, {"req-b"}},
        {"a request, then an end", false, "ae", false, {}},
        {"a request, an end, a newer request", false, "aeb", false, {"req-b"}},
        {"an older request queued with the protocol, a newer one", true, "b", false, {"req-b"}},
        {"an older request queued with the protocol, an end", true, "e", false, {}},
        {"a request, then the link is closed", false, "b", true, {}},
    };
    ResultRecorder results;
    Timing(600000, 600000, 600000);
    Answer("uchannel_open", "ack");
    int node = 870;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string nid = std::to_string(node++), marker = std::to_string(node++);
        ASSERT_TRUE(kstest::Eventually([] { return kstest::Setting("node_id") == "42"; }, kWaitMs));
        if (c.older_queued) {
            ASSERT_TRUE(Hub::instance().connect("req-a", "9", nid));
            ASSERT_TRUE(results.Heard("hub/node_offline  9 " + nid));
        }
        const size_t logins = hub_->Snapshot().FramesOf("login");
        {
            HubLoopHold hold;
            ASSERT_TRUE(hold.Held());
            for (char step : c.held) {
                if (step == 'e')
                    Hub::instance().stop_connections();
                else
                    ASSERT_TRUE(Hub::instance().connect(std::string("req-") + step, "9", nid));
            }
            if (c.closed) {
                Hub::instance().close();
            } else {
                hub_->Drop();
                ASSERT_TRUE(kstest::Eventually([] { return kstest::Setting("node_id").empty(); }, kWaitMs));
            }
        }
        if (c.closed) {
            ASSERT_TRUE(Hub::instance().login("token", false));
        }
        ASSERT_NO_FATAL_FAILURE(MarkerAfterTheLogin(logins, nid, marker));
        EXPECT_EQ(RequestIdsTo(nid), c.sent);
        Protocol::instance().stop_connections();
    }
}

// A close ends every connect request made before it, wherever the request is at that instant:
// waiting for the hub's work loop, taken by the loop and found wanted while the close runs, or
// made just before it. None goes out after the next login, once or twice, and while the link is
// closed the node's page hears nothing more of it. A request made after the close goes out once
// after the next login, unless a close while that login waits for the hub ends it too. A request
// made after the login is the marker: the node's own request, run at once as the hub shows the
// node reachable, would have gone out before it.
TEST_F(RetryTest, RequestsMadeBeforeACloseNeverGoOutAfterTheNextLogin) {
    enum class Made { HeldAtItsCheck, JustBefore, HeldThenAgainAfter, AfterTheClose, ClosedDuringTheLogin };
    struct Case {
        const char* name;
        Made made;
        std::vector<std::string> sent;  // the node's requests after the next login, in order
    };
    const Case cases[] = {
        {"taken by the hub's work loop, its check held while the close runs", Made::HeldAtItsCheck, {}},
        {"made just before a close, 100 times", Made::JustBefore, {}},
        {"held at its check through the close, made again after it", Made::HeldThenAgainAfter, {"req-b"}},
        {"made after the close", Made::AfterTheClose, {"req-b"}},
        {"made after the close, closed again while the next login waits for the hub", Made::ClosedDuringTheLogin,
         {}},
    };
    ResultRecorder results;
    Timing(600000, 600000, 600000);
    Answer("uchannel_open", "ack");
    auto pendings = [&results](const std::string& nid, size_t from) {
        const std::vector<std::string> calls = results.Calls();
        return std::count(calls.begin() + std::min(from, calls.size()), calls.end(), "pending  9 " + nid);
    };
    int node = 890;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string nid = std::to_string(node++), marker = std::to_string(node++);
        ASSERT_TRUE(kstest::Eventually([] { return kstest::Setting("node_id") == "42"; }, kWaitMs));
        Online(nid, true);
        size_t logins = hub_->Snapshot().FramesOf("login");
        size_t closed = 0;  // the listeners' calls when the last close returned
        switch (c.made) {
            case Made::HeldAtItsCheck:
            case Made::HeldThenAgainAfter: {
                HubLoopHold hold("req-a", nid, true);
                ASSERT_TRUE(hold.Held());
                Hub::instance().close();
                closed = results.Calls().size();
                hold.Release();
                // The held request has run its course once the loop takes the next one.
                ASSERT_TRUE(HubLoopFree());
                if (c.made == Made::HeldThenAgainAfter) {
                    ASSERT_TRUE(Hub::instance().connect("req-b", "9", nid));
                }
                break;
            }
            case Made::JustBefore:
                for (int i = 0; i < 100; ++i) {
                    ASSERT_TRUE(Hub::instance().connect("req-a", "9", nid));
                    Hub::instance().close();
                }
                closed = results.Calls().size();
                ASSERT_TRUE(HubLoopFree());
                break;
            case Made::AfterTheClose:
                Hub::instance().close();
                closed = results.Calls().size();
                ASSERT_TRUE(Hub::instance().connect("req-b", "9", nid));
                break;
            case Made::ClosedDuringTheLogin:
                Hub::instance().close();
                ASSERT_TRUE(Hub::instance().connect("req-b", "9", nid));
                hub_->On("login", [](const Json::Value&) { return TestHub::Replies{}; });
                ASSERT_TRUE(Hub::instance().login("token", false));
                ASSERT_TRUE(hub_->WaitFor(
                    [logins](const TestHub::State& s) { return s.FramesOf("login") > logins; }, kWaitMs));
                ++logins;
                Hub::instance().close();
                closed = results.Calls().size();
                AnswerLogins();
                ASSERT_TRUE(HubLoopFree());
                break;
        }
        ASSERT_TRUE(Hub::instance().login("token", false));
        ASSERT_NO_FATAL_FAILURE(MarkerAfterTheLogin(logins, nid, marker));
        EXPECT_EQ(RequestIdsTo(nid), c.sent);
        if (c.sent.empty()) {
            EXPECT_EQ(pendings(nid, closed), 0) << ::testing::PrintToString(results.Calls());
        }
        Protocol::instance().stop_connections();
    }
}

// The hub answers the next login late. A request made right after a close, or right after the
// login that follows it, for a node that the closed link knew online, goes out once, on a
// connection whose login the hub had answered and on which it had told the node online after
// that: not on the connection while its answer is due, and not again once it came. So too when
// that connection is lost or ended in order by the hub before the answer (the request waits for
// the next one), for the newer of two requests for the node, and after a lost link rather than
// a close. A second close while the late login waits ends the request like any made before it:
// it goes out on no connection. A request made after the login is the marker: the node's own
// request, run at once as the hub shows the node reachable, would have gone out before it.
TEST_F(RetryTest, RequestsGoOutOnceAndOnlyOnceTheirConnectionsLoginIsAnswered) {
    enum class Before { Close, Drop };  // how the logged-in link ends
    enum class Made { AfterTheEnd, AfterTheLogin, Both };
    enum class During { Nothing, Drop, CloseFrame, Close };  // while the late login waits
    struct Case {
        const char* name;
        Before before;
        Made made;        // "req-b" right after the end, "req-c" right after the next login went out
        During during;    // once the request has had its run while the answer is due
        std::vector<std::string> sent;  // the node's requests from then on, in order
    };
    const Case cases[] = {
        {"made right after a close", Before::Close, Made::AfterTheEnd, During::Nothing, {"req-b"}},
        {"made right after the login that follows a close", Before::Close, Made::AfterTheLogin, During::Nothing,
         {"req-c"}},
        {"two for the node, right after the close and right after the login", Before::Close, Made::Both,
         During::Nothing, {"req-c"}},
        {"made after a close, the late login's connection lost", Before::Close, Made::AfterTheEnd, During::Drop,
         {"req-b"}},
        {"made after a close, the late login's connection ended in order by the hub", Before::Close,
         Made::AfterTheEnd, During::CloseFrame, {"req-b"}},
        {"made after a close, closed again while the login waits for a hub that never answers", Before::Close,
         Made::AfterTheEnd, During::Close, {}},
        {"made right after a lost link", Before::Drop, Made::AfterTheEnd, During::Nothing, {"req-b"}},
        {"made right after the login that follows a lost link", Before::Drop, Made::AfterTheLogin, During::Nothing,
         {"req-c"}},
    };
    kstest::LogCapture log;
    ResultRecorder results;
    Timing(600000, 600000, 600000);
    Answer("uchannel_open", "ack");
    int node = 900;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string nid = std::to_string(node++), marker = std::to_string(node++);
        ASSERT_TRUE(kstest::Eventually([] { return kstest::Setting("node_id") == "42"; }, kWaitMs));
        Online(nid, true);
        size_t logins = hub_->Snapshot().FramesOf("login");
        hub_->Delay("login", 500);
        if (c.before == Before::Close) {
            Hub::instance().close();
        } else {
            hub_->Drop();
            ASSERT_TRUE(kstest::Eventually([] { return kstest::Setting("node_id").empty(); }, kWaitMs));
        }
        std::string last;  // the newest request made
        if (c.made != Made::AfterTheLogin) {
            last = "req-b";
            ASSERT_TRUE(Hub::instance().connect(last, "9", nid));
        }
        if (c.during == During::Close)
            hub_->On("login", [](const Json::Value&) { return TestHub::Replies{}; });
        if (c.before == Before::Close) {
            ASSERT_TRUE(Hub::instance().login("token", false));
        }
        ASSERT_TRUE(
            hub_->WaitFor([logins](const TestHub::State& s) { return s.FramesOf("login") > logins; }, kWaitMs));
        if (c.made != Made::AfterTheEnd) {
            last = "req-c";
            ASSERT_TRUE(Hub::instance().connect(last, "9", nid));
        }
        if (c.during != During::Nothing) {
            // The request has had its run: it waited for the login's answer, found the node not
            // told online after an answer that a busy machine let come first, or went out.
            const std::string waited = "connect request " + last + " for node " + nid + " waits";
            ASSERT_TRUE(kstest::Eventually(
                [&] {
                    return log.Contains(waited) || results.Count("hub/node_offline  9 " + nid) > 0 ||
                           !RequestIdsTo(nid).empty();
                },
                kWaitMs));
            ++logins;
            switch (c.during) {
                case During::Drop:
                    hub_->Drop();
                    break;
                case During::CloseFrame:
                    hub_->Close(1000);
                    break;
                default:
                    Hub::instance().close();
                    AnswerLogins();
                    ASSERT_TRUE(Hub::instance().login("token", false));
                    break;
            }
        }
        ASSERT_NO_FATAL_FAILURE(MarkerAfterTheLogin(logins, nid, marker));
        EXPECT_EQ(RequestIdsTo(nid), c.sent);
        EXPECT_EQ(AskedBeforeTold(nid), std::vector<std::string>());
        hub_->Delay("login", 0);
        Protocol::instance().stop_connections();
    }
}

// The protocol asks again on its own for a group that ended (its viewing session ended, say)
// and for a request that the hub answered "hub/node_offline". A close that comes while such a
// re-ask is on its way (held here as the node's page hears "pending" of it) ends it, as it ends
// every request made before it: it never goes out after the next login. An end of the session
// ends an ended group's re-ask too. Without either it goes out. A request made after the stop is
// the marker: the re-ask, queued before it, would have gone out first.
TEST_F(RetryTest, ReAsksOnTheirWayWhenTheLinkIsClosedNeverGoOutAfterTheNextLogin) {
    enum class ReAsk { EndedGroup, NodeOffline };
    enum class Stop { None, Close, End };
    struct Case {
        const char* name;
        ReAsk reask;
        Stop stop;
        std::vector<std::string> sent;  // the node's requests, in order
    };
    const Case cases[] = {
        {"an ended group asked for again, the link closed meanwhile", ReAsk::EndedGroup, Stop::Close, {"req-a"}},
        {"an ended group asked for again, the session ended meanwhile", ReAsk::EndedGroup, Stop::End, {"req-a"}},
        {"an ended group asked for again", ReAsk::EndedGroup, Stop::None, {"req-a", "req-a"}},
        {"a request the hub found offline asked again, the link closed meanwhile", ReAsk::NodeOffline, Stop::Close,
         {"req-a"}},
        {"a request the hub found offline asked again", ReAsk::NodeOffline, Stop::None, {"req-a", "req-a"}},
    };
    ResultRecorder results;
    Timing(600000, 600000, 600000);
    // The first request for a node is answered as the case has it, every later one acknowledged.
    auto answered = std::make_shared<std::set<std::string>>();  // on the hub's thread
    auto offline = std::make_shared<std::atomic<bool>>(false);
    hub_->On("uchannel_open", [answered, offline](const Json::Value& req) {
        const bool again = !answered->insert(req["nid_to"].asString()).second;
        const char* code = again ? "ack" : *offline ? "hub/node_offline" : "ok";
        return TestHub::Replies{TestHub::ReplyTo(req, Members({{"_e", code}, {"gid", "g9"}}))};
    });
    int node = 940;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string nid = std::to_string(node++), marker = std::to_string(node++);
        ASSERT_TRUE(kstest::Eventually([] { return kstest::Setting("node_id") == "42"; }, kWaitMs));
        const size_t logins = hub_->Snapshot().FramesOf("login");
        Online(nid, true);
        bool asked = false;
        {
            std::thread asker;
            struct Joined {
                std::thread& thread;
                ~Joined() {
                    if (thread.joinable())
                        thread.join();
                }
            } joined{asker};
            std::unique_ptr<PendingHold> hold;  // released before the asker is joined
            *offline = c.reask == ReAsk::NodeOffline;
            if (c.reask == ReAsk::EndedGroup) {
                ASSERT_TRUE(Hub::instance().connect("req-a", "9", nid));
                ASSERT_TRUE(results.Heard("ok g9 9 " + nid));
                hold.reset(new PendingHold(nid));
                asker = std::thread([&asked] { asked = Protocol::instance().impl().reconnect_group("g9"); });
            } else {
                // The first "pending" is the request's own; the second is its re-ask's.
                hold.reset(new PendingHold(nid, 1));
                ASSERT_TRUE(Hub::instance().connect("req-a", "9", nid));
            }
            ASSERT_TRUE(hold->Reached());
            if (c.stop == Stop::Close) {
                Hub::instance().close();
            } else if (c.stop == Stop::End) {
                Hub::instance().stop_connections();
                // The end has run once the hub's work loop takes a request made after it.
                ASSERT_TRUE(HubLoopFree());
            }
        }
        if (c.reask == ReAsk::EndedGroup) {
            EXPECT_EQ(asked, c.stop == Stop::None);
        }
        if (c.stop == Stop::Close) {
            ASSERT_TRUE(Hub::instance().login("token", false));
            ASSERT_NO_FATAL_FAILURE(MarkerAfterTheLogin(logins, nid, marker));
        } else {
            Online(marker, true);
            ASSERT_TRUE(Hub::instance().connect("req-marker", "9", marker));
            ASSERT_TRUE(kstest::Eventually([&] { return Opens(marker) >= 1; }, kWaitMs));
        }
        EXPECT_EQ(RequestIdsTo(nid), c.sent);
        Protocol::instance().stop_connections();
    }
}

using Seam = Protocol::Impl::Seam;

// Holds the thread that reaches the protocol's seam at for node nid ("" for a stop) the first
// time; counts the runs of nid's requests that begin meanwhile.
class SeamHold : public ThreadHold {
public:
    SeamHold(Seam at, const std::string& nid) {
        Protocol::instance().impl().set_seam(
            [gate = gate_, held = held_, runs = runs_, at, nid](Seam seam, const std::string& n) {
                if (n != nid)
                    return;
                if (seam == Seam::RequestRuns)
                    ++*runs;
                if (seam == at && !held->exchange(true))
                    gate->Hold();
            });
    }
    ~SeamHold() {
        Release();
        Protocol::instance().impl().set_seam(nullptr);
    }
    int Runs() const { return *runs_; }

private:
    const std::shared_ptr<std::atomic<bool>> held_ = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<std::atomic<int>> runs_ = std::make_shared<std::atomic<int>>(0);
};

// A thread joined when it goes out of scope.
struct JoinedThread {
    std::thread thread;
    ~JoinedThread() {
        if (thread.joinable())
            thread.join();
    }
};

// A request made while the hub's report that the node is online is being handled (held once
// the node's record is in the node table, before what was asked of the node is given up and its
// queued request run again): the request's run sees the whole report or none of it, and the node
// is asked once, not once by that run and again by the report. When the hub ends the connection
// in order meanwhile, the request goes out once, after the next login's report. A run that began
// before the report (held there until the report is handled) goes out once too, and the
// report's own re-run of the request, a second later for a node not reachable directly, asks
// nothing more. So does a request made after the report. A request made after the case is the
// marker: it goes out after anything that the report ran.
TEST_F(RetryTest, RequestMadeWhileTheNodeReportIsHandledGoesOutOnce) {
    enum class Made {
        DuringTheReport,
        DuringTheReportThenTheHubEndsTheConnection,
        RunBegunBefore,
        AfterTheReport
    };
    struct Case {
        const char* name;
        Made made;
    };
    const Case cases[] = {
        {"made while the report is held after the node table took it", Made::DuringTheReport},
        {"made while the report is held, the hub then ending the connection in order",
         Made::DuringTheReportThenTheHubEndsTheConnection},
        {"its run begun before the report and held through it, the node not reachable directly",
         Made::RunBegunBefore},
        {"made right after the report", Made::AfterTheReport},
    };
    ResultRecorder results;
    Timing(600000, 600000, 600000);
    Answer("uchannel_open", "ack");
    int node = 960;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string nid = std::to_string(node++), marker = std::to_string(node++);
        // Made while the node is not known online: its run tells so, and the request waits in the
        // queue for the report.
        ASSERT_TRUE(Hub::instance().connect("req-a", "9", nid));
        ASSERT_TRUE(results.Heard("hub/node_offline  9 " + nid));
        const size_t logins = hub_->Snapshot().FramesOf("login");
        if (c.made == Made::RunBegunBefore) {
            // The marker is not reachable directly either and is reported online after the node:
            // its request, re-run a second after its report, runs after the node's.
            ASSERT_TRUE(Hub::instance().connect("req-marker", "9", marker));
            ASSERT_TRUE(results.Heard("hub/node_offline  9 " + marker));
            {
                SeamHold hold(Seam::RequestRuns, nid);
                Protocol::instance().impl().connect("req-a", "9", nid);
                ASSERT_TRUE(hold.Reached());
                Online(nid, false);
            }
            ASSERT_TRUE(kstest::Eventually([&] { return Opens(nid) >= 1; }, kWaitMs));
            Online(marker, false);
            ASSERT_TRUE(kstest::Eventually([&] { return Opens(marker) >= 1; }, kWaitMs));
            EXPECT_EQ(SentTo(nid), std::vector<std::string>{"uchannel_open tunnel"});
        } else if (c.made != Made::AfterTheReport) {
            JoinedThread asker;  // joined once the hold is released
            SeamHold hold(Seam::NodeReportApplied, nid);
            Report({{nid, "onl"}});
            ASSERT_TRUE(hold.Reached());
            // The hub's work loop is held with the report: the request is made on a thread of
            // its own, and runs 250 ms later.
            asker.thread = std::thread([nid] { Protocol::instance().impl().connect("req-a", "9", nid); });
            // A run that nothing keeps goes out meanwhile; one that waits for the report does not
            // begin before it is released.
            if (kstest::Eventually([&] { return hold.Runs() > 0; }, 1500)) {
                EXPECT_TRUE(kstest::Eventually([&] { return Opens(nid) >= 1; }, kWaitMs));
            }
            if (c.made == Made::DuringTheReportThenTheHubEndsTheConnection) {
                hub_->Close(1000);
                ASSERT_TRUE(kstest::Eventually([] { return kstest::Setting("node_id").empty(); }, kWaitMs));
            }
            hold.Release();
        } else {
            Online(nid, true);
            ASSERT_TRUE(Hub::instance().connect("req-a", "9", nid));
        }
        if (c.made == Made::DuringTheReportThenTheHubEndsTheConnection) {
            ASSERT_NO_FATAL_FAILURE(MarkerAfterTheLogin(logins, nid, marker));
        } else if (c.made != Made::RunBegunBefore) {
            ASSERT_TRUE(kstest::Eventually([&] { return Opens(nid) >= 1; }, kWaitMs));
            Online(marker, true);
            ASSERT_TRUE(Hub::instance().connect("req-marker", "9", marker));
            ASSERT_TRUE(kstest::Eventually([&] { return Opens(marker) >= 1; }, kWaitMs));
        }
        EXPECT_EQ(RequestIdsTo(nid), std::vector<std::string>{"req-a"});
        EXPECT_EQ(AskedBeforeTold(nid), std::vector<std::string>());
        Protocol::instance().stop_connections();
    }
}

// A connect request that finds no login answered, or finds the login's report of the nodes not
// yet handled, waits for that report and then runs once: it goes out when the report shows the
// node online, and otherwise tells "hub/node_offline", once and only after the report (or, when
// the hub sends none, after the while it is given). While no login is answered it tells nothing
// but "pending"; a connection that the hub ends in order after the login's answer and before its
// report leaves the request to the next login. The lost link knew the node online. A request
// made after the case is the marker: it goes out after anything that the report ran.
TEST_F(RetryTest, RequestThatWaitedForTheLoginHearsTheNodesStateOnceItsReportCame) {
    enum class Made { WhileTheLinkIsLost, QueuedWhenTheLinkIsLost, RightAfterTheAnswer };
    enum class Login { Late, Never, EndedInOrderBeforeItsReport };
    enum class Shown { Offline, OtherNode, None, Online };
    struct Case {
        const char* name;
        Made made;
        Login login;
        Shown report;
        bool toldOffline;               // "hub/node_offline" once, after the report
        std::vector<std::string> sent;  // the node's requests, in order
    };
    const Case cases[] = {
        {"made while the link is lost, the report shows the node offline",
         Made::WhileTheLinkIsLost,
         Login::Late,
         Shown::Offline,
         true,
         {}},
        {"made while the link is lost, the report says nothing of the node",
         Made::WhileTheLinkIsLost,
         Login::Late,
         Shown::OtherNode,
         true,
         {}},
        {"made while the link is lost, no report comes",
         Made::WhileTheLinkIsLost,
         Login::Late,
         Shown::None,
         true,
         {}},
        {"made while the link is lost, the report shows the node online",
         Made::WhileTheLinkIsLost,
         Login::Late,
         Shown::Online,
         false,
         {"req-a"}},
        {"queued when the link is lost, its run not come yet, the report shows the node offline",
         Made::QueuedWhenTheLinkIsLost,
         Login::Late,
         Shown::Offline,
         true,
         {}},
        {"queued when the link is lost, its run not come yet, the report says nothing of the node",
         Made::QueuedWhenTheLinkIsLost,
         Login::Late,
         Shown::OtherNode,
         true,
         {}},
        {"queued when the link is lost, its run not come yet, the report shows the node online",
         Made::QueuedWhenTheLinkIsLost,
         Login::Late,
         Shown::Online,
         false,
         {"req-a"}},
        {"made right after the login's answer, the report shows the node online",
         Made::RightAfterTheAnswer,
         Login::Late,
         Shown::Online,
         false,
         {"req-a"}},
        {"made right after the login's answer, the report shows the node offline",
         Made::RightAfterTheAnswer,
         Login::Late,
         Shown::Offline,
         true,
         {}},
        {"made while the link is lost, the login never answered",
         Made::WhileTheLinkIsLost,
         Login::Never,
         Shown::Online,
         false,
         {}},
        {"made while the link is lost, the answered login's connection ended in order by the hub before its "
         "report",
         Made::WhileTheLinkIsLost,
         Login::EndedInOrderBeforeItsReport,
         Shown::Online,
         false,
         {"req-a"}},
    };
    kstest::LogCapture log;
    ResultRecorder results;
    int node = 970;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string nid = std::to_string(node++), marker = std::to_string(node++);
        const std::string offline = "hub/node_offline  9 " + nid;
        Protocol::Impl::RetryTiming timing;
        timing.result_ms = timing.first_retry_ms = timing.max_retry_ms = 600000;
        timing.report_wait_ms = c.report == Shown::None ? 300 : 600000;
        Protocol::instance().impl().set_retry_timing(timing);
        ASSERT_TRUE(kstest::Eventually([] { return kstest::Setting("node_id") == "42"; }, kWaitMs));
        Online(nid, true);
        size_t logins = hub_->Snapshot().FramesOf("login");
        hub_->Delay("login", 300);
        if (c.login == Login::Never)
            hub_->On("login", [](const Json::Value&) { return TestHub::Replies{}; });
        const size_t since = results.Calls().size();
        if (c.made == Made::QueuedWhenTheLinkIsLost) {
            // The connector loop is held with the run of another node's request, so that the
            // request made here is still queued when the loss is handled (the node table emptied).
            const std::string blocker = std::to_string(node++);
            SeamHold hold(Seam::RequestRuns, blocker);
            Protocol::instance().impl().connect("req-blocker", "9", blocker);
            ASSERT_TRUE(hold.Reached());
            Protocol::instance().impl().connect("req-a", "9", nid);
            hub_->Drop();
            ASSERT_TRUE(
                kstest::Eventually([] { return Nodes::instance().get_local_nid().empty(); }, kWaitMs));
        } else {
            hub_->Drop();
        }
        ASSERT_TRUE(kstest::Eventually([] { return kstest::Setting("node_id").empty(); }, kWaitMs));
        const std::string waits = "connect request req-a for node " + nid + " waits";
        const size_t waited = log.Count(waits);
        auto hadItsRun = [&] {
            return kstest::Eventually(
                [&] { return log.Count(waits) > waited || results.Count(offline) > 0 || Opens(nid) > 0; },
                kWaitMs);
        };
        if (c.made == Made::WhileTheLinkIsLost) {
            ASSERT_TRUE(Hub::instance().connect("req-a", "9", nid));
            ASSERT_TRUE(hadItsRun());
        }
        ASSERT_TRUE(hub_->WaitFor([logins](const TestHub::State& s) { return s.FramesOf("login") > logins; },
                                  kWaitMs));
        ++logins;
        if (c.login == Login::Never) {
            // Only the request's own "pending": the login is never answered.
            EXPECT_EQ(results.Count("pending  9 " + nid), 1u);
            Hub::instance().close();
            AnswerLogins();
            ASSERT_TRUE(Hub::instance().login("token", false));
        } else if (c.login == Login::EndedInOrderBeforeItsReport) {
            ASSERT_TRUE(
                kstest::Eventually([] { return Nodes::instance().get_local_nid() == "42"; }, kWaitMs));
            hub_->Close(1000);
            ASSERT_TRUE(hub_->WaitFor(
                [logins](const TestHub::State& s) { return s.FramesOf("login") > logins; }, kWaitMs));
            ++logins;
        }
        // The login is answered: the request has found no report so far.
        ASSERT_TRUE(kstest::Eventually([] { return Nodes::instance().get_local_nid() == "42"; }, kWaitMs));
        if (c.made == Made::RightAfterTheAnswer) {
            ASSERT_TRUE(Hub::instance().connect("req-a", "9", nid));
            ASSERT_TRUE(hadItsRun());
        }
        const size_t reported = results.Calls().size();
        if (c.login != Login::Never) {
            switch (c.report) {
                case Shown::Offline:
                    Report({{nid, "off"}});
                    break;
                case Shown::OtherNode:
                    Report({{"969", "onl"}});
                    break;
                case Shown::None:
                    break;
                case Shown::Online:
                    Report({{nid, "onl"}});
                    break;
            }
            if (c.toldOffline) {
                EXPECT_TRUE(results.Heard(offline, kWaitMs));
            } else {
                EXPECT_TRUE(kstest::Eventually([&] { return Opens(nid) >= 1; }, kWaitMs));
            }
        }
        Online(marker, true);
        ASSERT_TRUE(Hub::instance().connect("req-marker", "9", marker));
        ASSERT_TRUE(kstest::Eventually([&] { return Opens(marker) >= 1; }, kWaitMs));
        EXPECT_EQ(RequestIdsTo(nid), c.sent);
        EXPECT_EQ(AskedBeforeTold(nid), std::vector<std::string>());
        const std::vector<std::string> calls = results.Calls();
        const auto told = [&](size_t from, size_t to) {
            return std::count(calls.begin() + std::min(from, calls.size()),
                              calls.begin() + std::min(to, calls.size()), offline);
        };
        EXPECT_EQ(told(since, reported), 0) << ::testing::PrintToString(calls);
        EXPECT_EQ(told(reported, calls.size()), c.toldOffline ? 1 : 0) << ::testing::PrintToString(calls);
        hub_->Delay("login", 0);
        AnswerLogins();
        Protocol::instance().stop_connections();
    }
}

// The hub answers a request "hub/node_offline" while a stop is counted and has still to forget
// the requests on their way (held there): the answer is handled before the stop or after it,
// never in between, and so the request is not asked again, neither after the next login when
// the stop is a close, nor at once when it is an end. Without a stop it is asked again (the
// re-ask test above). A request made after the stop is the marker: the re-ask, queued before it,
// would have gone out first.
TEST_F(RetryTest, AnswerHandledWhileAStopIsCountedAsksNothingAgain) {
    enum class Stop { Close, End };
    struct Case {
        const char* name;
        Stop stop;
    };
    const Case cases[] = {
        {"the link closed", Stop::Close},
        {"the session ended", Stop::End},
    };
    ResultRecorder results;
    Timing(600000, 600000, 600000);
    Answer("uchannel_open", "");
    int node = 1100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string nid = std::to_string(node++), marker = std::to_string(node++);
        const std::string next = std::to_string(node++);  // the marker after the next request
        const std::string pending = "pending  9 " + nid;
        ASSERT_TRUE(kstest::Eventually([] { return kstest::Setting("node_id") == "42"; }, kWaitMs));
        const size_t logins = hub_->Snapshot().FramesOf("login");
        Online(nid, true);
        ASSERT_TRUE(Hub::instance().connect("req-a", "9", nid));
        ASSERT_TRUE(kstest::Eventually([&] { return Opens(nid) >= 1; }, kWaitMs));
        Json::Value request;
        for (const Json::Value& m : hub_->Snapshot().MessagesOf("uchannel_open"))
            if (m["nid_to"].asString() == nid)
                request = m;
        {
            JoinedThread stopper;  // joined once the hold is released
            SeamHold hold(Seam::StopCounted, "");
            stopper.thread = std::thread([&c] {
                if (c.stop == Stop::Close)
                    Hub::instance().close();
                else
                    Protocol::instance().stop_connections();
            });
            ASSERT_TRUE(hold.Reached());
            hub_->Send(TestHub::ReplyTo(request, Members({{"_e", "hub/node_offline"}})));
            // The re-ask tells "pending" when it is handled before the stop is done; one that
            // waits for the stop does not.
            kstest::Eventually([&] { return results.Count(pending) > 1; }, 1500);
            hold.Release();
        }
        if (c.stop == Stop::Close) {
            ASSERT_TRUE(Hub::instance().login("token", false));
            ASSERT_NO_FATAL_FAILURE(MarkerAfterTheLogin(logins, nid, marker));
        } else {
            Online(marker, true);
            ASSERT_TRUE(Hub::instance().connect("req-marker", "9", marker));
            ASSERT_TRUE(kstest::Eventually([&] { return Opens(marker) >= 1; }, kWaitMs));
        }
        EXPECT_EQ(RequestIdsTo(nid), std::vector<std::string>{"req-a"});
        // The next request for the node goes out once.
        ASSERT_TRUE(Hub::instance().connect("req-b", "9", nid));
        ASSERT_TRUE(kstest::Eventually([&] { return Opens(nid) >= 2; }, kWaitMs));
        Online(next, true);
        ASSERT_TRUE(Hub::instance().connect("req-marker", "9", next));
        ASSERT_TRUE(kstest::Eventually([&] { return Opens(next) >= 1; }, kWaitMs));
        EXPECT_EQ(RequestIdsTo(nid), (std::vector<std::string>{"req-a", "req-b"}));
        Protocol::instance().stop_connections();
    }
}

// The answers that a connection waits for end with it. A hub that answers an earlier
// connection's hello or login on the next connection, and reports the node online, has logged
// in nothing there: the request made meanwhile waits until that connection's own answer and the
// report after it, then goes out once, and only the connection's own hello brings a login. So
// whether the earlier connection was lost, ended in order by the hub, or closed here.
TEST_F(RetryTest, AnswerToAnEarlierConnectionsLoginIsNoAnswerOnTheNext) {
    enum class Ended { Lost, ByTheHub, Closed };
    struct Case {
        const char* name;
        std::string held;  // what the hub leaves unanswered: "hello" or "login"
        Ended ended;
    };
    const Case cases[] = {
        {"a login's answer, the earlier connection lost", "login", Ended::Lost},
        {"a login's answer, the earlier connection ended in order by the hub", "login", Ended::ByTheHub},
        {"a login's answer, the earlier connection closed here", "login", Ended::Closed},
        {"a hello's answer, the earlier connection lost", "hello", Ended::Lost},
    };
    kstest::LogCapture log;
    ResultRecorder results;
    Timing(600000, 600000, 600000);
    Answer("uchannel_open", "ack");
    const Json::Value loginAnswer = Members({{"_e", "ok"}, {"nid", "42"}});
    const Json::Value helloAnswer = Members({{"_e", "ok"}, {"ping", 0}});
    int node = 1200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string nid = std::to_string(node++), marker = std::to_string(node++);
        const Json::Value& answer = c.held == "login" ? loginAnswer : helloAnswer;
        ASSERT_TRUE(kstest::Eventually([] { return kstest::Setting("node_id") == "42"; }, kWaitMs));
        Online(nid, true);
        hub_->On(c.held, [](const Json::Value&) { return TestHub::Replies{}; });
        // The earlier connection asks and is left without an answer.
        const size_t earlier = hub_->Snapshot().connections.size(), next = earlier + 1;
        hub_->Drop();
        ASSERT_TRUE(kstest::Eventually([&] { return !FramesOn(earlier, c.held).empty(); }, kWaitMs));
        switch (c.ended) {
            case Ended::Lost:
                hub_->Drop();
                break;
            case Ended::ByTheHub:
                hub_->Close(1000);
                break;
            case Ended::Closed:
                Hub::instance().close();
                ASSERT_TRUE(Hub::instance().login("token", false));
                break;
        }
        const std::string waits = "connect request req-a for node " + nid + " waits";
        ASSERT_TRUE(Hub::instance().connect("req-a", "9", nid));
        ASSERT_TRUE(kstest::Eventually([&] { return !FramesOn(next, c.held).empty(); }, kWaitMs));
        // On the next connection: the earlier one's answer, then the node online.
        const size_t waited = log.Count(waits);
        hub_->Send(TestHub::ReplyTo(FramesOn(earlier, c.held).at(0), answer));
        Report({{nid, "onl"}});
        ASSERT_TRUE(kstest::Eventually([&] { return Nodes::instance().is_online(nid); }, kWaitMs));
        // The report runs the request at once: it waits again, or goes out.
        ASSERT_TRUE(kstest::Eventually([&] { return log.Count(waits) > waited || Opens(nid) > 0; }, kWaitMs));
        EXPECT_EQ(RequestIdsTo(nid), std::vector<std::string>());
        // The connection's own answer, then the report.
        if (c.held == "login")
            AnswerLogins();
        else
            hub_->On("hello", [helloAnswer](const Json::Value& req) {
                return TestHub::Replies{TestHub::ReplyTo(req, helloAnswer)};
            });
        hub_->Send(TestHub::ReplyTo(FramesOn(next, c.held).at(0), answer));
        ASSERT_TRUE(kstest::Eventually([] { return kstest::Setting("node_id") == "42"; }, kWaitMs));
        Online(nid, true);
        ASSERT_TRUE(kstest::Eventually([&] { return Opens(nid) >= 1; }, kWaitMs));
        Online(marker, true);
        ASSERT_TRUE(Hub::instance().connect("req-marker", "9", marker));
        ASSERT_TRUE(kstest::Eventually([&] { return Opens(marker) >= 1; }, kWaitMs));
        EXPECT_EQ(RequestIdsTo(nid), std::vector<std::string>{"req-a"});
        EXPECT_EQ(AskedBeforeTold(nid), std::vector<std::string>());
        EXPECT_EQ(FramesOn(next, "login").size(), 1u);
        Protocol::instance().stop_connections();
    }
}

// While the request waits for its answer, each report that the node is reachable runs it again;
// the node is opening, so that run asks only for a kind that no request of the node waiting for
// its answer asks for already: nothing when the request asked for a direct channel, whether it
// went out from the queue or at once; nothing more when an addition asks for a direct one.
TEST_F(RetryTest, RunAgainWhileUnansweredAsksOnlyForAKindNotAskedForYet) {
    enum class Sent { QueuedDirect, HubShowsDirect, QueuedRelayedThenDirect };
    struct Case {
        const char* name;
        Sent sent;
        std::vector<std::string> asked;  // what the node is asked, in order
    };
    const Case cases[] = {
        {"queued while direct", Sent::QueuedDirect, {"uchannel_open direct"}},
        {"at once as the hub shows it direct", Sent::HubShowsDirect, {"uchannel_open direct"}},
        {"queued while relayed, then the hub shows it direct",
         Sent::QueuedRelayedThenDirect,
         {"uchannel_open tunnel", "uchannel_add direct"}},
    };
    ResultRecorder results;
    Timing(600000, 600000, 600000);
    Answer("uchannel_open", "ack");
    Answer("uchannel_add", "");
    int node = 830;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string nid = std::to_string(node++);
        switch (c.sent) {
            case Sent::QueuedDirect:
                Online(nid, true);
                ASSERT_TRUE(Hub::instance().connect("req", "9", nid));
                break;
            case Sent::HubShowsDirect:
                ASSERT_TRUE(Hub::instance().connect("req", "9", nid));
                ASSERT_TRUE(results.Heard("hub/node_offline  9 " + nid));
                Online(nid, true);
                break;
            case Sent::QueuedRelayedThenDirect:
                Online(nid, false);
                ASSERT_TRUE(Hub::instance().connect("req", "9", nid));
                ASSERT_TRUE(kstest::Eventually([&] { return Opens(nid) >= 1; }, kWaitMs));
                Online(nid, true);
                break;
        }
        ASSERT_TRUE(kstest::Eventually([&] { return SentTo(nid).size() >= c.asked.size(); }, kWaitMs));
        ASSERT_EQ(SentTo(nid), c.asked);
        // Each report is followed by a request for another node: the connector runs the
        // report's run before that request, due 250 ms later, so the hub has whatever the run
        // sent by the time it has that request.
        for (int report = 1; report <= 2; ++report) {
            SCOPED_TRACE("report " + std::to_string(report));
            const std::string marker = std::to_string(node++);
            Online(marker, true);
            Protocol::instance().send_reachability(nid, 1, true);
            ASSERT_TRUE(Protocol::instance().connect("req", "9", marker));
            ASSERT_TRUE(kstest::Eventually([&] { return Opens(marker) >= 1; }, kWaitMs));
            EXPECT_EQ(SentTo(nid), c.asked);
        }
    }
}

// The node's only channel ends while an addition of a better kind waits for the hub's answer:
// the next request for the node is one of its own, sent at once, not another addition to the
// group that has ended (which would hold the node back until the addition's deadline).
TEST_F(RetryTest, RequestAfterTheNodesLastChannelEndedIsNoAddition) {
    Timing(600000, 500, 60000);
    Answer("uchannel_open", "ack");
    Answer("uchannel_add", "");
    kstest::Listener silent;
    Online("815", false);
    HangingChannel("815", "tunnel", silent);
    const std::string chid = chids_.back();
    // While the channel is there, a request adds to its group.
    ASSERT_TRUE(Hub::instance().connect("req", "9", "815"));
    ASSERT_TRUE(WaitAsked(1));
    EXPECT_EQ(hub_->Snapshot().FramesOf("uchannel_add"), 1u);

    ASSERT_TRUE(manager_.close_channel(chid, false));
    ASSERT_FALSE(Connections::has_connection("815", nullptr, nullptr));
    ASSERT_TRUE(Hub::instance().connect("req", "9", "815"));
    ASSERT_TRUE(WaitAsked(2)) << Times().size() << " requests";
    EXPECT_EQ(hub_->Snapshot().FramesOf("uchannel_open"), 1u);
    EXPECT_EQ(hub_->Snapshot().FramesOf("uchannel_add"), 1u);
}

// Behind a NAT that no hole gets through, the hub answers each ask for a UDP channel with
// success, the relayed channel carrying the pictures: a kind that did not come is asked for
// again after growing waits, and no more after so many tries.
TEST_F(RetryTest, BetterKindThatDoesNotComeIsAskedLessOftenAndThenNoMore) {
    kstest::LogCapture log;
    Timing(600000, 500, 60000, 1000, 3);
    Answer("uchannel_add", "ok");
    // The relayed channel stays for the whole test.
    manager_.set_peer_wait_ms(600000);
    kstest::Listener silent;
    Online("814", false);
    HangingChannel("814", "tunnel", silent);
    ASSERT_TRUE(Hub::instance().connect("req", "9", "814"));
    ASSERT_TRUE(WaitAsked(3)) << Times().size() << " requests";
    const std::vector<Clock::time_point> t = Times();
    // 1 and 2 s, less what a busy hub took longer to take the earlier one.
    EXPECT_GE(Ms(t[1] - t[0]), 750);
    EXPECT_GE(Ms(t[2] - t[1]), 1500);
    EXPECT_GT(Ms(t[2] - t[1]), Ms(t[1] - t[0]));
    // The third answer ends the asking.
    ASSERT_TRUE(log.WaitFor("node 814: a udp channel is not asked for any more", kWaitMs));
    EXPECT_EQ(Times().size(), 3u);
    for (const Json::Value& r : Requests())
        EXPECT_EQ(r["link"], "udp");
}

// A request that the hub refused with a final error is over: reports that its node is reachable,
// and the node offline and back (reachable directly or not), ask nothing more.
TEST_F(RetryTest, RequestRefusedWithAFinalErrorIsAskedOnce) {
    ResultRecorder results;
    Timing(600000, 600000, 600000);
    Answer("uchannel_open", "hub/permission_denied");
    const std::string nid = "840", marker = "841";
    Online(nid, true);
    ASSERT_TRUE(Hub::instance().connect("req", "9", nid));
    ASSERT_TRUE(results.Heard("hub/permission_denied g9 9 " + nid));
    // The marker's request waits for its node to come online.
    ASSERT_TRUE(Hub::instance().connect("req-m", "9", marker));
    ASSERT_TRUE(results.Heard("hub/node_offline  9 " + marker));

    Protocol::instance().send_reachability(nid, 1, true);
    Protocol::instance().send_reachability(nid, 1, true);
    Offline(nid);
    Online(nid, true);
    Offline(nid);
    // Back online, not directly reachable, in one message with the marker's node: a run of the
    // node's request would come due a second later, just before the marker's.
    Json::Value msg = Members({{"_", "hs_info"}});
    for (const std::string& n : {nid, marker}) {
        Json::Value record = Members({{"st", "onl"}});
        record["direct"]["42"] = false;
        msg["info"]["nodes"][n] = record;
    }
    hub_->Send(msg);
    ASSERT_TRUE(kstest::Eventually([&] { return Opens(marker) >= 1; }, kWaitMs));
    EXPECT_EQ(SentTo(nid), std::vector<std::string>{"uchannel_open direct"});
    const std::vector<std::string> calls = results.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "hub/permission_denied g9 9 " + nid), 1)
        << ::testing::PrintToString(calls);
}

// Only the refused request goes: a later request for the node that took its place before the
// refusal came is asked at the next report that the node is reachable.
TEST_F(RetryTest, RefusalLeavesALaterRequestThatReplacedTheRefusedOne) {
    ResultRecorder results;
    Timing(600000, 600000, 600000);
    // Answered by the test.
    hub_->On("uchannel_open", [](const Json::Value&) { return TestHub::Replies{}; });
    const std::string nid = "842";
    Online(nid, true);
    ASSERT_TRUE(Hub::instance().connect("req-1", "9", nid));
    ASSERT_TRUE(kstest::Eventually([&] { return Opens(nid) >= 1; }, kWaitMs));
    const Json::Value first = hub_->Snapshot().MessagesOf("uchannel_open").back();
    ASSERT_EQ(first["req_id"], "req-1");
    ASSERT_TRUE(Hub::instance().connect("req-2", "9", nid));
    hub_->Send(TestHub::ReplyTo(first, Members({{"_e", "hub/permission_denied"}})));
    ASSERT_TRUE(results.Heard("hub/permission_denied  9 " + nid));

    Protocol::instance().send_reachability(nid, 1, true);
    ASSERT_TRUE(kstest::Eventually([&] { return Opens(nid) >= 2; }, kWaitMs))
        << ::testing::PrintToString(SentTo(nid));
    EXPECT_EQ(hub_->Snapshot().MessagesOf("uchannel_open").back()["req_id"].asString(), "req-2");
}

// ---- two nodes as two processes ----

// Node 1001 (token "a") asks for a channel to node 1002 (token "b"); the test plays the hub's
// part of the set-up.
class TwoNodesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kstest::PrivateNetwork());
        static kstest::TestCA ca;
        ca.Trust(dir_ / "trusted-ca.pem");
        TestHub::Options options;
        options.ca = &ca;
        hub_.reset(new TestHub(options));
        hub_->On("login", [](const Json::Value& req) {
            const std::string nid = req["key"].asString() == "a" ? "1001" : "1002";
            return TestHub::Replies{TestHub::ReplyTo(req, Members({{"_e", "ok"}, {"nid", nid}}))};
        });
        // Acknowledged at once; the final answer is the test's.
        hub_->On("uchannel_open", [](const Json::Value& req) {
            return TestHub::Replies{TestHub::ReplyTo(req, Members({{"_e", "ack"}, {"gid", "g1"}}))};
        });
        port_a_ = kstest::FreeTcpPort();
        port_b_ = kstest::FreeTcpPort();
    }
    void TearDown() override {
        for (auto* node : {&a_, &b_})
            if (*node) {
                (*node)->CloseStdin();
                (*node)->Wait(10000);
                node->reset();
            }
        hub_.reset();
    }

    // extra: the node's hub host, stun_addr and probe server, or nothing.
    std::unique_ptr<kstest::Process> Node(const std::string& name, int port,
                                          const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {KS_TEST_NODE, (dir_ / name), std::to_string(hub_->Port()),
                                         std::to_string(port), name};
        argv.insert(argv.end(), extra.begin(), extra.end());
        mkdir((dir_ / name).c_str(), 0700);
        return std::unique_ptr<kstest::Process>(new kstest::Process(argv));
    }
    void StartBoth(const std::vector<std::string>& extra = {}) {
        b_ = Node("b", port_b_, extra);
        a_ = Node("a", port_a_, extra);
        ASSERT_TRUE(a_->WaitForOutput("login ok 1001", kWaitMs)) << a_->Output();
        ASSERT_TRUE(b_->WaitForOutput("login ok 1002", kWaitMs)) << b_->Output();
        ASSERT_TRUE(kstest::WaitForPort("127.0.0.1", port_a_));
        ASSERT_TRUE(kstest::WaitForPort("127.0.0.1", port_b_));
    }
    // Node 1001 learns that 1002 is online, reachable directly and at its listener's address.
    void AnnouncePeer() {
        Json::Value record = Members({{"st", "onl"}});
        record["func"].append("quic");
        record["direct"]["1001"] = true;
        record["addr"][Address(port_b_)] = Json::Value(Json::objectValue);
        Json::Value msg = Members({{"_", "hs_info"}});
        msg["info"]["nodes"]["1002"] = record;
        hub_->SendTo("1001", msg);
    }
    static std::string Address(int port) { return "127.0.0.1:" + std::to_string(port); }
    // 1001 has probed 1002's address: it knows 1002 online and reachable.
    void WaitPeerProbed() {
        ASSERT_TRUE(hub_->WaitFor(
            [](const TestHub::State& s) {
                for (const Json::Value& m : s.MessagesOf("node_info"))
                    if (m["info"]["node"]["direct"]["1002"] == true)
                        return true;
                return false;
            },
            kWaitMs));
    }

    // Final replies (not "ack") of command for chid: "code/tag", in any order.
    std::multiset<std::string> Finals(const std::string& command, const std::string& chid) {
        std::multiset<std::string> out;
        for (const Json::Value& m : hub_->Snapshot().MessagesOf(command))
            if (m["chid"].asString() == chid && m["_e"] != "ack")
                out.insert(m["_e"].asString() + "/" + m["_t"].asString());
        return out;
    }
    bool WaitFinals(const std::string& command, const std::string& chid, size_t n, int timeoutMs = kWaitMs) {
        return kstest::Eventually([&] { return Finals(command, chid).size() >= n; }, timeoutMs);
    }
    // The hub announces channel chid to 1002 and, once it took it, has 1001 connect.
    void DirectChannel(const std::string& chid, const Json::Value& addr) {
        hub_->SendTo(
            "1002",
            Members({{"_", "chan_accept"}, {"_t", "b-" + chid}, {"chid", chid}, {"peer_nid", "1001"}}));
        ASSERT_TRUE(WaitFinals("chan_accept", chid, 1));
        ASSERT_EQ(Finals("chan_accept", chid), std::multiset<std::string>{"ok/b-" + chid});
        hub_->SendTo("1001", Members({{"_", "chan_tcp"},
                                      {"_t", "a-" + chid},
                                      {"chid", chid},
                                      {"peer_nid", "1002"},
                                      {"addr", addr}}));
    }

    kstest::TempDir dir_;
    std::unique_ptr<TestHub> hub_;
    std::unique_ptr<kstest::Process> a_, b_;
    int port_a_ = 0, port_b_ = 0;
};

TEST_F(TwoNodesTest, DirectTlsQuicAndRelayedChannelsReachOkOnBothSides) {
    StartBoth();
    AnnouncePeer();
    ASSERT_TRUE(a_->Write("connect req-1 7 1002\n"));
    ASSERT_TRUE(
        hub_->WaitFor([](const TestHub::State& s) { return s.FramesOf("uchannel_open") >= 1; }, kWaitMs));
    const Json::Value request = hub_->Snapshot().MessagesOf("uchannel_open")[0];
    EXPECT_EQ(request["nid_to"], 1002);

    // Over TLS: the address given, nothing verified yet or verified over TCP.
    Json::Value addr(Json::arrayValue);
    addr.append(Address(port_b_));
    DirectChannel("501", addr);
    ASSERT_TRUE(WaitFinals("chan_tcp", "501", 2));
    EXPECT_EQ(Finals("chan_tcp", "501"), (std::multiset<std::string>{"ok/a-501", "ok/b-501"}));

    // Over QUIC once 1001 has verified 1002's address over QUIC.
    if (orvandel::Platform::IsQuicSupported()) {
        ASSERT_TRUE(hub_->WaitFor(
            [](const TestHub::State& s) {
                for (const Json::Value& m : s.MessagesOf("node_info"))
                    if (m["info"]["node"]["quic"]["1002"] == true)
                        return true;
                return false;
            },
            40000));
        DirectChannel("502", Json::Value(Json::arrayValue));
        ASSERT_TRUE(WaitFinals("chan_tcp", "502", 2, 40000));
        EXPECT_EQ(Finals("chan_tcp", "502"), (std::multiset<std::string>{"ok/a-502", "ok/b-502"}));
    }

    // Through the relay.
    kstest::TestRelay relay;
    for (const char* nid : {"1001", "1002"})
        hub_->SendTo(nid, Members({{"_", "chan_tunnel"},
                                   {"_t", std::string("t-") + nid},
                                   {"chid", "503"},
                                   {"peer_nid", std::string(nid) == "1001" ? "1002" : "1001"},
                                   {"tid", "9"},
                                   {"addr", relay.Address()}}));
    ASSERT_TRUE(WaitFinals("chan_tunnel", "503", 2));
    EXPECT_EQ(Finals("chan_tunnel", "503"), (std::multiset<std::string>{"ok/t-1001", "ok/t-1002"}));

    // The request's final answer reaches the result listener.
    hub_->SendTo("1001", TestHub::ReplyTo(request, Members({{"_e", "ok"}, {"gid", "g1"}})));
    EXPECT_TRUE(a_->WaitForOutput("result ok g1 7 1002", kWaitMs)) << a_->Output();
}

const std::string kTwoNodes[2] = {"1001", "1002"};

// Both on loopback with coturn as their STUN server; 1001, the lower id, is the QUIC client.
TEST_F(TwoNodesTest, UdpChannelReachesOkCarriesASessionAndItsStopFreesTheQuicHandles) {
    if (!orvandel::Platform::IsQuicSupported())
        GTEST_SKIP() << "no QUIC";
    kstest::Coturn stun("127.0.0.1");
    ASSERT_TRUE(stun.Ready()) << stun.Output();
    StartBoth({"localhost", stun.Address(), "127.0.0.1"});
    const std::string before_a = kstest::NodeQuicHandles(*a_), before_b = kstest::NodeQuicHandles(*b_);

    const std::string chid = "601";
    std::map<int, std::string> addresses = kstest::UdpStart(*hub_, kTwoNodes, chid, kWaitMs);
    ASSERT_EQ(addresses.size(), 2u) << a_->Output() << b_->Output();
    for (const auto& a : addresses)
        EXPECT_EQ(a.second.rfind("127.0.0.1:", 0), 0u) << a.second;
    kstest::UdpConnect(*hub_, kTwoNodes, chid, addresses);
    // The final answers carry the tags of the starts.
    ASSERT_TRUE(WaitFinals("chan_udp", chid, 2, 40000)) << a_->Output() << b_->Output();
    EXPECT_EQ(Finals("chan_udp", chid), (std::multiset<std::string>{"ok/s-1001", "ok/s-1002"}));
    // The client's connector and the server's listener hold handles of their own, and each end
    // its connection and stream.
    EXPECT_NE(kstest::NodeQuicHandles(*a_), before_a);
    EXPECT_NE(kstest::NodeQuicHandles(*b_), before_b);

    // 1001 views 1002 over the channel: a viewing session on one end, a served connection on
    // the other.
    Json::Value params(Json::objectValue);
    params["nid_to"] = 1002;
    for (const char* nid : {"1001", "1002"})
        hub_->SendTo(nid, Members({{"_", "chan_use"},
                                   {"_t", "use"},
                                   {"gid", "g6"},
                                   {"chid", chid},
                                   {"use", "rc"},
                                   {"params", params}}));
    ASSERT_TRUE(WaitFinals("chan_use", chid, 2));
    EXPECT_EQ(Finals("chan_use", chid), (std::multiset<std::string>{"ok/use", "ok/use"}));

    // The hub stops the channel: puncher, QUIC listener and connector go with it.
    for (const char* nid : {"1001", "1002"})
        hub_->SendTo(nid, Members({{"_", "chan_stop"}, {"_t", "stop"}, {"chid", chid}, {"st", "revoke"}}));
    ASSERT_TRUE(WaitFinals("chan_stop", chid, 2));
    // The end that stops first closes the connection; the other end may lose its channel with
    // that close before its own stop arrives, and then has no channel left to stop.
    const std::multiset<std::string> finals = Finals("chan_stop", chid);
    EXPECT_TRUE(finals == (std::multiset<std::string>{"ok/stop", "ok/stop"}) ||
                finals == (std::multiset<std::string>{"error/stop", "ok/stop"}))
        << ::testing::PrintToString(finals) << a_->Output() << b_->Output();
    EXPECT_EQ(kstest::NodeHasChannel(*a_, chid), "0");
    EXPECT_EQ(kstest::NodeHasChannel(*b_, chid), "0");
    EXPECT_TRUE(kstest::Eventually([&] { return kstest::NodeQuicHandles(*a_) == before_a; }, kWaitMs))
        << before_a << " then " << kstest::NodeQuicHandles(*a_);
    EXPECT_TRUE(kstest::Eventually([&] { return kstest::NodeQuicHandles(*b_) == before_b; }, kWaitMs))
        << before_b << " then " << kstest::NodeQuicHandles(*b_);
}

// The request is made while 1002 is known online, so it stays queued after it went out.
TEST_F(TwoNodesTest, LinksDroppedMidWayLogInAgainAndAskAgain) {
    StartBoth();
    AnnouncePeer();
    WaitPeerProbed();
    ASSERT_TRUE(a_->Write("connect req-1 7 1002\n"));
    ASSERT_TRUE(
        hub_->WaitFor([](const TestHub::State& s) { return s.FramesOf("uchannel_open") >= 1; }, kWaitMs));
    hub_->DropAll();
    ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return s.FramesOf("login") >= 4; }, kWaitMs));
    for (auto* node : {&a_, &b_})
        ASSERT_TRUE(kstest::Eventually(
            [&] {
                const std::string& out = (*node)->Output();
                return out.find("login ok") != out.rfind("login ok");
            },
            kWaitMs))
            << (*node)->Output();
    // 1001's listeners are back on the same port. (1002's connections from 1001's probe may
    // still hold its port, and its listeners bind without address reuse: they may take
    // another.)
    EXPECT_TRUE(kstest::WaitForPort("127.0.0.1", port_a_));
    // Once 1002 shows online again the waiting request is asked anew, as uchannel_open.
    AnnouncePeer();
    ASSERT_TRUE(
        hub_->WaitFor([](const TestHub::State& s) { return s.FramesOf("uchannel_open") >= 2; }, kWaitMs))
        << a_->Output();
    EXPECT_EQ(hub_->Snapshot().FramesOf("uchannel_add"), 0u);
}

}  // namespace
