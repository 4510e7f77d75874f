// Channel use against the test hub: this process's channel manager, logged in as node 42, gets
// real TLS channels whose far ends are scripted sharers of the test (a direct channel through
// the manager's listener, a relayed one through a hand-made relay), and the hub's chan_use,
// chan_stop and uchannel_gend drive the viewing sessions and served connections. Frontends are
// recording ones. All inside a private network namespace; the link is closed after each test.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/Net/SSLSocket.h"
#include "common/Platform/Platform.h"
#include "common/SSL/Context.h"
#include "hubmodule/Connections.h"
#include "hubmodule/ConnectionsImpl.h"
#include "hubmodule/Nodes.h"
#include "hubmodule/ProtocolImpl.h"
#include "rdc/RDCMessages.h"
#include "rdc/RDCServer.h"
#include "tests/hubmodule/ChannelFixture.h"
#include "tests/hubmodule/HubFixture.h"
#include "tests/support/Threads.h"
#include "tests/desktop/Servers.h"
#include "tests/rdc/SessionSupport.h"
#include "tests/rdc/SharingSupport.h"
#include "tests/support/ChannelGreeting.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/TempDir.h"

namespace {

using corvane::rdc::protocol::MonitorsMessage;
using corvane::rdc::protocol::SessionConfigMessage;
using kstest::Members;
using kstest::RecvGreeting;
using kstest::ResultRecorder;
using kstest::SendText;
using kstest::Setting;
using kstest::TestHub;
using orvandel::IO::Transport;
using rdctest::BufferPtr;

const int kWaitMs = 60000;
const uint32_t kSame = 0xFFFFFFFF;

// The bytes of a message as a plain vector.
std::vector<uint8_t> Bytes(const BufferPtr& message) {
    return std::vector<uint8_t>(message->begin(), message->end());
}

// The far end of one channel: writes what a sharer would and collects what the viewer sends.
// One that could not be made is closed from the start.
class FarEnd {
public:
    explicit FarEnd(Transport::Ptr transport)
        : transport_(std::move(transport)), state_(std::make_shared<State>()) {
        if (transport_)
            Read(transport_, state_);
        else
            state_->closed = true;
    }
    ~FarEnd() {
        if (transport_)
            transport_->Terminate();
    }

    // The sharer goes away: its end of the channel closes.
    void Close() {
        if (transport_)
            transport_->Terminate();
    }
    void Send(const BufferPtr& message) {
        if (transport_)
            transport_->Send(reinterpret_cast<const char*>(message->data()), message->size());
    }
    // Whether the bytes came, at any place of what was received, within timeoutMs.
    bool Received(const std::vector<uint8_t>& bytes, int timeoutMs = kWaitMs) {
        std::unique_lock<std::mutex> l(state_->mutex);
        return state_->changed.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
            const auto& got = state_->bytes;
            return std::search(got.begin(), got.end(), bytes.begin(), bytes.end()) != got.end();
        });
    }
    // Everything received so far; forgotten afterwards.
    std::vector<uint8_t> Take() {
        std::lock_guard<std::mutex> l(state_->mutex);
        std::vector<uint8_t> out;
        out.swap(state_->bytes);
        return out;
    }
    bool WaitClosed(int timeoutMs = kWaitMs) {
        std::unique_lock<std::mutex> l(state_->mutex);
        return state_->changed.wait_for(l, std::chrono::milliseconds(timeoutMs),
                                        [&] { return state_->closed; });
    }
    bool IsClosed() {
        std::lock_guard<std::mutex> l(state_->mutex);
        return state_->closed;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<uint8_t> bytes;
        bool closed = false;
    };
    static void Read(const Transport::Ptr& transport, const std::shared_ptr<State>& state) {
        std::weak_ptr<Transport> weak = transport;
        transport->Recv(65536, [weak, state](const char* data, size_t length, int error) {
            const bool ok = length > 0 && !error;
            {
                std::lock_guard<std::mutex> l(state->mutex);
                if (ok)
                    state->bytes.insert(state->bytes.end(), data, data + length);
                else
                    state->closed = true;
            }
            state->changed.notify_all();
            if (ok)
                if (Transport::Ptr t = weak.lock())
                    Read(t, state);
        });
    }

    Transport::Ptr transport_;
    std::shared_ptr<State> state_;
};

// What the monitor listeners heard: "nid gid monitor code" and whether a view came along.
struct Heard {
    std::string nid, gid;
    int monitor;
    unsigned code;
    bool view;
    std::string Text() const {
        return nid + " " + gid + " " + std::to_string(monitor) + " " + std::to_string(code);
    }
};

class ChannelUseTest : public kstest::NodeLinkTest {
protected:
    void SetUp() override {
        previous_factory_ = RDCClientBackend::SetFrontendFactory(
            [journal = journal_](
                uint32_t id,
                std::shared_ptr<RDCClientBackend> backend) -> std::shared_ptr<RDCClientFrontendBase> {
                return std::make_shared<rdctest::RecordingFrontend>(id, std::move(backend), journal);
            });
        listener_ = Connections::subscribe([this](const std::string& nid, const std::string& gid,
                                                  const TQ::Screen_Capture::Monitor& monitor,
                                                  const void* view, unsigned code) {
            {
                std::lock_guard<std::mutex> l(heard_mutex_);
                heard_.push_back(Heard{nid, gid, monitor.Id, code, view != nullptr});
            }
            heard_changed_.notify_all();
        });
        ASSERT_NO_FATAL_FAILURE(LogIn());
    }

    void TearDown() override {
        manager_.set_peer_wait_ms(Connections::Impl::kPeerWaitMs);
        CloseChannels(manager_);
        // No group is left: this only ends the sessions kept per node.
        manager_.close_all();
        far_ends_.clear();
        Connections::unsubscribe(listener_);
        CloseLink();
        RDCClientBackend::SetFrontendFactory(previous_factory_);
    }

    // A direct channel to node nid: the far end connects to the manager's listener.
    FarEnd& Direct(const std::string& chid, const std::string& nid) {
        EXPECT_TRUE(manager_.accept(chid, nid, "tag-" + chid));
        const int fd = kstest::ConnectTcp("127.0.0.1", std::stoi(manager_.get_p2p_port()));
        Transport::Ptr t = fd < 0
                               ? nullptr
                               : orvandel::Net::CreateSSLTransport(
                                     "far-" + chid, fd, orvandel::SSL::CreateContextEC(""), false, nullptr);
        Greet(t, chid, nid);
        return Taken(chid, "chan_tcp", t);
    }

