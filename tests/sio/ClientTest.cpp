// The client against a real python-socketio server on 127.0.0.1 (tests/support/sio_server.py).
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocols/sio/Client.h"
#include "tests/support/LogCapture.h"
#include "tests/support/EventLog.h"
#include "tests/support/SioServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"

namespace {

using kstest::kChatPath;
using kstest::SioServer;
using sio::message;

// The argument list of a server command.
Json::Value Args(std::initializer_list<Json::Value> values = {}) {
    // The value starts as an array, so a call with no arguments gives [] and not null. The check
    // on empty acknowledgements compares with Args() and relies on that.
    Json::Value out(Json::arrayValue);
    for (const auto& v : values)
        out.append(v);
    return out;
}

// A space goes in front of a line only when something has been written already, so {"open",
// "fail"} becomes "open fail" and an empty journal becomes "". The tests compare this one string
// to check the calls and their order together.
std::string Join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v)
        out += (out.empty() ? "" : " ") + s;
    return out;
}

// Shared ground of the client tests: a certificate authority, a server made on demand, and a
// journal that listeners write to and the test body waits on. The usual order is StartServer,
// Record, handlers, ConnectAndWait. Clients are locals of the test body, so they are gone before
// the members their listeners reach through this.
class SioClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This is the one authority handed to Trust. UntrustedServerIsRefused makes a second one
        // that is not, and expects its certificates to be turned down.
        ca_ = std::make_unique<kstest::TestCA>("Trusted Test CA");
        ca_->Trust(dir_ / "ca.pem");
    }

    void StartServer(const kstest::TestCA& ca, const std::vector<std::string>& dns = {},
                     const std::vector<std::string>& ips = {"127.0.0.1"}) {
        SioServer::Options o;
        o.cert = dir_ / "server.pem";
        o.key = dir_ / "server.key";
        ca.Issue("server", dns, ips).Save(o.cert, o.key);
        // pingSeconds_ is read here and not later, so a test that wants another value must set it
        // before StartServer. Interval and time-out get the same value: with the default of 1 a
        // silent server is given up after about 1 + 1 = 2 s.
        o.ping_interval = pingSeconds_;
        o.ping_timeout = pingSeconds_;
        // The new server is constructed before the assignment destroys an old one. Tests that
        // start a server in each round therefore reset server_ at the end of the round.
        server_ = std::make_unique<SioServer>(dir_, o);
        server_->Start();
    }
    void StartServer() { StartServer(*ca_); }

    // Every connection listener writes its call to the journal.
    void Record(sio::client& c) {
        // A listener set after Record takes the place of the one set here. A test that sets its
        // own open listener must add "open" to the journal itself, or the waits for that line run
        // into their time-out.
        c.set_open_listener([this] { journal_.Add("open"); });
        c.set_fail_listener([this] { journal_.Add("fail"); });
        // The reason is written as its number, which is why the tests look for "close:0".
        c.set_close_listener([this](sio::client::close_reason r) { journal_.Add("close:" + std::to_string(r)); });
        // Attempt 2 after a delay of 200 ms becomes "reconnect:2:200", so one line pins both the
        // count and the delay.
        c.set_reconnect_listener([this](unsigned attempt, unsigned delay) {
            journal_.Add("reconnect:" + std::to_string(attempt) + ":" + std::to_string(delay));
        });
        c.set_socket_close_listener([this](const std::string&) { journal_.Add("socket_close"); });
    }

    // Connects and waits until the server has accepted the namespace.
    void ConnectAndWait(sio::client& c, size_t connects = 1) {
        // The number in connects is a total, counted since the journal was cleared and the server
        // started, not the number of further connections. A failed ASSERT in here leaves this
        // helper only; the calling test carries on after it.
        c.connect(server_->Url(kChatPath));
        ASSERT_TRUE(journal_.WaitForCount("open", connects)) << Join(journal_.Lines());
        // The open listener can run before the namespace is accepted, as the journal "open fail"
        // of a refused namespace shows. The server's own record is therefore waited for as well.
        ASSERT_EQ(server_->WaitFor(SioServer::Is("connect"), connects).size(), connects);
    }

    // The server's ping interval and time-out: short, so that a silent server is noticed soon.
    double pingSeconds_ = 1;
    // Declared ahead of ca_ and server_ and so destroyed after them: the certificate files they
    // work with lie in this directory.
    kstest::TempDir dir_;
    std::unique_ptr<kstest::TestCA> ca_;
    std::unique_ptr<SioServer> server_;
    // Written by listeners on the client's network thread and read by the test thread. The order
    // of its lines is the order of the calls, which is what most tests compare.
    kstest::EventLog journal_;
};

