// The QUIC acceptor and connector: endpoint queues, time-outs, termination, refusals, local
// addresses and the acceptor's certificate, on the loopback address.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/Net/QuicTestUtil.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace kstest;
using namespace std::chrono_literals;
using orvandel::Net::QuicConnector;
using Endpoints = orvandel::Net::QuicConnector::Endpoints;

// Keeps the order of the list, which is the order in which the endpoints are tried, and turns the
// ports into the text form Connect() takes.
Endpoints Queue(std::vector<std::pair<std::string, uint16_t>> list) {
    Endpoints e;
    for (auto& p : list)
        e.emplace(p.first, std::to_string(p.second));
    return e;
}

std::string Ep(uint16_t port) {
    return "[127.0.0.1]:" + std::to_string(port);
}

TEST(QuicConnector, SilentFirstEndpointTimesOutAndTheSecondAnswers) {
    // Counted before anything is started, as the baseline for AllReleased() at the end. The inner
    // block destroys the connector, node and transport first, so that whatever they still hold
    // shows up as a leak. The other tests follow the same pattern.
    const size_t threads = ThreadCount();
    {
        LogCapture log;
        SilentAddress silent;
        QuicNode node;
        ASSERT_TRUE(node.Start());
        // The time-out is each endpoint's: the second one's handshake must fit in it too, also on
        // a busy machine, where 1 s was seen to be too short.
        Dialled d = Dial(Queue({{"127.0.0.1", silent.port}, {"127.0.0.1", node.port}}), 0, 5000);
        EXPECT_TRUE(log.Contains("ConnectionStart timed out", orvandel::Core::Logging::kError));
        EXPECT_TRUE(log.Contains("Going to retry another ep...", orvandel::Core::Logging::kInfo));
        EXPECT_TRUE(log.Contains("Connected to '" + Ep(node.port) + "'.", orvandel::Core::Logging::kInfo));
        // The failed first endpoint is not reported through the callback; one call covers the
        // whole queue.
        EXPECT_EQ(d.calls, 1);
        EXPECT_EQ(d.endpoint, Ep(node.port));
        ASSERT_TRUE(d.transport);
        d.transport->Terminate();
        node.Stop();
    }
    EXPECT_TRUE(AllReleased(threads));
}

// Three endpoints that all fail, two by time-out and one by its port, must end in a single
// callback with null handles.
TEST(QuicConnector, FailingEndpointsGiveOneCallbackWithoutHandles) {
    const size_t threads = ThreadCount();
    {
        LogCapture log;
        SilentAddress first, last;
        // The middle one has a port that is no number.
        Endpoints endpoints;
        endpoints.emplace("127.0.0.1", std::to_string(first.port));
        endpoints.emplace("127.0.0.1", "http");
        endpoints.emplace("127.0.0.1", std::to_string(last.port));
        auto connector = QuicConnector::Create();
        std::promise<void> called;
        std::atomic<int> calls{0};
        std::string endpoint;
        QUIC_HANDLE* handles[2] = {nullptr, nullptr};
        ASSERT_TRUE(connector->Connect(
            endpoints,
            [&](QUIC_HANDLE* c, QUIC_HANDLE* s, std::string ep) {
                handles[0] = c;
                handles[1] = s;
                endpoint = ep;
                // A second set_value() would throw inside the callback, so further calls are
                // merely counted and show up in the check on calls.
                if (++calls == 1)
                    called.set_value();
                return false;
            },
            0, 300));
        // The two silent endpoints take about 300 ms each, so ten seconds leave ample room.
        ASSERT_EQ(called.get_future().wait_for(10s), std::future_status::ready);
        // Comes before the checks so that a late second callback would be counted, and so that no
        // callback can use these locals after the block ends.
        connector->Terminate();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(handles[0], nullptr);
        EXPECT_EQ(handles[1], nullptr);
        // After a complete failure the callback names the endpoint tried last.
        EXPECT_EQ(endpoint, Ep(last.port));
        // Two and not three, because the endpoint with the port "http" fails before a connection
        // is started.
        EXPECT_EQ(log.Count("ConnectionStart timed out"), 2u);
        EXPECT_TRUE(log.Contains("Port 'http' is not a number", orvandel::Core::Logging::kError));
        // One retry line for each change of endpoint: three endpoints give two, and none follows
        // the last.
        EXPECT_EQ(log.Count("Going to retry another ep..."), 2u);
    }
    EXPECT_TRUE(AllReleased(threads));
}