    // A channel to node nid relayed by the hub: a hand-made relay that is the far end itself
    // answers the tunnel request (the manager is the TLS client) and takes the greeting.
    FarEnd& Tunnel(const std::string& chid, const std::string& nid) {
        kstest::Listener relay;
        auto far = std::make_shared<std::promise<Transport::Ptr>>();
        std::thread end([&relay, far, chid, nid] {
            Transport::Ptr t;
            const int fd = relay.Accept(kWaitMs);
            unsigned char request[32];
            unsigned char answer[32] = {0, 0, 1, 0, 't', 'u', 'n', 'n', 'e', 'l'};
            if (fd >= 0 && recv(fd, request, sizeof(request), MSG_WAITALL) == 32 &&
                send(fd, answer, sizeof(answer), MSG_NOSIGNAL) == 32)
                t = orvandel::Net::CreateSSLTransport("far-" + chid, fd, orvandel::SSL::CreateContextEC(nid),
                                                      true, nullptr);
            else if (fd >= 0)
                close(fd);
            if (t && (RecvGreeting(t) != kstest::Greeting(chid, "42") ||
                      !SendText(t, kstest::Greeting(chid, nid))))
                t.reset();
            far->set_value(t);
        });
        EXPECT_TRUE(
            manager_.connect_tcp(chid, nid, "7", {"127.0.0.1:" + std::to_string(relay.port)}, "tag-" + chid));
        end.join();
        Transport::Ptr t = far->get_future().get();
        EXPECT_TRUE(t);
        return Taken(chid, "chan_tunnel", t);
    }

    // Waits for the manager's "ok" for the channel and keeps its far end.
    FarEnd& Taken(const std::string& chid, const std::string& command, const Transport::Ptr& t) {
        EXPECT_TRUE(hub_->WaitFor(
            [&](const TestHub::State& s) {
                for (const Json::Value& m : s.MessagesOf(command))
                    if (m["chid"].asString() == chid && m["_e"] == "ok")
                        return true;
                return false;
            },
            kWaitMs));
        far_ends_.push_back(std::make_unique<FarEnd>(t));
        return *far_ends_.back();
    }

    // The far end t of a channel the manager connected to greets as node nid and takes the
    // manager's greeting.
    static void Greet(const Transport::Ptr& t, const std::string& chid, const std::string& nid) {
        EXPECT_TRUE(t);
        if (t) {
            EXPECT_TRUE(SendText(t, kstest::Greeting(chid, nid)));
            EXPECT_EQ(RecvGreeting(t), kstest::Greeting(chid, "42"));
        }
    }

    // Sets the quality of the group's viewing session; what its sharer is to receive for it.
    static std::vector<uint8_t> SetQuality(const std::string& gid, uint32_t quality) {
        EXPECT_NE(Connections::set_options(gid, quality, kSame, kSame, kSame, kSame, nullptr), 0);
        return Bytes(SessionConfigMessage::Build(10, quality, 0xFF, 0xFF, 0xFF, 0xFF));
    }

    // Whether the hub was told that group gid ended.
    bool WaitGroupEnded(const std::string& gid) {
        return hub_->WaitFor(
            [&](const TestHub::State& s) {
                for (const Json::Value& m : s.MessagesOf("uchannel_gend"))
                    if (m["gid"] == gid)
                        return true;
                return false;
            },
            kWaitMs);
    }

    // The hub sends a command and waits for the manager's answer to it; its code.
    std::string Command(Json::Value msg) {
        static int tag = 0;
        const std::string t = "cmd-" + std::to_string(++tag);
        msg["_t"] = t;
        const std::string name = msg["_"].asString();
        const size_t before = hub_->Snapshot().FramesOf(name);
        hub_->Send(msg);
        if (!hub_->WaitFor([&](const TestHub::State& s) { return s.FramesOf(name) > before; }, kWaitMs))
            return "(no answer)";
        for (const Json::Value& m : hub_->Snapshot().MessagesOf(name))
            if (m["_t"] == t)
                return m["_e"].asString();
        return "(no answer)";
    }
    // The manager's answer to the chan_stop that the hub sent under tag by itself.
    std::string StopAnswer(const std::string& tag) {
        std::string code = "(no answer)";
        hub_->WaitFor(
            [&](const TestHub::State& s) {
                for (const Json::Value& m : s.MessagesOf("chan_stop"))
                    if (m["_t"] == tag)
                        code = m["_e"].asString();
                return code != "(no answer)";
            },
            kWaitMs);
        return code;
    }
    std::string Use(const std::string& gid, const std::string& chid, const std::string& nid_to,
                    const std::string& use = "rc") {
        Json::Value params(Json::objectValue);
        if (!nid_to.empty())
            params["nid_to"] = std::stoi(nid_to);
        return Command(
            Members({{"_", "chan_use"}, {"gid", gid}, {"chid", chid}, {"use", use}, {"params", params}}));
    }
    std::string Stop(const std::string& chid, const std::string& st = "") {
        Json::Value msg = Members({{"_", "chan_stop"}, {"chid", chid}});
        if (!st.empty())
            msg["st"] = st;
        return Command(msg);
    }

    // The sharer on far announces one monitor of that id; waits until the listeners heard it.
    void Announce(FarEnd& far, const std::string& gid, int monitor) {
        far.Send(MonitorsMessage::Build({rdctest::Screen(monitor, 800, 600)}));
        ASSERT_TRUE(
            WaitHeard([&](const Heard& h) { return h.gid == gid && h.monitor == monitor && h.code == 0; }));
    }
    bool WaitHeard(const std::function<bool(const Heard&)>& pred, int timeoutMs = kWaitMs) {
        std::unique_lock<std::mutex> l(heard_mutex_);
        return heard_changed_.wait_for(l, std::chrono::milliseconds(timeoutMs),
                                       [&] { return std::any_of(heard_.begin(), heard_.end(), pred); });
    }
    std::vector<Heard> HeardSoFar() {
        std::lock_guard<std::mutex> l(heard_mutex_);
        return heard_;
    }

    // The hub tells that node nid is online and reachable directly.
    void Online(const std::string& nid) {
        Json::Value record = Members({{"st", "onl"}});
        record["direct"]["42"] = true;
        Json::Value msg = Members({{"_", "hs_info"}});
        msg["info"]["nodes"][nid] = record;
        hub_->Send(msg);
        ASSERT_TRUE(kstest::Eventually([&] { return Nodes::instance().is_online(nid); }, kWaitMs));
    }

    std::vector<std::unique_ptr<FarEnd>> far_ends_;
    std::shared_ptr<rdctest::Journal> journal_ = std::make_shared<rdctest::Journal>();
    RDCClientBackend::FrontendFactory previous_factory_;
    uint64_t listener_ = 0;
    std::mutex heard_mutex_;
    std::condition_variable heard_changed_;
    std::vector<Heard> heard_;
};

// ---- controlling side ----