// One object holding a value of each kind goes to the server, is checked there as JSON, and comes
// back through the "kinds" handler to be checked as messages. A fault in one direction therefore
// shows at its own set of checks.
TEST_F(SioClientTest, MessagesOfEveryKindTravelBothWays) {
    StartServer();
    sio::client c;
    Record(c);
    // The length is given because the first byte is zero: without it the string would end there
    // and be empty.
    const std::string bytes("\x00\x01\xfe\xff", 4);

    std::mutex lock;
    message::ptr received;
    c.socket()->on("kinds", [&](const std::string&, const message::ptr& data, bool, message::list&) {
        // The message is stored before "kinds" is added to the journal, so once the test has seen
        // that line, received is set.
        std::lock_guard<std::mutex> g(lock);
        received = data;
        journal_.Add("kinds");
    });
    ConnectAndWait(c);

    auto out = message::make_object();
    auto& m = out->get_map();
    // The value is -(2^53 + 1), the first whole number of that size which a double cannot hold. If
    // it went through a double on the way it would arrive as -9007199254740992.
    m["int"] = message::make_int(-9007199254740993LL);
    m["double"] = message::make_double(2.5);
    // A two-byte character, quotation marks and a line break: the last two have to be escaped in
    // JSON and unescaped again on the other side.
    m["string"] = message::make_string("h\xc3\xa9llo \"quoted\"\n");
    m["true"] = message::make_bool(true);
    m["null"] = message::make_null();
    m["array"] = message::make_array({message::make_int(1), message::make_string("x"), message::make_bool(false)});
    m["object"] = message::make_object({{"k", message::make_int(-7)}});
    m["binary"] = message::make_binary(bytes);
    c.socket()->emit("kinds", out);

    auto got = server_->WaitFor(SioServer::Is("event", "kinds"));
    ASSERT_EQ(got.size(), 1u);
    const Json::Value& a = got[0]["args"][0];
    EXPECT_EQ(a["int"].asInt64(), -9007199254740993LL);
    EXPECT_TRUE(a["double"].isDouble());
    // 2.5 has an exact binary form, so comparing for equality needs no tolerance.
    EXPECT_EQ(a["double"].asDouble(), 2.5);
    EXPECT_EQ(a["string"].asString(), "h\xc3\xa9llo \"quoted\"\n");
    // Comparing with a Json::Value checks the type too. asBool would also accept the number 1.
    EXPECT_EQ(a["true"], Json::Value(true));
    EXPECT_TRUE(a["null"].isNull());
    EXPECT_EQ(a["array"].size(), 3u);
    EXPECT_EQ(a["array"][1].asString(), "x");
    EXPECT_EQ(a["object"]["k"].asInt(), -7);
    // The test server reports binaries as base64 under "$bin". The four bytes 00 01 fe ff give
    // AAH+ for the first three and /w== for the last.
    EXPECT_EQ(a["binary"]["$bin"].asString(), "AAH+/w==");

    // The same object back from the server, the binary as a real attachment.
    server_->Emit(kChatPath, "kinds", Args({a}));
    ASSERT_TRUE(journal_.WaitForLine("kinds"));
    std::lock_guard<std::mutex> g(lock);
    ASSERT_TRUE(received);
    // The flag is checked besides the value, because a getter of another kind gives a neutral
    // value instead of an error. For null the flag is the only thing there is to check.
    EXPECT_EQ(received->find("int")->get_flag(), message::flag_integer);
    EXPECT_EQ(received->find("int")->get_int(), -9007199254740993LL);
    EXPECT_EQ(received->find("double")->get_flag(), message::flag_double);
    EXPECT_EQ(received->find("double")->get_double(), 2.5);
    EXPECT_EQ(received->find("string")->get_string(), "h\xc3\xa9llo \"quoted\"\n");
    EXPECT_EQ(received->find("true")->get_flag(), message::flag_boolean);
    EXPECT_TRUE(received->find("true")->get_bool());
    EXPECT_EQ(received->find("null")->get_flag(), message::flag_null);
    ASSERT_EQ(received->find("array")->get_vector().size(), 3u);
    EXPECT_EQ(received->find("array")->get_vector()[2]->get_flag(), message::flag_boolean);
    EXPECT_EQ(received->find("object")->find("k")->get_int(), -7);
    EXPECT_EQ(received->find("binary")->get_flag(), message::flag_binary);
    EXPECT_EQ(received->find("binary")->get_binary(), bytes);
}

TEST_F(SioClientTest, EmitsFromTheOpenListenerAreSentInOrderOnceTheNamespaceIsAccepted) {
    StartServer();
    sio::client c;
    Record(c);
    // Takes the place of the listener from Record and so writes "open" itself, after the five
    // emits. At this moment the namespace need not be accepted yet, so the client has to hold the
    // events back and send them later in the same order.
    c.set_open_listener([&] {
        for (int i = 0; i < 5; ++i)
            c.socket()->emit("seq", message::make_object({{"n", message::make_int(i)}}));
        journal_.Add("open");
    });
    ConnectAndWait(c);
    auto got = server_->WaitFor(SioServer::Is("event", "seq"), 5);
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(got[i]["args"][0]["n"].asInt(), i);
    // The server saw the namespace connect first: nothing was sent ahead of it and lost.
    auto all = server_->Events();
    // Events() holds what the server saw in order of arrival, so the first entry shows that no
    // "seq" overtook the connect.
    EXPECT_EQ(all.front()["kind"].asString(), "connect");
}

