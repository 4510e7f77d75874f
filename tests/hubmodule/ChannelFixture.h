#pragma once

// This process's channel manager logged in to a test hub as node 42, inside a private network
// namespace. The hub link is started once per program (it trusts the program's own authority);
// each test gets a hub of its own, and its channels and the link are closed at its end.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/IO/Transport.h"
#include "common/Net/QuicConnector.h"
#include "common/Net/QuicSocket.h"
#include "common/Net/UDPHolePuncher.h"
#include "hubmodule/Connections.h"
#include "hubmodule/ConnectionsImpl.h"
#include "hubmodule/Protocol.h"
#include "tests/hubmodule/HubFixture.h"
#include "tests/support/Coturn.h"
#include "tests/support/NetNamespace.h"

namespace kstest {

// Descriptors and threads of this process.
struct Footprint {
    int fds = 0;
    int threads = 0;
    static Footprint Now() {
        Footprint f;
        if (DIR* d = opendir("/proc/self/fd")) {
            while (dirent* e = readdir(d))
                f.fds += e->d_name[0] != '.';
            closedir(d);
            --f.fds;  // the directory's own descriptor
        }
        f.threads = ThreadCount();
        return f;
    }
    std::string Text() const {
        return std::to_string(fds) + " descriptors, " + std::to_string(threads) + " threads";
    }
};

// Whether the process comes back to base within timeoutMs, but for extraFds descriptors that
// the test's own peers still hold.
inline bool BackTo(const Footprint& base, int extraFds = 0, int timeoutMs = 20000) {
    return Eventually(
        [&] {
            const Footprint now = Footprint::Now();
            return now.fds <= base.fds + extraFds && now.threads <= base.threads;
        },
        timeoutMs);
}

// One message up to and including its NUL from the transport; what came before a failure
// otherwise, "(no answer)" when nothing ended within timeoutMs.
inline std::string RecvGreeting(const orvandel::IO::Transport::Ptr& transport, int timeoutMs = 20000) {
    auto got = std::make_shared<std::promise<std::string>>();
    transport->RecvUntil(
        '\0', [got](const char* data, size_t len, int) { got->set_value(std::string(data, len)); });
    auto future = got->get_future();
    if (future.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready)
        return "(no answer)";
    return future.get();
}

// Whether the transport took all of text.
inline bool SendText(const orvandel::IO::Transport::Ptr& transport, const std::string& text) {
    return transport->Send(text.data(), text.size()) == static_cast<int>(text.size());
}

// What the hub protocol's result listeners hear: "code gid uid nid" per call. The listener
// holds the record too: a notice that took its copy of the listeners before the unsubscribe may
// still call it.
struct ResultRecorder {
    ResultRecorder() {
        id = Protocol::instance().subscribe([log = log](const std::string& code, const std::string& gid,
                                                        const std::string& uid, const std::string& nid) {
            std::lock_guard<std::mutex> l(log->mutex);
            log->calls.push_back(code + " " + gid + " " + uid + " " + nid);
        });
    }
    ~ResultRecorder() { Protocol::instance().unsubscribe(id); }
    ResultRecorder(const ResultRecorder&) = delete;
    ResultRecorder& operator=(const ResultRecorder&) = delete;
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> l(log->mutex);
        return log->calls;
    }
    // How often call was heard so far.
    size_t Count(const std::string& call) {
        const std::vector<std::string> c = Calls();
        return static_cast<size_t>(std::count(c.begin(), c.end(), call));
    }
    bool Heard(const std::string& call, int timeoutMs = 60000) {
        return Eventually([&] { return Count(call) > 0; }, timeoutMs);
    }
    struct Log {
        std::mutex mutex;
        std::vector<std::string> calls;
    };
    const std::shared_ptr<Log> log = std::make_shared<Log>();
    uint64_t id;
};

class NodeLinkTest : public ::testing::Test {
protected:
    static constexpr int kWaitLimitMs = 20000;

    static void SetUpTestSuite() {
        static bool started = [] {
            static TempDir dir;
            ca().Trust(dir / "trusted-ca.pem");
            Hub::instance().start();
            return true;
        }();
        (void)started;
    }