TEST_F(ChannelUseTest, DirectChannelOutranksTheTunnelAndClosingTheTunnelKeepsTheSession) {
    const std::string tunnel_chid = Chid(), direct_chid = Chid();
    FarEnd& tunnel = Tunnel(tunnel_chid, "801");
    FarEnd& direct = Direct(direct_chid, "801");
    // The tunnel comes first: only its priority can put it behind the direct channel.
    ASSERT_EQ(Use("g1", tunnel_chid, "801"), "ok");
    ASSERT_EQ(Use("g1", direct_chid, "801"), "ok");
    std::set<std::string> kinds;
    ASSERT_TRUE(manager_.get_group("g1", nullptr, nullptr, &kinds));
    EXPECT_EQ(kinds, (std::set<std::string>{"direct", "tunnel"}));

    EXPECT_TRUE(direct.Received(SetQuality("g1", 30)));
    EXPECT_TRUE(tunnel.Take().empty());

    // What the sharer says on either channel reaches the session.
    Announce(tunnel, "g1", 1);
    EXPECT_TRUE(HeardSoFar().back().view);
    EXPECT_EQ(HeardSoFar().back().Text(), "801 g1 1 0");

    EXPECT_EQ(Stop(tunnel_chid), "ok");
    EXPECT_TRUE(tunnel.WaitClosed());
    EXPECT_TRUE(manager_.get_group("g1", nullptr, nullptr, nullptr));
    EXPECT_TRUE(direct.Received(SetQuality("g1", 5)));
    EXPECT_FALSE(direct.IsClosed());
    for (const Heard& h : HeardSoFar())
        EXPECT_EQ(h.code, 0u) << h.Text();
}

TEST_F(ChannelUseTest, ClosingTheDirectChannelMovesTheSessionOntoTheTunnel) {
    const std::string tunnel_chid = Chid(), direct_chid = Chid();
    FarEnd& direct = Direct(direct_chid, "802");
    FarEnd& tunnel = Tunnel(tunnel_chid, "802");
    ASSERT_EQ(Use("g2", direct_chid, "802"), "ok");
    ASSERT_EQ(Use("g2", tunnel_chid, "802"), "ok");
    Announce(direct, "g2", 1);
    EXPECT_EQ(Stop(direct_chid), "ok");
    EXPECT_TRUE(direct.WaitClosed());
    std::set<uint32_t> monitors{1};
    EXPECT_NE(Connections::set_options("g2", kSame, kSame, 50, kSame, kSame, &monitors), 0);
    EXPECT_TRUE(
        tunnel.Received(Bytes(SessionConfigMessage::Build(10, 0xFF, 0xFF, 50, 0xFF, 0xFF, monitors))));
}

// The last channel's chan_stop ends the session; without "st" the request is asked again.
TEST_F(ChannelUseTest, StopOfTheLastChannelAsksAgainUnlessRevoked) {
    struct Case {
        const char* st;
        size_t opens;  // uchannel_open requests in the end
    };
    const Case cases[] = {{"", 2}, {"revoke", 1}};
    int node = 810;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.st);
        const std::string nid = std::to_string(node++), gid = "g-" + nid;
        hub_->On("uchannel_open", [gid](const Json::Value& req) {
            return TestHub::Replies{TestHub::ReplyTo(req, Members({{"_e", "ok"}, {"gid", gid}}))};
        });
        Online(nid);
        const size_t before = hub_->Snapshot().FramesOf("uchannel_open");
        ASSERT_TRUE(Hub::instance().connect("req-" + nid, "9", nid));
        ASSERT_TRUE(hub_->WaitFor(
            [&](const TestHub::State& s) { return s.FramesOf("uchannel_open") > before; }, kWaitMs));
        const std::string chid = Chid();
        FarEnd& far = Direct(chid, nid);
        ASSERT_EQ(Use(gid, chid, nid), "ok");
        Announce(far, gid, 1);

        EXPECT_EQ(Stop(chid, c.st), "ok");
        EXPECT_TRUE(far.WaitClosed());
        EXPECT_TRUE(WaitHeard([&](const Heard& h) { return h.gid == gid && h.code == 107; }));
        EXPECT_FALSE(manager_.get_group(gid, nullptr, nullptr, nullptr));
        EXPECT_EQ(Connections::set_options(gid, 5, kSame, kSame, kSame, kSame, nullptr), 0);
        if (c.opens == 2) {
            EXPECT_TRUE(hub_->WaitFor(
                [&](const TestHub::State& s) { return s.FramesOf("uchannel_open") >= before + 2; }, kWaitMs));
        }
        // A request goes out 250 ms after it is queued: three times that shows none more.
        std::this_thread::sleep_for(std::chrono::milliseconds(750));
        std::vector<Json::Value> opens = hub_->Snapshot().MessagesOf("uchannel_open");
        EXPECT_EQ(opens.size(), before + c.opens);
        EXPECT_EQ(opens.back()["nid_to"], std::stoi(nid));
        EXPECT_EQ(opens.back()["req_id"], "req-" + nid);
    }
}

// A viewed sharer whose channel is lost while the hub stops nothing: the group is ended at the
// hub and asked for afresh, the dead channel forgotten first; counting it would only ask to add
// a channel of another kind beside it.
TEST_F(ChannelUseTest, LostChannelIsForgottenBeforeTheRequestIsAskedAgain) {
    const std::string nid = "880", gid = "g-880";
    hub_->On("uchannel_open", [gid](const Json::Value& req) {
        return TestHub::Replies{TestHub::ReplyTo(req, Members({{"_e", "ok"}, {"gid", gid}}))};
    });
    Online(nid);
    const size_t before = hub_->Snapshot().FramesOf("uchannel_open");
    ASSERT_TRUE(Hub::instance().connect("req-" + nid, "9", nid));
    ASSERT_TRUE(hub_->WaitFor([&](const TestHub::State& s) { return s.FramesOf("uchannel_open") > before; },
                              kWaitMs));
    const std::string chid = Chid();
    FarEnd& far = Direct(chid, nid);
    ASSERT_EQ(Use(gid, chid, nid), "ok");
    Announce(far, gid, 1);

    far.Close();
    EXPECT_TRUE(WaitHeard([&](const Heard& h) { return h.gid == gid && h.code == 107; }));
    EXPECT_TRUE(WaitGroupEnded(gid));
    EXPECT_TRUE(hub_->WaitFor(
        [&](const TestHub::State& s) { return s.FramesOf("uchannel_open") + s.FramesOf("uchannel_add") >= before + 2; },
        kWaitMs));
    const TestHub::State state = hub_->Snapshot();
    EXPECT_EQ(state.FramesOf("uchannel_add"), 0u);
    ASSERT_EQ(state.FramesOf("uchannel_open"), before + 2);
    Json::Value direct(Json::arrayValue);
    direct.append("direct");
    EXPECT_EQ(state.MessagesOf("uchannel_open").back()["link"], direct);
    EXPECT_FALSE(manager_.get_channel(chid, nullptr, nullptr, nullptr));
    EXPECT_FALSE(manager_.get_group(gid, nullptr, nullptr, nullptr));
    // The hub's own stop of the channel comes late and finds nothing to close.
    EXPECT_EQ(Stop(chid), "error");
}