TEST_F(SioClientTest, EventsAskingForAnAcknowledgementGetAnEmptyOne) {
    StartServer();
    sio::client c;
    Record(c);
    c.socket()->on("handled", [&](const std::string&, const message::ptr&, bool needAck, message::list&) {
        journal_.Add(needAck ? "handled:ack" : "handled");
    });
    ConnectAndWait(c);
    // One with a handler, one without: both are acknowledged, with no arguments.
    server_->Emit(kChatPath, "handled", Args({1}), true);
    server_->Emit(kChatPath, "unhandled", Args({2}), true);
    auto acks = server_->WaitFor(SioServer::Is("ack"), 2);
    ASSERT_EQ(acks.size(), 2u);
    // Args() is an empty array. An acknowledgement carrying null or some value of the client's own
    // would differ from it.
    for (const auto& a : acks)
        EXPECT_EQ(a["args"], Args()) << a["event"].asString();
    EXPECT_EQ(journal_.Count("handled:ack"), 1u);
}

TEST_F(SioClientTest, ServerEventNamedDisconnectIsAnOrdinaryEvent) {
    StartServer();
    sio::client c;
    Record(c);
    // The name is also that of a protocol packet, but here it comes as a normal event. With the
    // argument {"_e": "ok"} the handler writes "disconnect:ok".
    c.socket()->on("disconnect", [&](const std::string& name, const message::ptr& data, bool, message::list&) {
        journal_.Add(name + ":" + data->find("_e")->get_string());
    });
    ConnectAndWait(c);
    Json::Value arg;
    arg["_e"] = "ok";
    server_->Emit(kChatPath, "disconnect", Args({arg}));
    ASSERT_TRUE(journal_.WaitForLine("disconnect:ok"));
    EXPECT_TRUE(c.opened());
    EXPECT_EQ(journal_.Count("socket_close"), 0u);
}

TEST_F(SioClientTest, NamespaceDisconnectFromTheServerEndsTheSocketAndTheClient) {
    StartServer();
    sio::client c;
    Record(c);
    // Short compared with the 500 ms waited at the end of the test: a reconnection that wrongly
    // followed would start after 100 ms and be seen.
    c.set_reconnect_delay(100);
    ConnectAndWait(c);
    server_->Disconnect(kChatPath);
    // The close is the last call expected, so the whole journal can be compared as soon as it is
    // there.
    ASSERT_TRUE(journal_.WaitForLine("close:0")) << Join(journal_.Lines());
    EXPECT_EQ(Join(journal_.Lines()), "open socket_close close:0");
    EXPECT_FALSE(c.opened());
    EXPECT_FALSE(c.opening());
    // It stays down: no reconnection follows a disconnect the server asked for.
    EXPECT_FALSE(journal_.WaitForCount("open", 2, 500));
}

TEST_F(SioClientTest, ServerRestartLeadsToReconnectionWithGrowingDelay) {
    StartServer();
    {
        sio::client c;
        Record(c);
        c.set_reconnect_delay(100);
        // The delay grows by 100 ms a time up to this limit: 100, 200, 300, and then 300 again
        // where 400 would be due.
        c.set_reconnect_delay_max(300);
        c.socket()->on("ping_me", [&](const std::string&, const message::ptr&, bool, message::list&) {
            journal_.Add("ping_me");
        });
        ConnectAndWait(c);
        EXPECT_TRUE(c.opened());

        server_->Stop(false);
        // Waiting for the fourth attempt shows that the limit holds when it is reached a second
        // time, not merely once.
        ASSERT_TRUE(journal_.WaitForLine("reconnect:4:300")) << Join(journal_.Lines());
        EXPECT_TRUE(c.opening());
        EXPECT_FALSE(c.opened());
        // The client goes on trying the address it was given, so the server has to come back on
        // the same port.
        server_->Start(server_->Port());
        ASSERT_TRUE(journal_.WaitForCount("open", 2)) << Join(journal_.Lines());

        auto entries = journal_.Lines();
        // Five fixed lines and the final "open" make at least six. This must hold before the first
        // five are copied, or the range would run past the end.
        ASSERT_GE(entries.size(), 6u);
        const std::vector<std::string> head(entries.begin(), entries.begin() + 5);
        // A connection lost this way writes no "socket_close", unlike a session the server closes
        // in an orderly way, as in ServerClosingTheSessionLeadsToReconnection.
        EXPECT_EQ(Join(head), "open reconnect:1:100 reconnect:2:200 reconnect:3:300 reconnect:4:300");
        EXPECT_EQ(entries.back(), "open");
        // The server needs time to start, so further attempts may fail before the second "open".
        // How many is left open; what counts is that nothing but attempts stands between.
        for (size_t i = 5; i + 1 < entries.size(); ++i)
            EXPECT_EQ(entries[i].rfind("reconnect:", 0), 0u) << entries[i];
        EXPECT_TRUE(c.opened());

        // Handlers registered before the drop still work on the new connection.
        ASSERT_EQ(server_->WaitFor(SioServer::Is("connect"), 2).size(), 2u);
        server_->Emit(kChatPath, "ping_me", Args());
        EXPECT_TRUE(journal_.WaitForLine("ping_me"));
        c.sync_close();
    }
}