    // A hub of the test's own, answering every login with node id 42; the manager logs in and
    // is ready once its peer listener is up and the hub has its node_info.
    void LogIn() {
        ASSERT_TRUE(PrivateNetwork());
        TestHub::Options options;
        options.ca = &ca();
        hub_.reset(new TestHub(options));
        Setting("server_host", "localhost");
        Setting("hub_port", std::to_string(hub_->Port()));
        Setting("p2p_port", std::to_string(FreeTcpPort()));
        Setting("upnp_flags", "0");
        AnswerLogins();
        ASSERT_TRUE(Hub::instance().login("token", false));
        ASSERT_TRUE(Eventually([&] { return !manager_.get_p2p_port().empty(); }, kWaitLimitMs));
        ASSERT_TRUE(hub_->WaitFor([](const TestHub::State& s) { return s.FramesOf("node_info") >= 1; },
                                  kWaitLimitMs));
    }

    // The hub answers every login with node id 42.
    void AnswerLogins() {
        hub_->On("login", [](const Json::Value& req) {
            return TestHub::Replies{TestHub::ReplyTo(req, Members({{"_e", "ok"}, {"nid", "42"}}))};
        });
    }

    // coturn on loopback as the manager's STUN server.
    void StartStun() {
        stun_.reset(new Coturn("127.0.0.1"));
        ASSERT_TRUE(stun_->Ready()) << stun_->Output();
        // Left on loopback afterwards: an empty setting would name the built-in server.
        Setting("stun_addr", stun_->Address());
    }

    // A puncher of the test's own, on a port of its own, meets the manager's punched port for
    // channel chid, to which the manager is told the puncher's address; true when they met.
    bool PunchTowards(const std::string& chid, const std::string& port) {
        boost::shared_ptr<orvandel::Net::NATT::UDPHolePuncher> far =
            orvandel::Net::NATT::UDPHolePuncher::Create(stun_->Address());
        boost::asio::ip::address_v4 far_ip;
        unsigned short far_port = 0;
        EXPECT_TRUE(far->Bind(far_ip, far_port));
        auto punched = std::make_shared<std::promise<int>>();
        far->Launch("127.0.0.1", port, [punched](int fd, std::string) { punched->set_value(fd); });
        EXPECT_TRUE(manager_.connect_udp(chid, "127.0.0.1:" + std::to_string(far_port), "tag-u"));
        auto far_fd = punched->get_future();
        if (far_fd.wait_for(std::chrono::milliseconds(kWaitLimitMs)) != std::future_status::ready)
            return false;
        const int fd = far_fd.get();
        if (fd > 0)
            close(fd);
        return fd > 0;
    }

    // A QUIC stream of the test's own to 127.0.0.1:port as a transport named name; null when
    // none came. Its connector stays until EndQuicClients.
    orvandel::IO::Transport::Ptr QuicClient(const std::string& port, const std::string& name) {
        auto made = std::make_shared<std::promise<orvandel::IO::Transport::Ptr>>();
        quic_connectors_.push_back(orvandel::Net::QuicConnector::Create());
        if (!quic_connectors_.back()->Connect(
                "127.0.0.1", port,
                [made, name](QUIC_HANDLE* connection, QUIC_HANDLE* stream, std::string) {
                    orvandel::IO::Transport::Ptr t =
                        connection && stream
                            ? orvandel::Net::CreateQuicTransport(name, connection, stream, false)
                            : nullptr;
                    made->set_value(t);
                    return t != nullptr;
                },
                0, kWaitLimitMs))
            return nullptr;
        auto future = made->get_future();
        if (future.wait_for(std::chrono::milliseconds(kWaitLimitMs + 5000)) != std::future_status::ready)
            return nullptr;
        return future.get();
    }

    void EndQuicClients() {
        for (const auto& connector : quic_connectors_)
            connector->Terminate();
        quic_connectors_.clear();
    }

    // Closes the test's channels on the given manager.
    void CloseChannels(Connections::Impl& manager) {
        for (const std::string& chid : chids_)
            manager.close_channel(chid, false);
    }

    void CloseLink() {
        Hub::instance().close();
        hub_.reset();
    }

    static TestCA& ca() {
        static TestCA ca;
        return ca;
    }

    // Channel ids are unique in the program, so that a test run after another never meets a
    // channel of it.
    std::string Chid() {
        static int next = 100;
        chids_.push_back(std::to_string(next++));
        return chids_.back();
    }

    Connections::Impl& manager_ = *Connections::table();
    std::unique_ptr<TestHub> hub_;
    std::vector<std::string> chids_;
    std::unique_ptr<Coturn> stun_;
    std::vector<boost::shared_ptr<orvandel::Net::QuicConnector>> quic_connectors_;
};

}  // namespace kstest