TEST_F(ChannelUseTest, SecondGroupToTheSameNodeEndsTheFirstSessionBeforeItsOwnStarts) {
    const std::string first_chid = Chid(), second_chid = Chid();
    FarEnd& first = Direct(first_chid, "820");
    FarEnd& second = Direct(second_chid, "820");
    ASSERT_EQ(Use("g-a", first_chid, "820"), "ok");
    Announce(first, "g-a", 1);
    ASSERT_EQ(Use("g-b", second_chid, "820"), "ok");
    // By the time the hub has the answer, the first session has ended.
    std::vector<Heard> heard = HeardSoFar();
    EXPECT_TRUE(
        std::any_of(heard.begin(), heard.end(), [](const Heard& h) { return h.Text() == "820 g-a 1 107"; }));
    EXPECT_TRUE(std::none_of(heard.begin(), heard.end(), [](const Heard& h) { return h.gid == "g-b"; }));
    EXPECT_TRUE(first.WaitClosed());
    // Its group is told ended at the hub; the new session runs.
    EXPECT_TRUE(WaitGroupEnded("g-a"));
    Announce(second, "g-b", 2);
    EXPECT_TRUE(second.Received(SetQuality("g-b", 10)));
}

// close_all ends each group at the hub; when the hub answers with chan_stop the group ends at
// once, otherwise its channels are closed after a second.
TEST_F(ChannelUseTest, CloseAllWaitsAboutASecondPerGroupForASilentHub) {
    struct Case {
        const char* name;
        bool answers;
    };
    const Case cases[] = {{"silent hub", false}, {"hub stops the channels", true}};
    int node = 830;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto channels = std::make_shared<std::map<std::string, std::string>>();  // gid -> chid
        hub_->On("uchannel_gend", [c, channels](const Json::Value& req) {
            TestHub::Replies replies;
            if (!c.answers)
                return replies;
            replies.push_back(TestHub::ReplyTo(req, Members({{"_e", "ok"}})));
            replies.push_back(
                Members({{"_", "chan_stop"}, {"_t", "stop"}, {"chid", (*channels)[req["gid"].asString()]}}));
            return replies;
        });
        std::vector<FarEnd*> ends;
        for (int i = 0; i < 2; ++i) {
            const std::string nid = std::to_string(node++), gid = "g-" + nid, chid = Chid();
            (*channels)[gid] = chid;
            ends.push_back(&Direct(chid, nid));
            ASSERT_EQ(Use(gid, chid, nid), "ok");
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(manager_.close_all());
        const auto took = std::chrono::steady_clock::now() - start;
        if (c.answers) {
            EXPECT_LT(took, std::chrono::milliseconds(1000));
        } else {
            EXPECT_GE(took, std::chrono::milliseconds(2000));
            EXPECT_LT(took, std::chrono::milliseconds(5000));
        }
        for (FarEnd* far : ends)
            EXPECT_TRUE(far->WaitClosed());
        for (const auto& entry : *channels) {
            EXPECT_FALSE(manager_.get_group(entry.first, nullptr, nullptr, nullptr));
            EXPECT_FALSE(manager_.get_channel(entry.second, nullptr, nullptr, nullptr));
        }
    }
    EXPECT_EQ(hub_->Snapshot().FramesOf("uchannel_gend"), 4u);
}

// An end through the hub link runs on the hub's work loop, behind the connect requests made
// before it, and waits there for nothing: each group is ended at the hub at once, the hub's
// chan_stop of its channel is answered as any other ("ok") and ends it, and the loop takes the
// next message and request at once. The channels of a silent hub's groups are closed here once
// the hub had its second. The protocol's end on the caller's thread returns with every group
// ended, each by the hub's chan_stop.
TEST_F(ChannelUseTest, EndIsAsPromptAsTheHubsAnswerAndLeavesTheHubLoopFree) {
    using Clock = std::chrono::steady_clock;
    enum class Via { hub_link, protocol };
    struct Case {
        const char* name;
        Via via;
        bool answers;  // the hub stops each group's channel
    };
    const Case cases[] = {
        {"through the hub link, the hub stops the channels", Via::hub_link, true},
        {"through the hub link, a silent hub", Via::hub_link, false},
        {"on the caller's thread, the hub stops the channels", Via::protocol, true},
    };
    const long long bound = Connections::Impl::kGroupEndWaitMs;
    int node = 890;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> groups;  // gid -> its one channel
        for (int i = 0; i < 2; ++i)
            groups["g-" + std::to_string(node++)] = Chid();
        hub_->On("uchannel_gend", [c, groups](const Json::Value& req) {
            TestHub::Replies replies;
            auto group = groups.find(req["gid"].asString());
            if (!c.answers || group == groups.end())
                return replies;
            replies.push_back(TestHub::ReplyTo(req, Members({{"_e", "ok"}})));
            replies.push_back(
                Members({{"_", "chan_stop"}, {"_t", "stop-" + group->second}, {"chid", group->second}}));
            return replies;
        });
        std::vector<FarEnd*> ends;
        for (const auto& group : groups) {
            const std::string nid = group.first.substr(2);
            ends.push_back(&Direct(group.second, nid));
            ASSERT_EQ(Use(group.first, group.second, nid), "ok");
            Announce(*ends.back(), group.first, 1);
        }

        const auto start = Clock::now();
        if (c.via == Via::protocol) {
            Protocol::instance().stop_connections();
            for (const auto& group : groups)
                EXPECT_FALSE(manager_.get_group(group.first, nullptr, nullptr, nullptr)) << group.first;
        } else {
            Hub::instance().stop_connections();
            // A hub command and a connect request made right after the end are taken at once.
            EXPECT_EQ(Use("g-none", "999999", "890"), "error");
            auto reached = std::make_shared<std::promise<void>>();
            ASSERT_TRUE(Hub::instance().connect("marker", "9", "0", [reached] {
                reached->set_value();
                return false;
            }));
            ASSERT_EQ(reached->get_future().wait_for(std::chrono::milliseconds(kWaitMs)),
                      std::future_status::ready);
            const long long held =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            EXPECT_LT(held, bound) << "the hub's work loop was held for " << held << " ms";
        }
        for (FarEnd* far : ends)
            EXPECT_TRUE(far->WaitClosed());
        const long long took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (c.answers) {
            EXPECT_LT(took, bound) << "ended in " << took << " ms";
        } else {
            // Closed here, and only once the hub had its time to stop them.
            EXPECT_GE(took, bound);
            EXPECT_LT(took, 5 * bound);
        }
        for (const auto& group : groups) {
            SCOPED_TRACE(group.first);
            EXPECT_TRUE(WaitGroupEnded(group.first));
            EXPECT_FALSE(manager_.get_group(group.first, nullptr, nullptr, nullptr));
            EXPECT_FALSE(manager_.get_channel(group.second, nullptr, nullptr, nullptr));
            EXPECT_TRUE(WaitHeard(
                [&](const Heard& h) { return h.gid == group.first && h.monitor == 1 && h.code == 107; }));
            if (c.answers) {
                EXPECT_EQ(StopAnswer("stop-" + group.second), "ok");
            }
        }
    }
    // Each group was told ended once.
    std::map<std::string, int> told;
    for (const Json::Value& m : hub_->Snapshot().MessagesOf("uchannel_gend"))
        ++told[m["gid"].asString()];
    EXPECT_EQ(told.size(), 6u);
    for (const auto& entry : told)
        EXPECT_EQ(entry.second, 1) << entry.first;
}