TEST_F(SioClientTest, ServerThatStopsPingingIsDroppedAndReconnected) {
    // Two ways to fall silent. A frozen server process answers nothing at all; a muted one keeps
    // running and merely sends no pings. The client must notice both from the missing ping alone.
    enum Silence { kFrozen, kMuted };
    for (Silence how : {kFrozen, kMuted}) {
        SCOPED_TRACE(how == kFrozen ? "SIGSTOP" : "pings muted");
        StartServer();
        journal_.Clear();
        sio::client c;  // default delays: 1500 ms growing to 5000 ms
        Record(c);
        ConnectAndWait(c);
        const auto silentSince = std::chrono::steady_clock::now();
        if (how == kFrozen)
            server_->Freeze();
        else
            server_->MutePings(kChatPath, true);
        // Ping interval 1 s plus time-out 1 s: the drop is noticed within about 2 s.
        ASSERT_TRUE(journal_.WaitForCount("reconnect:1:1500", 1, 8000)) << Join(journal_.Lines());
        // The server falls silent right after the connection is made, so most of the 2 s is still
        // to run. A drop before 1.5 s would mean that the client gave up without waiting for
        // interval and time-out together.
        EXPECT_GE(std::chrono::steady_clock::now() - silentSince, std::chrono::milliseconds(1500));
        if (how == kFrozen)
            server_->Thaw();
        else
            server_->MutePings(kChatPath, false);
        // The first attempt comes after 1.5 s and later ones are further apart, so several seconds
        // have to be allowed here.
        ASSERT_TRUE(journal_.WaitForCount("open", 2, 10000)) << Join(journal_.Lines());
        auto entries = journal_.Lines();
        EXPECT_EQ(entries.front(), "open");
        EXPECT_EQ(entries[1], "reconnect:1:1500");
        EXPECT_EQ(entries.back(), "open");
        // Losing a silent server is neither a close nor a final failure, and the application hears
        // of it through the reconnect listener alone.
        EXPECT_EQ(journal_.Count("close:0") + journal_.Count("fail"), 0u);
        c.sync_close();
        // Ends this round's server before the next round starts one in the same directory.
        server_.reset();
    }
}

TEST_F(SioClientTest, CloseFromAHandlerThenConnectFromTheCloseListener) {
    StartServer();
    sio::client c;
    Record(c);
    const std::string url = server_->Url(kChatPath);
    // Only the first close connects again. Without the count, the close at the end of the test
    // would start yet another connection.
    std::atomic<int> closes{0};
    c.set_close_listener([&](sio::client::close_reason r) {
        journal_.Add("close:" + std::to_string(r));
        // The client must already count as closed when the listener is called, since the listener
        // connects again from within that same call.
        EXPECT_FALSE(c.opened());
        if (closes++ == 0)
            c.connect(url);
    });
    c.socket()->on("bye", [&](const std::string&, const message::ptr&, bool, message::list&) {
        c.close();  // must return at once on the network thread
        journal_.Add("closed");
    });
    ConnectAndWait(c);
    server_->Emit(kChatPath, "bye", Args());
    ASSERT_TRUE(journal_.WaitForCount("open", 2)) << Join(journal_.Lines());
    // "closed" stands before "socket_close" and "close:0": close() returned inside the handler
    // first, and the listeners were called after that.
    EXPECT_EQ(Join(journal_.Lines()), "open closed socket_close close:0 open");
    EXPECT_EQ(server_->WaitFor(SioServer::Is("connect"), 2).size(), 2u);
    EXPECT_EQ(server_->WaitFor(SioServer::Is("disconnect"), 1).size(), 1u);
    EXPECT_TRUE(c.opened());
}

TEST_F(SioClientTest, WaitingCloseFromAnotherThreadEndsTheNetworkThread) {
    StartServer();
    sio::client c;
    Record(c);
    // Atomic, because the handler stores it on the network thread and the test thread reads it.
    std::atomic<long> tid{0};
    c.socket()->on("tick", [&](const std::string&, const message::ptr&, bool, message::list&) {
        tid = syscall(SYS_gettid);
        journal_.Add("tick");
    });
    ConnectAndWait(c);
    server_->Emit(kChatPath, "tick", Args());
    ASSERT_TRUE(journal_.WaitForLine("tick"));
    // Linux lists each thread of a process under /proc/self/task by the kernel's thread id, which
    // is what gettid returns.
    const std::string task = "/proc/self/task/" + std::to_string(tid.load());
    // Asserted while the thread is alive. If the path were wrong, the check after the close would
    // pass without proving anything.
    ASSERT_TRUE(std::filesystem::exists(task));

    c.sync_close();
    // Looked up once and without waiting: the thread must be gone by the time sync_close returns,
    // not some time later.
    EXPECT_FALSE(std::filesystem::exists(task)) << "network thread still running";
    EXPECT_EQ(Join(journal_.Lines()), "open tick socket_close close:0");
    EXPECT_FALSE(c.opened());
    EXPECT_FALSE(c.opening());
    ASSERT_EQ(server_->WaitFor(SioServer::Is("disconnect")).size(), 1u);

    // The same client connects again on a new network thread.
    c.connect(server_->Url(kChatPath));
    ASSERT_TRUE(journal_.WaitForCount("open", 2));
}