// An unusable port costs just its own entry: the queue goes on and the callback names the second
// endpoint.
TEST(QuicConnector, NonNumericPortFailsOnlyItsEndpoint) {
    const size_t threads = ThreadCount();
    {
        QuicNode node;
        ASSERT_TRUE(node.Start());
        Endpoints endpoints;
        endpoints.emplace("127.0.0.1", "abc");
        endpoints.emplace("127.0.0.1", std::to_string(node.port));
        Dialled d = Dial(endpoints);
        ASSERT_TRUE(d.transport);
        EXPECT_EQ(d.endpoint, Ep(node.port));
        d.transport->Terminate();
        node.Stop();
    }
    EXPECT_TRUE(AllReleased(threads));
}

// Bad arguments are refused by the return value of Connect() itself, with a log line and no
// callback.
TEST(QuicConnector, BadArgumentsStartNothing) {
    const size_t threads = ThreadCount();
    struct Case {
        Endpoints endpoints;
        QuicConnector::OnConnect callback;
        const char* line;
    };
    std::atomic<int> calls{0};
    QuicConnector::OnConnect counting = [&](QUIC_HANDLE*, QUIC_HANDLE*, std::string) {
        ++calls;
        return false;
    };
    const std::vector<Case> cases = {
        {Endpoints(), counting, "Bad arguments: no endpoints"},
        {Queue({{"127.0.0.1", 9}}), QuicConnector::OnConnect(), "Bad arguments: no callback"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        auto connector = QuicConnector::Create();
        EXPECT_FALSE(connector->Connect(c.endpoints, c.callback, 0, 1000)) << c.line;
        EXPECT_TRUE(log.Contains(c.line, orvandel::Core::Logging::kError)) << c.line;
        // Terminating a connector that never started must return as well.
        connector->Terminate();
    }
    // Covers the first case, since the second has no callback that could be counted.
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(AllReleased(threads));
}

// The time-out of 20 s is far beyond the 3 s allowed below, so the test passes only if Terminate()
// cuts the wait short.
TEST(QuicConnector, TerminateEndsTheWaitAndTheCallbackStillRunsOnce) {
    const size_t threads = ThreadCount();
    {
        LogCapture log;
        SilentAddress silent;
        auto connector = QuicConnector::Create();
        std::atomic<int> calls{0};
        std::atomic<bool> handles{false};
        ASSERT_TRUE(connector->Connect(
            "127.0.0.1", std::to_string(silent.port),
            [&](QUIC_HANDLE* c, QUIC_HANDLE* s, std::string) {
                // Stored before the count goes up, so whoever sees the call counted also sees its
                // handles.
                handles = c || s;
                ++calls;
                return false;
            },
            0, 20000));
        const auto start = std::chrono::steady_clock::now();
        connector->Terminate();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        // Read without any waiting: the callback must have finished by the time Terminate()
        // returns.
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(handles);
        // The word "aborted" separates this ending from a wait that ran out, which logs "timed
        // out".
        EXPECT_TRUE(log.Contains("ConnectionStart aborted", orvandel::Core::Logging::kError));
        // A repeated Terminate() must return and must not run the callback again.
        connector->Terminate();
        EXPECT_EQ(calls, 1);
    }
    EXPECT_TRUE(AllReleased(threads));
}

// Here Terminate() runs on the worker's own thread, where waiting for that worker to end would
// never finish. Both outcomes are tried, a connection that succeeds and one that times out.
TEST(QuicConnector, TerminateFromInsideTheCallback) {
    const size_t threads = ThreadCount();
    for (bool reachable : {true, false}) {
        {
            QuicNode node;
            SilentAddress silent;
            ASSERT_TRUE(node.Start());
            auto connector = QuicConnector::Create();
            std::promise<void> returned;
            std::atomic<int> calls{0};
            ASSERT_TRUE(connector->Connect(
                "127.0.0.1", std::to_string(reachable ? node.port : silent.port),
                [&, connector](QUIC_HANDLE*, QUIC_HANDLE*, std::string) {
                    ++calls;
                    connector->Terminate();
                    // Set after Terminate(), so the wait below succeeds only if that call has
                    // returned.
                    returned.set_value();
                    return false;
                },
                0, 500));
            ASSERT_EQ(returned.get_future().wait_for(10s), std::future_status::ready) << reachable;
            connector.reset();
            EXPECT_EQ(calls, 1);
            node.Stop();
        }
        // The worker holds the last reference and ends by itself.
        EXPECT_TRUE(AllReleased(threads)) << reachable;
    }
}

TEST(QuicConnector, EventsOfAnotherConnectionDoNotEndTheWait) {
    const size_t threads = ThreadCount();
    {
        LogCapture log;
        SilentAddress silent;
        auto connector = QuicConnector::Create();
        // The event callback is a static member of the implementation and takes the object as its
        // context pointer, so the test needs the concrete type to call it.
        auto impl = boost::dynamic_pointer_cast<orvandel::Net::QuicConnectorImpl>(connector);
        ASSERT_TRUE(impl);
        std::promise<bool> result;
        ASSERT_TRUE(connector->Connect(
            "127.0.0.1", std::to_string(silent.port),
            [&](QUIC_HANDLE* c, QUIC_HANDLE*, std::string) {
                result.set_value(c != nullptr);
                return false;
            },
            0, 1500));
        // A connection that is not the one being waited for (as one of an attempt that timed
        // out) reports that it connected, and then that it shuts down.
        int other = 0;
        // The address of a live local cannot equal the handle of the real connection, which is all
        // the test needs from it.
        auto* stale = reinterpret_cast<QUIC_HANDLE*>(&other);
        auto future = result.get_future();
        const auto start = std::chrono::steady_clock::now();
        // Repeats both events about every 50 ms until the result is in, so they arrive throughout
        // the 1500 ms wait and not just at its start.
        while (future.wait_for(50ms) != std::future_status::ready) {
            for (QUIC_CONNECTION_EVENT_TYPE type :
                 {QUIC_CONNECTION_EVENT_CONNECTED, QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER}) {
                QUIC_CONNECTION_EVENT event{};
                event.Type = type;
                orvandel::Net::QuicConnectorImpl::ConnectionCallback(stale, impl.get(), &event);
            }
        }
        EXPECT_FALSE(future.get());
        // Lower than the 1500 ms time-out because the clock is started after Connect(), when the
        // wait is already running.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1200ms);
        EXPECT_TRUE(log.Contains("ConnectionStart timed out"));
        // An event taken for the real connection's would have ended the wait early, as connected
        // or as aborted; running into the time-out proves that both were ignored.
        EXPECT_FALSE(log.Contains("ConnectionStart aborted"));
        connector->Terminate();
    }
    EXPECT_TRUE(AllReleased(threads));
}

TEST(QuicConnector, LocalAddressIsTheSourceThePeerSees) {
    const size_t threads = ThreadCount();
    // When bound is false, SetLocalAddress() still returns true but the peer must see a port other
    // than the one given.
    struct Case {
        const char* ip;
        bool bound;
    };
    for (const Case& c : {Case{"127.0.0.1", true}, Case{"", false}}) {
        {
            OurServer server;
            ASSERT_TRUE(server.Start(KeyKind::Ed25519));
            // A fresh port for each case, so that the second does not depend on the first having
            // released its own.
            const uint16_t local = FreeUdpPort();
            auto connector = QuicConnector::Create();
            EXPECT_TRUE(connector->SetLocalAddress(c.ip, std::to_string(local)));
            std::promise<void> called;
            ASSERT_TRUE(connector->Connect(
                "127.0.0.1", std::to_string(server.port),
                [&](QUIC_HANDLE*, QUIC_HANDLE*, std::string) {
                    called.set_value();
                    return false;
                },
                0, 5000));
            ASSERT_EQ(called.get_future().wait_for(10s), std::future_status::ready);
            connector->Terminate();
            // The server learns of the connection on another thread, so its log line has to be
            // there before lastRemotePort is read.
            ASSERT_TRUE(server.log.WaitForLine("NEW_CONNECTION"));
            if (c.bound)
                EXPECT_EQ(server.lastRemotePort, local);
            else
                EXPECT_NE(server.lastRemotePort, local);
        }
        EXPECT_TRUE(AllReleased(threads)) << c.ip;
    }
}

TEST(QuicAcceptor, RefusedStreamIsResetAndItsConnectionClosedAtThePeer) {
    const size_t threads = ThreadCount();
    {
        QuicNode node;
        std::atomic<int> offered{0};
        // Returning false refuses the stream. The counter shows that it was offered exactly once.
        node.take = [&](QUIC_HANDLE*, QUIC_HANDLE*) {
            ++offered;
            return false;
        };
        ASSERT_TRUE(node.Start());
        Dialled d = Dial("127.0.0.1", node.port);
        ASSERT_TRUE(d.transport);
        auto socket = d.transport->GetSocket();
        int err = 0;
        // The refusal may already have closed the socket when the write completes.
        const int n = socket->Write("hello", 5, &err);
        EXPECT_TRUE(n == 5 || (n == 0 && err == orvandel::IO::kClosedByPeer)) << n << " " << err;
        char c;
        // The refusal reaches the dialling side as an error, -1 with kNoConnection, and not as an
        // orderly end of the stream.
        EXPECT_EQ(socket->Read(&c, 1, &err), -1);
        EXPECT_EQ(err, orvandel::IO::kNoConnection);
        EXPECT_EQ(offered, 1);
        d.transport->Terminate();
        node.Stop();
    }
    EXPECT_TRUE(AllReleased(threads));
}

TEST(QuicAcceptor, SecondLaunchTerminatesTheFirstAndListensAgain) {
    const size_t threads = ThreadCount();
    {
        QuicNode node("31");
        ASSERT_TRUE(node.Start());
        LogCapture log;
        auto acceptor = orvandel::Net::QuicAcceptor::Create();
        orvandel::SSL::Context context = orvandel::SSL::CreateContextEC("77");
        std::vector<Transport::Ptr> accepted;
        // Guards accepted, which the accept callback fills on another thread while the test looks
        // at it.
        std::mutex m;
        auto onAccept = [&](QUIC_HANDLE* c, QUIC_HANDLE* s, std::string peer) {
            std::lock_guard<std::mutex> lock(m);
            // Returning true takes over the handles, which the new transport needs for its
            // lifetime.
            accepted.push_back(orvandel::Net::CreateQuicTransport(peer, c, s, true));
            return true;
        };
        const std::string port = std::to_string(FreeUdpPort());
        ASSERT_TRUE(acceptor->Launch(context, onAccept, port, "0.0.0.0"));
        EXPECT_FALSE(log.Contains("Terminating..."));
        // Uses the same port again, so it can succeed only if the first listener has been closed
        // by then. The log check before it shows that a first launch terminates nothing.
        ASSERT_TRUE(acceptor->Launch(context, onAccept, port, "0.0.0.0"));
        EXPECT_TRUE(log.Contains("Terminating...", orvandel::Core::Logging::kDebug));
        EXPECT_TRUE(log.Contains("Terminated.", orvandel::Core::Logging::kDebug));
        Dialled d = Dial("127.0.0.1", uint16_t(std::stoi(port)));
        ASSERT_TRUE(d.transport);
        EXPECT_EQ(d.peerName, "node 77");
        // Terminating the acceptor ends the channels accepted through it.
        int err = 0;
        // A QUIC peer learns of a stream from the first frame on it, so the byte makes sure that
        // the acceptor has something to accept.
        ASSERT_EQ(d.transport->GetSocket()->Write("x", 1, &err), 1);
        // Acceptance happens on another thread and may come after the write returns, hence the
        // polling under the lock.
        ASSERT_TRUE(Eventually([&] {
            std::lock_guard<std::mutex> lock(m);
            return accepted.size() == 1;
        }));
        acceptor->Terminate();
        char c;
        EXPECT_EQ(d.transport->GetSocket()->Read(&c, 1, &err), -1);
        // The accepted transport was not terminated itself; it lost its connection through the
        // acceptor.
        EXPECT_FALSE(accepted[0]->IsConnected());
        accepted[0]->Terminate();
        d.transport->Terminate();
        node.Stop();
    }
    EXPECT_TRUE(AllReleased(threads));
}

TEST(QuicAcceptor, LaunchFailuresAreReportedNotThrown) {
    const size_t threads = ThreadCount();
    // Occupies a UDP port for the whole test, which the third case then tries to listen on.
    QuicNode busy;
    ASSERT_TRUE(busy.Start());
    struct Case {
        std::string port;
        bool certificate;
        const char* line;
    };
    // The cases fail at three different stages: reading the port, loading the credential and
    // starting the listener. The log line shows which one was reached.
    const std::vector<Case> cases = {
        {"abc", true, "Port 'abc' is not a number"},
        {std::to_string(FreeUdpPort()), false, "ConfigurationLoadCredential failed, 0x"},
        {std::to_string(busy.port), true, "ListenerStart failed, 0x"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        auto acceptor = orvandel::Net::QuicAcceptor::Create();
        orvandel::SSL::Context context = orvandel::SSL::CreateContextEC(c.certificate ? "5" : "");
        // Starts as true so that a Launch() that throws before assigning fails the check below
        // too.
        bool launched = true;
        EXPECT_NO_THROW(
            launched = acceptor->Launch(
                context, [](QUIC_HANDLE*, QUIC_HANDLE*, std::string) { return false; }, c.port, "0.0.0.0"));
        EXPECT_FALSE(launched) << c.line;
        EXPECT_TRUE(log.Contains(c.line, orvandel::Core::Logging::kError)) << c.line;
        // A failed launch must leave nothing behind that Terminate() cannot release, as the thread
        // count at the end confirms.
        acceptor->Terminate();
    }
    // The node is still in scope at the final check, so Stop() itself has to release its threads.
    busy.Stop();
    EXPECT_TRUE(AllReleased(threads));
}

// The two factories treat missing handles differently: the transport factory returns a null
// pointer, while the socket factory returns an unconnected socket that still knows its type and
// name.
TEST(QuicTransportFactory, NeedsBothHandles) {
    EXPECT_EQ(orvandel::Net::CreateQuicTransport("none", nullptr, nullptr, true), nullptr);
    auto socket = orvandel::Net::CreateQuicSocket("none", nullptr, nullptr);
    ASSERT_TRUE(socket);
    EXPECT_FALSE(socket->IsConnected());
    EXPECT_EQ(socket->GetType(), orvandel::IO::kSocketQuic);
    EXPECT_EQ(socket->GetName(), "none");
}

}  // namespace