// A new request for a node right after an end - a new session URL for the same client, which a
// login makes at once - is asked for on its own. The ended group's channel only waits for the
// hub's stop, or for the console's own close a second after the end: it is no connection of the
// node any more. Whatever the hub would do with an addition to it (refuse, only acknowledge or
// accept it), the new request goes out at once as a uchannel_open of its own, and the node's page
// hears "pending" for it. The old group still ends: told once, its channel closed, its request
// never asked again. Its close, however late, leaves the new group and its session alone, and
// the listeners hear nothing more of it.
TEST_F(ChannelUseTest, RequestRightAfterAnEndIsAskedOnItsOwnAndOutlivesTheEndedGroup) {
    // When the hub stops the ended group's channel: never (the console closes it itself a second
    // after the end), once the next request has reached it, or in its answer to the end.
    enum class HubStop { never, after_the_request, at_once };
    // When the next request is made: right after the end, as a login makes it; once the hub has
    // been told of the end, the old channel still open unless the hub stopped it at once; or once
    // the old channel is closed.
    enum class Request { with_the_end, once_told, once_closed };
    struct Case {
        const char* name;
        HubStop stop;
        Request request;
        const char* add;  // the hub's answer to an addition: "ack" only, or "ack" then this
    };
    const Case cases[] = {
        {"silent hub, request with the end, addition refused", HubStop::never, Request::with_the_end, "hub/udp_error"},
        {"silent hub, request once told, addition acknowledged only", HubStop::never, Request::once_told, "ack"},
        {"silent hub, request once closed, addition accepted", HubStop::never, Request::once_closed, "ok"},
        {"hub stops after the request, request with the end, addition acknowledged only", HubStop::after_the_request,
         Request::with_the_end, "ack"},
        {"hub stops after the request, request once told, addition accepted", HubStop::after_the_request,
         Request::once_told, "ok"},
        {"hub stops after the request, request once closed, addition refused", HubStop::after_the_request,
         Request::once_closed, "hub/udp_error"},
        {"hub stops at once, request with the end, addition accepted", HubStop::at_once, Request::with_the_end, "ok"},
        {"hub stops at once, request once told, addition refused", HubStop::at_once, Request::once_told,
         "hub/udp_error"},
        {"hub stops at once, request once closed, addition acknowledged only", HubStop::at_once, Request::once_closed,
         "ack"},
    };
    // The requests for node nid in the order they came: "command req_id".
    auto asked = [this](const std::string& nid) {
        std::vector<std::string> out;
        for (const TestHub::Connection& connection : hub_->Snapshot().connections)
            for (const std::string& frame : connection.frames) {
                const Json::Value m = kstest::ParseJson(frame);
                const std::string cmd = m["_"].asString();
                if ((cmd == "uchannel_open" || cmd == "uchannel_add") && m["nid_to"].asString() == nid)
                    out.push_back(cmd + " " + m["req_id"].asString());
            }
        return out;
    };
    int node = 940;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string nid = std::to_string(node++);
        const std::string old_gid = "g-old-" + nid, new_gid = "g-new-" + nid;
        const std::string old_chid = Chid(), new_chid = Chid();
        const Json::Value stop = Members({{"_", "chan_stop"}, {"_t", "stop-" + old_chid}, {"chid", old_chid}});
        const std::string add = c.add;
        const HubStop hub_stop = c.stop;
        hub_->On("uchannel_open", [nid, old_gid, new_gid](const Json::Value& req) {
            const std::string gid = req["req_id"] == "req-old-" + nid ? old_gid : new_gid;
            return TestHub::Replies{TestHub::ReplyTo(req, Members({{"_e", "ok"}, {"gid", gid}}))};
        });
        hub_->On("uchannel_add", [add, old_gid](const Json::Value& req) {
            TestHub::Replies replies{TestHub::ReplyTo(req, Members({{"_e", "ack"}, {"gid", old_gid}}))};
            if (add != "ack")
                replies.push_back(TestHub::ReplyTo(req, Members({{"_e", add}, {"gid", old_gid}})));
            return replies;
        });
        hub_->On("uchannel_gend", [hub_stop, old_gid, stop](const Json::Value& req) {
            TestHub::Replies replies{TestHub::ReplyTo(req, Members({{"_e", "ok"}}))};
            if (hub_stop == HubStop::at_once && req["gid"] == old_gid)
                replies.push_back(stop);
            return replies;
        });
        ResultRecorder results;
        const long groups_before = Connection::live;

        // The session that ends: its request, its group's channel, a monitor viewed.
        Online(nid);
        ASSERT_TRUE(Hub::instance().connect("req-old-" + nid, "9", nid));
        ASSERT_TRUE(results.Heard("ok " + old_gid + " 9 " + nid));
        FarEnd& old_end = Direct(old_chid, nid);
        ASSERT_EQ(Use(old_gid, old_chid, nid), "ok");
        Announce(old_end, old_gid, 1);

        // The end, then the next request and the hub's late stop at their moments after it.
        Hub::instance().stop_connections();
        if (c.request == Request::once_told) {
            ASSERT_TRUE(hub_->WaitFor(
                [&](const TestHub::State& s) {
                    for (const Json::Value& m : s.MessagesOf("uchannel_gend"))
                        if (m["gid"] == old_gid)
                            return true;
                    return false;
                },
                kWaitMs));
        } else if (c.request == Request::once_closed) {
            ASSERT_TRUE(old_end.WaitClosed());
        }
        ASSERT_TRUE(Hub::instance().connect("req-new-" + nid, "9", nid));
        if (c.stop == HubStop::after_the_request) {
            // Once the request has reached the hub, as an open of its own or as an addition.
            ASSERT_TRUE(kstest::Eventually([&] { return asked(nid).size() >= 2; }, kWaitMs))
                << ::testing::PrintToString(asked(nid));
            hub_->Send(stop);
        }

        // The new request's own open, "pending" heard for it, nothing added to the ended group.
        ASSERT_TRUE(results.Heard("ok " + new_gid + " 9 " + nid))
            << ::testing::PrintToString(asked(nid)) << "\n" << ::testing::PrintToString(results.Calls());
        EXPECT_EQ(asked(nid), (std::vector<std::string>{"uchannel_open req-old-" + nid, "uchannel_open req-new-" + nid}));
        EXPECT_EQ(results.Count("pending  9 " + nid), 2u) << ::testing::PrintToString(results.Calls());
        FarEnd& new_end = Direct(new_chid, nid);
        ASSERT_EQ(Use(new_gid, new_chid, nid), "ok");
        Announce(new_end, new_gid, 2);

        // The old group has ended, and once its record is gone nothing of its end is left to run.
        EXPECT_TRUE(old_end.WaitClosed());
        EXPECT_TRUE(WaitHeard([&](const Heard& h) { return h.gid == old_gid && h.monitor == 1 && h.code == 107; }));
        EXPECT_TRUE(kstest::Eventually([&] { return Connection::live == groups_before + 1; }, kWaitMs))
            << Connection::live << " groups";
        EXPECT_FALSE(manager_.get_group(old_gid, nullptr, nullptr, nullptr));
        size_t told = 0;
        for (const Json::Value& m : hub_->Snapshot().MessagesOf("uchannel_gend"))
            told += m["gid"] == old_gid;
        EXPECT_EQ(told, 1u);
        // The new group stands and its session serves.
        EXPECT_TRUE(manager_.get_group(new_gid, nullptr, nullptr, nullptr));
        EXPECT_TRUE(new_end.Received(SetQuality(new_gid, 20)));
        EXPECT_FALSE(new_end.IsClosed());
        const std::vector<Heard> heard = HeardSoFar();
        EXPECT_TRUE(std::none_of(heard.begin(), heard.end(),
                                 [&](const Heard& h) { return h.gid == new_gid && h.code == 107; }));
        // Told "disconnected" once for the old group, with the end; never for the new one; the
        // ended request was not asked again.
        std::vector<std::string> disconnects;
        for (const std::string& call : results.Calls())
            if (call.rfind("disconnected ", 0) == 0)
                disconnects.push_back(call);
        EXPECT_EQ(disconnects, (std::vector<std::string>{"disconnected " + old_gid + "  " + nid}));
        EXPECT_EQ(asked(nid).size(), 2u) << ::testing::PrintToString(asked(nid));

        manager_.close_channel(new_chid, false);
        EXPECT_TRUE(new_end.WaitClosed());
        Protocol::instance().stop_connections();
    }
}