// Every connect after a waiting close runs on a new network thread with a new I/O context. A run
// closed while it waits to reconnect leaves nothing made on its context to the next ones: the
// next run that waits to reconnect, and the one after that finds the server, open and close
// whole (in an AddressSanitizer build a use of the freed context stops the program).
TEST_F(SioClientTest, RunsAfterOneClosedWhileWaitingToReconnectOpenAndClose) {
    StartServer();
    const std::string url = server_->Url(kChatPath);
    // The port is read while the server runs and used again for its restart, so that url stays
    // right for all three runs.
    const int port = server_->Port();
    server_->Stop(false);
    sio::client c;
    Record(c);
    c.set_reconnect_delay(60000);  // the timer waits through the close
    c.socket()->on("tick", [&](const std::string&, const message::ptr&, bool, message::list&) {
        journal_.Add("tick");
    });
    // The attempts are counted from 1 again in each run, so the line "reconnect:1:60000" is there
    // once after the first run and twice after the second.
    for (size_t run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run) + " finds no server");
        c.connect(url);
        ASSERT_TRUE(journal_.WaitForCount("reconnect:1:60000", run)) << Join(journal_.Lines());
        EXPECT_TRUE(c.opening());
        c.sync_close();
        // Counted without waiting: the close listener has been called by the time sync_close
        // returns, although the 60 s of the timer are far from over.
        EXPECT_EQ(journal_.Count("close:0"), run) << Join(journal_.Lines());
        EXPECT_FALSE(c.opening());
    }
    server_->Start(port);
    c.connect(url);
    ASSERT_TRUE(journal_.WaitForLine("open")) << Join(journal_.Lines());
    // One connect in total, as the first two runs found nothing listening.
    ASSERT_EQ(server_->WaitFor(SioServer::Is("connect")).size(), 1u);
    // An event heard: the namespace is accepted, so the close reports the socket's end too.
    server_->Emit(kChatPath, "tick", Args());
    ASSERT_TRUE(journal_.WaitForLine("tick")) << Join(journal_.Lines());
    c.sync_close();
    EXPECT_EQ(Join(journal_.Lines()),
              "reconnect:1:60000 close:0 reconnect:1:60000 close:0 open tick socket_close close:0");
    EXPECT_EQ(server_->WaitFor(SioServer::Is("disconnect")).size(), 1u);
    EXPECT_FALSE(c.opened());
    EXPECT_FALSE(c.opening());
}

// The network thread cannot wait for its own end, so sync_close called there has to return like
// close. "returned" standing before "socket_close" and "close:0" shows that it does.
TEST_F(SioClientTest, WaitingCloseOnTheNetworkThreadDoesNotWait) {
    StartServer();
    sio::client c;
    Record(c);
    c.socket()->on("stop", [&](const std::string&, const message::ptr&, bool, message::list&) {
        c.sync_close();
        journal_.Add("returned");
    });
    ConnectAndWait(c);
    server_->Emit(kChatPath, "stop", Args());
    ASSERT_TRUE(journal_.WaitForLine("close:0")) << Join(journal_.Lines());
    EXPECT_EQ(Join(journal_.Lines()), "open returned socket_close close:0");
}

TEST_F(SioClientTest, ClearedConnectionListenersStaySilentButSocketCloseStays) {
    StartServer();
    sio::client c;
    Record(c);
    c.socket()->on("tick", [&](const std::string&, const message::ptr&, bool, message::list&) {
        journal_.Add("tick");
    });
    ConnectAndWait(c);
    // An event heard proves the client has taken the namespace's acceptance too: only an
    // accepted namespace reports its close.
    server_->Emit(kChatPath, "tick", Args());
    ASSERT_TRUE(journal_.WaitForCount("tick", 1)) << Join(journal_.Lines());
    // Takes away the close listener but not the socket close listener, so the journal ends with
    // "socket_close" and no "close:0" follows.
    c.clear_con_listeners();
    // Removes the "tick" handler, so the second event leaves no line: the journal compared below
    // holds a single "tick".
    c.socket()->off_all();
    server_->Emit(kChatPath, "tick", Args());
    c.sync_close();
    EXPECT_EQ(Join(journal_.Lines()), "open tick socket_close");
}

TEST_F(SioClientTest, EmitWhileNotConnectedIsDropped) {
    StartServer();
    sio::client c;
    Record(c);
    c.socket()->emit("early", message::make_object());
    ConnectAndWait(c);
    c.socket()->emit("late", message::make_object());
    // "late" is awaited first. Had "early" been kept, it would have been sent ahead of "late" and
    // be there by now, so the next check need not wait at all.
    ASSERT_EQ(server_->WaitFor(SioServer::Is("event", "late")).size(), 1u);
    EXPECT_TRUE(server_->WaitFor(SioServer::Is("event", "early"), 1, 0).empty());
}