// ---- a UDP channel in a group ----

// coturn on loopback as the manager's STUN server, and the test's own end of UDP channels.
class UdpChannelUseTest : public ChannelUseTest {
protected:
    void SetUp() override {
        ChannelUseTest::SetUp();
        StartStun();
    }
    void TearDown() override {
        ChannelUseTest::TearDown();
        EndQuicClients();
        stun_.reset();
    }

    // A UDP channel to node nid, an id below "42" as text so that the manager is the QUIC
    // server: a puncher of the test meets the manager's, then the far end connects over QUIC to
    // the manager's punched port and greets as node nid.
    FarEnd& Udp(const std::string& chid, const std::string& nid) {
        EXPECT_FALSE(Connections::Impl::udp_quic_client("42", nid));
        EXPECT_TRUE(manager_.udp_start(chid, nid, "tag-" + chid));
        std::string port;
        EXPECT_TRUE(hub_->WaitFor(
            [&](const TestHub::State& s) {
                for (const Json::Value& m : s.MessagesOf("chan_udp_start"))
                    if (m["chid"].asString() == chid && m["_e"] == "ok" && m["addr"].size() == 1) {
                        const std::string address = m["addr"].getMemberNames()[0];
                        port = address.substr(address.find(':') + 1);
                    }
                return !port.empty();
            },
            kWaitMs));
        EXPECT_TRUE(PunchTowards(chid, port));

        Transport::Ptr t = QuicClient(port, "far-" + chid);
        Greet(t, chid, nid);
        return Taken(chid, "chan_udp", t);
    }
};

// The session writes on its best live transport: a UDP channel goes before a relayed one and
// after a direct one.
TEST_F(UdpChannelUseTest, UdpChannelRanksBetweenTheTunnelAndADirectChannel) {
    if (!orvandel::Platform::IsQuicSupported())
        GTEST_SKIP() << "no QUIC";
    const std::string tunnel_chid = Chid(), udp_chid = Chid(), direct_chid = Chid();
    FarEnd& tunnel = Tunnel(tunnel_chid, "41");
    FarEnd& udp = Udp(udp_chid, "41");
    ASSERT_EQ(Use("g7", tunnel_chid, "41"), "ok");
    ASSERT_EQ(Use("g7", udp_chid, "41"), "ok");
    std::set<std::string> kinds;
    ASSERT_TRUE(manager_.get_group("g7", nullptr, nullptr, &kinds));
    EXPECT_EQ(kinds, (std::set<std::string>{"natt-quic", "tunnel"}));

    EXPECT_TRUE(udp.Received(SetQuality("g7", 30)));
    EXPECT_TRUE(tunnel.Take().empty());

    FarEnd& direct = Direct(direct_chid, "41");
    ASSERT_EQ(Use("g7", direct_chid, "41"), "ok");
    const std::vector<uint8_t> options5 = SetQuality("g7", 5);
    EXPECT_TRUE(direct.Received(options5));
    const std::vector<uint8_t> on_udp = udp.Take();
    EXPECT_EQ(std::search(on_udp.begin(), on_udp.end(), options5.begin(), options5.end()), on_udp.end());
    EXPECT_TRUE(tunnel.Take().empty());
}

// ---- refusals, options without a session, listeners ----