TEST_F(SioClientTest, UntrustedServerIsRefused) {
    kstest::TestCA stranger("Stranger Test CA");
    struct Case {
        const char* name;
        const kstest::TestCA* ca;
        std::vector<std::string> dns;
        std::vector<std::string> ips;
        const char* host;
    } cases[] = {
        {"unknown authority", &stranger, {"localhost"}, {"127.0.0.1"}, "127.0.0.1"},
        {"address not in the certificate", ca_.get(), {"localhost"}, {"127.0.0.2"}, "127.0.0.1"},
        {"name not in the certificate", ca_.get(), {}, {"127.0.0.1"}, "localhost"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        StartServer(*k.ca, k.dns, k.ips);
        journal_.Clear();
        sio::client c;
        Record(c);
        c.connect(server_->Url(kChatPath, k.host));
        ASSERT_TRUE(journal_.WaitForLine("fail")) << Join(journal_.Lines());
        // Neither "open" nor a reconnect line: a refused certificate ends the attempt for good,
        // unlike a server that cannot be reached, which is tried again.
        EXPECT_EQ(Join(journal_.Lines()), "fail");
        EXPECT_FALSE(c.opened());
        EXPECT_FALSE(c.opening());
        // The refusal comes before the namespace connect, so the server has nothing to report.
        EXPECT_TRUE(server_->Events().empty());
        server_.reset();
    }
}

TEST_F(SioClientTest, TrustedServerIsReachedByName) {
    // The certificate holds no address, so the name localhost is the only thing that can match.
    StartServer(*ca_, {"localhost"}, {});
    sio::client c;
    Record(c);
    c.connect(server_->Url(kChatPath, "localhost"));
    ASSERT_TRUE(journal_.WaitForLine("open")) << Join(journal_.Lines());
}

TEST_F(SioClientTest, RefusedNamespaceFailsForGood) {
    StartServer();
    Json::Value refuse;
    refuse["cmd"] = "refuse";
    refuse["path"] = kChatPath;
    refuse["on"] = true;
    // Given before the client connects, so that its first request for the namespace already meets
    // the refusal.
    server_->Command(refuse);
    sio::client c;
    Record(c);
    c.set_reconnect_delay(100);
    c.connect(server_->Url(kChatPath));
    ASSERT_TRUE(journal_.WaitForLine("fail")) << Join(journal_.Lines());
    // "open" comes first because the connection itself succeeds. The refusal of the namespace
    // arrives after it and is reported as a failure, with no attempt to reconnect.
    EXPECT_EQ(Join(journal_.Lines()), "open fail");
    EXPECT_FALSE(c.opened());
    EXPECT_FALSE(c.opening());
}

TEST_F(SioClientTest, EventContentsNeverReachTheLogAndQuietLeavesOnlyProblems) {
    StartServer();
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "verbose");
        // Made anew in each round, so the quiet round is not judged by lines of the verbose one.
        kstest::LogCapture log;
        journal_.Clear();
        sio::client c;
        Record(c);
        if (quiet)
            c.set_logs_quiet();
        c.socket()->on("hello", [&](const std::string&, const message::ptr&, bool, message::list&) {
            journal_.Add("hello");
        });
        // ConnectAndWait does not fit here, since it expects one number on both sides. In the
        // second round the journal has been cleared and holds one "open", while the same server
        // has by then seen two connects.
        c.connect(server_->Url(kChatPath));
        ASSERT_TRUE(journal_.WaitForLine("open"));
        ASSERT_EQ(server_->WaitFor(SioServer::Is("connect"), quiet ? 2 : 1).size(), quiet ? 2u : 1u);
        // The values sent and received both begin with "s3cret", so a single search of the log
        // covers both directions.
        c.socket()->emit("hello", message::make_object({{"token", message::make_string("s3cret-out")}}));
        Json::Value arg;
        arg["token"] = "s3cret-in";
        server_->Emit(kChatPath, "hello", Args({arg}));
        ASSERT_TRUE(journal_.WaitForLine("hello"));
        ASSERT_EQ(server_->WaitFor(SioServer::Is("event", "hello"), quiet ? 2 : 1).size(), quiet ? 2u : 1u);
        // Closed before the log is read, so that lines written while closing are searched too.
        c.sync_close();
        EXPECT_FALSE(log.Contains("s3cret")) << log.All();
        if (quiet) {
            EXPECT_FALSE(log.Contains("", orvandel::Core::Logging::kInfo)) << log.All();
            EXPECT_FALSE(log.Contains("", orvandel::Core::Logging::kDebug)) << log.All();
        } else {
            // Shows that the capture works and that the client does log when not quiet. Without it
            // the searches that must find nothing would also pass on an empty log.
            EXPECT_TRUE(log.Contains("connecting to 127.0.0.1", orvandel::Core::Logging::kInfo)) << log.All();
        }
    }
}

TEST_F(SioClientTest, BackendPathIsServedToo) {
    StartServer();
    sio::client c;
    Record(c);
    c.set_open_listener([&] {
        c.socket()->emit("hello", message::make_object({{"ver", message::make_int(1)}}));
        journal_.Add("open");
    });
    // Set up before the client connects, because its "hello" goes out as soon as the namespace is
    // accepted.
    server_->Reply(kstest::kBackendPath, "hello", "hello", Args({Json::objectValue}));
    c.socket()->on("hello", [&](const std::string&, const message::ptr&, bool, message::list&) {
        journal_.Add("hello");
    });
    c.connect(server_->Url(kstest::kBackendPath));
    ASSERT_TRUE(journal_.WaitForLine("hello")) << Join(journal_.Lines());
    auto got = server_->WaitFor(SioServer::Is("event", "hello"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["path"].asString(), kstest::kBackendPath);
    EXPECT_EQ(got[0]["args"][0]["ver"].asInt(), 1);
}

}  // namespace

TEST_F(SioClientTest, HostilePacketsAreDroppedAndTheNextEventArrives) {
    kstest::LogCapture log;
    // The attachments of 70 MB stand ahead of the server's next ping on the connection; on a
    // busy machine the test server takes longer than two short ping intervals, and at load 40
    // even longer than the usual 25 + 25 s, to pass them, and the client then rightly gives the
    // server up. Pings far apart here: this test is about the packets, not about a silent server.
    pingSeconds_ = 300;
    StartServer();
    sio::client c;
    Record(c);
    c.socket()->on("x", [&](const std::string&, const message::ptr& data, bool, message::list&) {
        std::string what;
        // Writes what kind of value arrived in a form the table can name. An attachment is shown
        // by its size, and a placeholder left as a plain object by its num, so the two cannot be
        // confused.
        switch (data->get_flag()) {
            case message::flag_string: what = data->get_string(); break;
            case message::flag_binary: what = "binary:" + std::to_string(data->get_binary().size()); break;
            case message::flag_object: what = "object:" + std::to_string(data->find("num")->get_int()); break;
            default: what = "other";
        }
        journal_.Add("x:" + what);
    });
    // The exception must stop at the client: it is logged, and the "next" event that follows is
    // still handled.
    c.socket()->on("boom", [&](const std::string&, const message::ptr&, bool, message::list&) {
        throw std::runtime_error("handler failed");
    });
    c.socket()->on("next", [&](const std::string&, const message::ptr& data, bool, message::list&) {
        journal_.Add("next:" + std::to_string(data->get_int()));
    });
    ConnectAndWait(c);

    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    // 14 << 20 is 14680064 bytes. Four of them make 58720256 and stay below the limit of 67108864,
    // five make 73400320 and pass it, so no single attachment is too big by itself.
    const size_t chunk = 14u << 20;  // five of them pass the limit of all attachments together
    struct Case {
        std::string text;
        std::vector<size_t> binaries;
        const char* received;  // what the "x" handler sees, nullptr when the packet is dropped
    } cases[] = {
        {"2[\"x\"," + deep + "]", {}, nullptr},
        {"2[\"x\",{\"a\":" + deep + "}]", {}, nullptr},
        {"2[\"x\",{\"_placeholder\":true,\"num\":0}]", {}, "x:object:0"},
        {"50-[\"x\",{\"_placeholder\":true,\"num\":0}]", {}, nullptr},
        {"2[\"x\",\"\\ud800x\"]", {}, "x:\xef\xbf\xbdx"},
        {"2[\"boom\"]", {}, nullptr},
        {"55-[\"x\",[{\"_placeholder\":true,\"num\":0},{\"_placeholder\":true,\"num\":1},"
         "{\"_placeholder\":true,\"num\":2},{\"_placeholder\":true,\"num\":3},"
         "{\"_placeholder\":true,\"num\":4}]]",
         {chunk, chunk, chunk, chunk, chunk},
         nullptr},
        {"51-[\"x\",{\"_placeholder\":true,\"num\":0}]", {3}, "x:binary:3"},
    };
    // Numbers the closing event of each case, so that one case cannot be satisfied by the "next"
    // of another.
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text.substr(0, 40));
        journal_.Clear();
        // The packet and the "next" event travel over the same connection in this order. Once
        // "next" is in the journal, the packet before it has been dealt with, and a missing "x"
        // line means that it was dropped.
        server_->Raw(kChatPath, k.text, k.binaries);
        server_->Emit(kChatPath, "next", Args({++n}));
        ASSERT_TRUE(journal_.WaitForLine("next:" + std::to_string(n), 300000))
            << Join(journal_.Lines()) << "\n"
            << log.All();
        EXPECT_EQ(Join(journal_.Lines()), k.received ? std::string(k.received) + " next:" + std::to_string(n)
                                                     : "next:" + std::to_string(n));
    }
    EXPECT_TRUE(log.Contains("attachments of more than 67108864 bytes: packet dropped")) << log.All();
    EXPECT_TRUE(log.Contains("handler of \"boom\" failed: handler failed")) << log.All();
    EXPECT_TRUE(c.opened());
    EXPECT_EQ(server_->Events().front()["kind"].asString(), "connect");
    // Asks for two connects without waiting and gets one: the bad packets were dropped without
    // costing the connection.
    EXPECT_EQ(server_->WaitFor(SioServer::Is("connect"), 2, 0).size(), 1u);
}