TEST_F(ChannelUseTest, UseIsRefusedForUnknownUnreadyOrForeignChannels) {
    const std::string ready = Chid(), waiting = Chid();
    Direct(ready, "840");
    ASSERT_TRUE(manager_.accept(waiting, "840", "tag-w"));
    struct Case {
        const char* name;
        std::string gid, chid, nid_to, use, code;
    };
    const Case cases[] = {
        {"unknown channel", "g-x", "999999", "840", "rc", "error"},
        {"no transport yet", "g-x", waiting, "840", "rc", "error"},
        {"other use", "g-y", ready, "840", "ft", "error"},
        // Without "nid_to" the channel feeds a viewing session.
        {"no node named", "g-y", ready, "", "rc", "ok"},
        {"channel of another group", "g-z", ready, "840", "rc", "error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Use(c.gid, c.chid, c.nid_to, c.use), c.code);
    }
    EXPECT_NE(Connections::set_options("g-y", 10, kSame, kSame, kSame, kSame, nullptr), 0);
    std::string gid;
    ASSERT_TRUE(manager_.get_channel(ready, &gid, nullptr, nullptr));
    EXPECT_EQ(gid, "g-y");
    EXPECT_FALSE(manager_.get_group("g-z", nullptr, nullptr, nullptr));
    EXPECT_EQ(Stop("999999"), "error");
}

TEST_F(ChannelUseTest, OptionsNeedAViewingSessionAndListenersMayLeaveWhileCalled) {
    EXPECT_EQ(Connections::set_options("no-such-group", 10, kSame, kSame, kSame, kSame, nullptr), 0);

    // Registered while the manager calls: a listener that leaves at its first call.
    std::atomic<int> calls{0};
    auto id = std::make_shared<uint64_t>();
    *id = Connections::subscribe([&calls, id](const std::string&, const std::string&,
                                              const TQ::Screen_Capture::Monitor&, const void*, unsigned) {
        ++calls;
        Connections::unsubscribe(*id);
    });
    const std::string chid = Chid();
    FarEnd& far = Direct(chid, "850");
    ASSERT_EQ(Use("g-o", chid, "850"), "ok");
    Announce(far, "g-o", 1);
    Announce(far, "g-o", 2);
    EXPECT_TRUE(kstest::Eventually([&] { return calls.load() >= 1; }));
    EXPECT_EQ(calls.load(), 1);

    // A fresh manager counts its listeners from 0.
    std::shared_ptr<Connections::Impl> fresh = Connections::Impl::create();
    EXPECT_EQ(fresh->subscribe(MonitorListener()), 0u);
    EXPECT_EQ(fresh->subscribe(MonitorListener()), 1u);
}

// ---- controlled side ----

// A sharer that stops reading: the viewer's sends wait at most the peer wait, and the channel
// then ends as a lost connection does, the group's end told to the hub.
TEST_F(ChannelUseTest, SharerThatStopsReadingEndsTheChannelAfterTheSendDeadline) {
    manager_.set_peer_wait_ms(1500);
    auto backend = std::make_shared<std::promise<std::shared_ptr<RDCClientBackend>>>();
    RDCClientBackend::SetFrontendFactory(
        [journal = journal_, backend](
            uint32_t id, std::shared_ptr<RDCClientBackend> b) -> std::shared_ptr<RDCClientFrontendBase> {
            try {
                backend->set_value(b);
            } catch (const std::future_error&) {
            }
            return std::make_shared<rdctest::RecordingFrontend>(id, std::move(b), journal);
        });
    const std::string chid = Chid();
    ASSERT_TRUE(manager_.accept(chid, "880", "tag-" + chid));
    const int fd = kstest::ConnectTcp("127.0.0.1", std::stoi(manager_.get_p2p_port()));
    ASSERT_GE(fd, 0);
    // The sharer: takes the greeting, announces a monitor, then reads nothing.
    Transport::Ptr sharer =
        orvandel::Net::CreateSSLTransport("sharer", fd, orvandel::SSL::CreateContextEC(""), false, nullptr);
    ASSERT_TRUE(sharer);
    Greet(sharer, chid, "880");
    ASSERT_TRUE(hub_->WaitFor(
        [&](const TestHub::State& s) {
            for (const Json::Value& m : s.MessagesOf("chan_tcp"))
                if (m["chid"].asString() == chid && m["_e"] == "ok")
                    return true;
            return false;
        },
        kWaitMs));
    ASSERT_EQ(Use("g-r", chid, "880"), "ok");
    const BufferPtr monitors = MonitorsMessage::Build({rdctest::Screen(1, 800, 600)});
    sharer->Send(reinterpret_cast<const char*>(monitors->data()), monitors->size());
    auto made = backend->get_future();
    ASSERT_EQ(made.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    std::shared_ptr<RDCClientBackend> viewer = made.get();

    // Far more than the socket buffers hold; the viewer queues them and returns. On a busy
    // machine the send deadline may pass while they are still being queued: from then on the
    // channel is gone and every send, however small, is refused.
    const std::string text(1 << 20, 'x');
    const auto start = std::chrono::steady_clock::now();
    int queued = 0;
    while (queued < 32 && viewer->SendClipboardChanged(text))
        ++queued;
    EXPECT_GT(queued, 0);
    if (queued < 32) {
        EXPECT_FALSE(viewer->SendClipboardChanged("x")) << "refused after " << queued << " with the channel up";
    }
    EXPECT_TRUE(WaitGroupEnded("g-r"));
    // The peer wait ends it, well before the connection's own TCP user time-out (10 s) would.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    sharer->Terminate();
}

TEST_F(ChannelUseTest, ChannelsNamingThisNodeFeedOneServedConnection) {
    const std::string direct_chid = Chid(), tunnel_chid = Chid();
    FarEnd& direct = Direct(direct_chid, "860");
    FarEnd& tunnel = Tunnel(tunnel_chid, "860");
    ASSERT_EQ(Use("g-s", direct_chid, "42"), "ok");
    ASSERT_EQ(Use("g-s", tunnel_chid, "42"), "ok");
    // Served, not viewed: no options to set.
    EXPECT_EQ(Connections::set_options("g-s", 10, kSame, kSame, kSame, kSame, nullptr), 0);

    EXPECT_EQ(Stop(tunnel_chid), "ok");
    EXPECT_TRUE(tunnel.WaitClosed());
    EXPECT_FALSE(direct.IsClosed());
    // The sharing server ending the connection ends the group at the hub.
    RDCServer::instance()->Terminate();
    EXPECT_TRUE(direct.WaitClosed());
    EXPECT_TRUE(WaitGroupEnded("g-s"));
    EXPECT_EQ(Stop(direct_chid), "ok");
    EXPECT_FALSE(manager_.get_group("g-s", nullptr, nullptr, nullptr));
}

// A node that shares its desktop shares again once its hub link is back: the link's end stops
// the sharing side and the next login starts it again, with the settings it had.
TEST_F(ChannelUseTest, SharingSideStoppedWithTheLinkStartsAgainWithTheNextLogin) {
    kstest::TempDir tmp;
    desktoptest::ScopedEnv env;
    env.Unset("DISPLAY");
    env.Unset("WAYLAND_DISPLAY");
    env.Set("XDG_RUNTIME_DIR", tmp.str());
    env.Set("TMPDIR", tmp.str());
    sharingtest::ScopedCapture capture;
    struct Ended {
        ~Ended() { RDCServer::instance()->Terminate(); }
    } ended;
    std::shared_ptr<RDCServer> server = RDCServer::instance();
    server->Launch(corvane::rdc::protocol::EncodingType::JPEG, 60, false, 10);
    const auto first = capture.last();
    ASSERT_TRUE(first);

    const size_t logins = hub_->Snapshot().FramesOf("login");
    hub_->DropAll();
    ASSERT_TRUE(hub_->WaitFor([&](const TestHub::State& s) { return s.FramesOf("login") > logins; }, kWaitMs));
    ASSERT_TRUE(kstest::Eventually([&] { return capture.last() != first; }, kWaitMs));
    const auto again = capture.last();
    // The new capture is set up (its callbacks, then its start) and paused until a viewer comes.
    EXPECT_TRUE(kstest::Eventually([&] { return again->HasFrameChanged(); }, kWaitMs));  // as JPEG wants
    EXPECT_TRUE(kstest::Eventually([&] { return again->manager->paused.load(); }, kWaitMs));
    // A viewer joined after the link came back is served with the settings of the launch.
    RDCConnectionPtr viewer = server->CreateConnection(boost::function<void()>());
    EXPECT_EQ(viewer->Encoding, static_cast<int32_t>(corvane::rdc::protocol::EncodingType::JPEG));
    EXPECT_EQ(viewer->Quality, 60);
    EXPECT_FALSE(again->manager->paused);
    server->TerminateConnection(viewer);

    // A server ended for good is not started by a login.
    server->Terminate();
    // The node information follows the login's set-up of the listeners and the sharing side.
    const size_t infos = hub_->Snapshot().FramesOf("node_info");
    hub_->DropAll();
    ASSERT_TRUE(
        hub_->WaitFor([&](const TestHub::State& s) { return s.FramesOf("node_info") > infos; }, kWaitMs));
    EXPECT_EQ(capture.last(), again);
}

}  // namespace

namespace {

// The hub link's teardown ends the sharing side and every group, viewed or served, and the
// listeners: nothing of the channels is left.
TEST_F(ChannelUseTest, ResetEndsServedAndViewedGroups) {
    const std::string viewed_chid = Chid(), served_chid = Chid();
    FarEnd& viewed = Direct(viewed_chid, "870");
    FarEnd& served = Direct(served_chid, "871");
    ASSERT_EQ(Use("g-v", viewed_chid, "870"), "ok");
    ASSERT_EQ(Use("g-w", served_chid, "42"), "ok");
    Announce(viewed, "g-v", 1);

    manager_.reset();
    EXPECT_TRUE(viewed.WaitClosed());
    EXPECT_TRUE(served.WaitClosed());
    EXPECT_TRUE(WaitHeard([](const Heard& h) { return h.Text() == "870 g-v 1 107"; }));
    for (const char* gid : {"g-v", "g-w"})
        EXPECT_FALSE(manager_.get_group(gid, nullptr, nullptr, nullptr)) << gid;
    EXPECT_FALSE(manager_.has_connection("870", nullptr, nullptr));
    EXPECT_FALSE(manager_.has_connection("871", nullptr, nullptr));
    EXPECT_EQ(Connections::set_options("g-v", 10, kSame, kSame, kSame, kSame, nullptr), 0);
}

}  // namespace

namespace {

// Descriptors of this process that are TCP or UDP sockets (listeners, channels, QUIC endpoints).
int InetSocketCount() {
    std::set<std::string> inet;
    for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
        std::ifstream in(std::string("/proc/net/") + table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string field;
            for (int i = 0; i < 10 && fields >> field; ++i) {
            }
            if (fields)
                inet.insert(field);  // the tenth field: the inode
        }
    }
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(dir)) {
            char target[64] = {};
            const std::string path = std::string("/proc/self/fd/") + e->d_name;
            if (e->d_name[0] == '.' || readlink(path.c_str(), target, sizeof(target) - 1) <= 0)
                continue;
            const std::string link = target;  // "socket:[INODE]"
            if (link.rfind("socket:[", 0) == 0 && inet.count(link.substr(8, link.size() - 9)))
                ++count;
        }
        closedir(dir);
    }
    return count;
}