TEST_F(SioClientTest, ServerClosingTheSessionLeadsToReconnection) {
    StartServer();
    sio::client c;
    Record(c);
    c.set_reconnect_delay(100);
    c.socket()->on("tick", [&](const std::string&, const message::ptr&, bool, message::list&) {
        journal_.Add("tick");
    });
    ConnectAndWait(c);
    server_->CloseSession(kChatPath);
    ASSERT_TRUE(journal_.WaitForCount("open", 2)) << Join(journal_.Lines());
    // "socket_close" without "close:0": the namespace has ended, but the client as a whole goes on
    // and tries again.
    EXPECT_EQ(Join(journal_.Lines()), "open socket_close reconnect:1:100 open");
    ASSERT_EQ(server_->WaitFor(SioServer::Is("connect"), 2).size(), 2u);
    server_->Emit(kChatPath, "tick", Args());
    EXPECT_TRUE(journal_.WaitForLine("tick"));
}

// The server ends the session while the client is still writing a long run of events, again and
// again: the session's end drops what was not sent yet, never the frame a write still reads from,
// and each time the client reconnects. Events sent after the last reconnection arrive.
TEST_F(SioClientTest, SessionClosedWhileEventsAreBeingWrittenReconnectsEachTime) {
    StartServer();
    sio::client c;
    Record(c);
    c.set_reconnect_delay(50);
    ConnectAndWait(c);
    const std::string payload(2000, 'x');
    constexpr size_t kRounds = 12;
    for (size_t round = 1; round <= kRounds; ++round) {
        // 400 events of 2000 bytes are about 800 kB a round, queued much faster than they can be
        // written, so the session's end falls into the writing.
        for (int i = 0; i < 400; ++i)
            c.socket()->emit("bulk", message::make_string(payload));
        server_->CloseSession(kChatPath);
        ASSERT_TRUE(journal_.WaitForCount("open", round + 1, 30000)) << "round " << round << ": " << Join(journal_.Lines());
        // "open" can come before the namespace is accepted, and only an accepted namespace reports
        // its end. Waiting for the server's connect as well keeps the count of "socket_close"
        // lines below at one a round.
        ASSERT_EQ(server_->WaitFor(SioServer::Is("connect"), round + 1).size(), round + 1);
    }
    c.socket()->emit("after", message::make_int(1));
    ASSERT_EQ(server_->WaitFor(SioServer::Is("event", "after")).size(), 1u);
    const std::vector<std::string> lines = journal_.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "socket_close"), static_cast<long>(kRounds)) << Join(lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "fail"), 0) << Join(lines);
}

// A server that stops answering while the client writes more than the sockets can hold: the
// write never completes, the ping deadline ends the session with it, and once the server answers
// again the client reconnects and its next event arrives.
TEST_F(SioClientTest, ServerSilentWhileALongRunIsWrittenIsDroppedAndReachedAgain) {
    StartServer();
    sio::client c;
    Record(c);
    c.set_reconnect_delay(100);
    ConnectAndWait(c);
    server_->Freeze();
    const std::string payload(2000, 'x');
    // 8000 events of 2000 bytes come to some 16 MB, which a frozen server never reads.
    for (int i = 0; i < 8000; ++i)
        c.socket()->emit("bulk", message::make_string(payload));
    // The time allowed is generous; with pings of 1 s + 1 s the drop itself is due after about 2
    // s.
    ASSERT_TRUE(journal_.WaitForLine("reconnect:1:100", 30000)) << Join(journal_.Lines());
    server_->Thaw();
    ASSERT_TRUE(journal_.WaitForCount("open", 2, 30000)) << Join(journal_.Lines());
    c.socket()->emit("after", message::make_int(1));
    ASSERT_EQ(server_->WaitFor(SioServer::Is("event", "after")).size(), 1u);
    EXPECT_EQ(journal_.Count("fail"), 0u) << Join(journal_.Lines());
}

TEST_F(SioClientTest, InvalidUtf8IsReplacedBeforeSending) {
    StartServer();
    sio::client c;
    Record(c);
    ConnectAndWait(c);
    // In the value, c3 is cut short by the bracket and becomes one replacement character, while
    // the bracket stays. The bytes ed a0 80 would encode a surrogate and become one replacement
    // each, three in all. The bad byte in the key is replaced too.
    c.socket()->emit("text", message::make_object({{"k\xff", message::make_string("a\xc3(b\xed\xa0\x80")}}));
    c.socket()->emit("after", message::make_int(1));
    // Sent after "text", so once it has arrived the next check can look for "text" without
    // waiting.
    ASSERT_EQ(server_->WaitFor(SioServer::Is("event", "after")).size(), 1u);
    auto got = server_->WaitFor(SioServer::Is("event", "text"), 1, 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["args"][0]["k\xef\xbf\xbd"].asString(),
              "a\xef\xbf\xbd(b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_TRUE(server_->WaitFor(SioServer::Is("disconnect"), 1, 0).empty());
    EXPECT_EQ(Join(journal_.Lines()), "open");
}