// Set in the child once it has ended everything: at its exit, once the process-wide objects are
// destroyed, no thread but the exiting one and no TCP or UDP socket may be left (else it exits
// with 3).
std::atomic<bool> check_at_exit{false};

// ThreadSanitizer keeps a background thread of its own for the whole process.
#if defined(__SANITIZE_THREAD__)
constexpr int kThreadsAtExit = 2;
#else
constexpr int kThreadsAtExit = 1;
#endif

void CheckAtExit() {
    if (!check_at_exit)
        return;
    if (kstest::Eventually(
            [] { return kstest::ThreadCount() == kThreadsAtExit && InetSocketCount() == 0; }, kWaitMs))
        return;
    std::fprintf(stderr, "left at exit: threads %s; %d TCP or UDP sockets\n", kstest::ThreadNames().c_str(),
                 InetSocketCount());
    std::fflush(stderr);
    _exit(3);
}

// The end of the process-wide channel table and sharing server, in a child process of its own
// (nothing of them is there afterwards for the tests that follow).
class ProcessEndTest : public ChannelUseTest {
protected:
    // Before the process-wide objects are made: the check runs after their destructors.
    static void SetUpTestSuite() {
        std::atexit(CheckAtExit);
        ChannelUseTest::SetUpTestSuite();
    }
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ChannelUseTest::SetUp();
    }
    void TearDown() override {
        ChannelUseTest::TearDown();
        GTEST_FLAG_SET(death_test_style, style_);
    }

    // In the child: a viewed and a served group live, then the table and the server end while
    // the link still runs; the link copes and ends in order, and the process exits with nothing
    // left behind. Exits with 0 when all of it held.
    void EndWhileLive() {
        const std::string viewed_chid = Chid(), served_chid = Chid();
        FarEnd& viewed = Direct(viewed_chid, "880");
        FarEnd& served = Direct(served_chid, "881");
        EXPECT_EQ(Use("g-e", viewed_chid, "880"), "ok");
        EXPECT_EQ(Use("g-f", served_chid, "42"), "ok");
        Announce(viewed, "g-e", 1);
        EXPECT_TRUE(manager_.get_group("g-f", nullptr, nullptr, nullptr));

        std::weak_ptr<Connections::Impl> table = Connections::table();
        std::weak_ptr<RDCServer> server = RDCServer::instance();
        EXPECT_TRUE(EndChannelsAndSharing());
        EXPECT_TRUE(table.expired());
        EXPECT_TRUE(server.expired());
        EXPECT_FALSE(Connections::table());
        EXPECT_FALSE(RDCServer::instance());
        EXPECT_TRUE(EndChannelsAndSharing());  // once is enough; again is nothing
        EXPECT_TRUE(viewed.WaitClosed());
        EXPECT_TRUE(served.WaitClosed());
        EXPECT_EQ(Channel::live, 0);
        EXPECT_EQ(Connection::live, 0);
        EXPECT_TRUE(WaitHeard([](const Heard& h) { return h.Text() == "880 g-e 1 107"; }));

        // The link refuses what needs the table, and ends in order.
        EXPECT_EQ(Command(Members({{"_", "chan_accept"}, {"chid", Chid()}, {"peer_nid", "882"}})), "error");
        EXPECT_EQ(Connections::set_options("g-e", 10, kSame, kSame, kSame, kSame, nullptr), 0);
        EXPECT_EQ(Connections::subscribe([](const std::string&, const std::string&,
                                            const TQ::Screen_Capture::Monitor&, const void*, unsigned) {}),
                  Connections::kNoListener);
        Hub::instance().close();
        IoContextSingleton::stop();
        Hub::instance().join();
        far_ends_.clear();
        hub_.reset();
        check_at_exit = true;
        std::exit(HasFailure() ? 1 : 0);
    }

private:
    const std::string style_ = GTEST_FLAG_GET(death_test_style);
};

TEST_F(ProcessEndTest, TableAndServerEndWhileAGroupIsViewedAndOneServed) {
    EXPECT_EXIT(EndWhileLive(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
