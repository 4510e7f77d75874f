/*
 * Launches a viewer session at a host and port on the loopback interface and checks how it
 * connects. TlsSharer plays the other end: its thread accepts a connection and completes the TLS
 * handshake, and Accepted hands the transport to the test, which then speaks the protocol over it
 * with Write and Read. What the session does shows up in the journal and the log. The
 * certificate's node decides the outcome: the expected node gets monitors and frames through,
 * another one is turned away.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "common/Net/SSLSocket.h"
#include "common/SSL/Context.h"
#include "rdc/RDCClientBackend.h"
#include "rdc/RDCMessages.h"
#include "tests/rdc/LogCapture.h"
#include "tests/rdc/SessionSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/Loopback.h"

namespace {

using namespace corvane::rdc::protocol;
using namespace rdctest;

// A sharer reached by host and port: accepts one TLS connection with its node certificate.
struct TlsSharer {
    explicit TlsSharer(const std::string& node) {
        // Started in the constructor body, when the members the thread uses already exist; in the
        // initializer list it would run before lock and ready, which are declared after it.
        server = std::thread([this, node] {
            const int fd = listener.Accept();
            if (fd < 0)
                return;
            auto t = orvandel::Net::CreateSSLTransport("sharer", fd, orvandel::SSL::CreateContextEC(node),
                                                       true, nullptr);
            if (!t)
                ::close(fd);
            // done is set even when the handshake failed, so Accepted returns an empty transport
            // at once and does not wait out its ten seconds.
            std::lock_guard<std::mutex> guard(lock);
            transport = t;
            done = true;
            ready.notify_all();
        });
    }
    ~TlsSharer() {
        // Joining first means transport can be read without the lock.
        server.join();
        if (transport)
            transport->Terminate();
    }
    // The accepted transport once the handshake ended; empty when it failed.
    orvandel::IO::Transport::Ptr Accepted() {
        std::unique_lock<std::mutex> guard(lock);
        ready.wait_for(guard, std::chrono::seconds(10), [this] { return done; });
        return transport;
    }

    kstest::Listener listener;
    std::thread server;
    std::mutex lock;
    std::condition_variable ready;
    bool done = false;
    orvandel::IO::Transport::Ptr transport;
};

bool Write(const orvandel::IO::Transport::Ptr& transport, const BufferPtr& message) {
    int err = 0;
    return orvandel::IO::WriteAll(transport->GetSocket(), reinterpret_cast<const char*>(message->data()),
                                  message->size(), &err) == static_cast<int>(message->size());
}

std::vector<uint8_t> Read(const orvandel::IO::Transport::Ptr& transport, size_t n) {
    std::vector<uint8_t> out(n);
    int err = 0;
    const int got =
        orvandel::IO::ReadAll(transport->GetSocket(), reinterpret_cast<char*>(out.data()), n, &err);
    // A failure or an end before the first byte gives an empty vector, which the refusal test
    // relies on.
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
}

void LaunchTo(const std::shared_ptr<RDCClientBackend>& session, int port, uint64_t node,
              const std::shared_ptr<Journal>& journal) {
    // True says only that the launch was started: it is also expected by the tests where the
    // connection is refused or nobody listens.
    EXPECT_TRUE(session->Launch(
        "127.0.0.1", std::to_string(port), node, EncodingType::JPEG, 70, false, 10,
        [journal](const TQ::Screen_Capture::Monitor& m, void* view, unsigned value) {
            journal->Add(Event{"report", static_cast<uint32_t>(m.Id), value, 0, 0, 0, 0, view});
        },
        [] {}));
}

TEST_F(SessionTest, HostAndPortLaunchSpeaksTlsWithTheExpectedNode) {
    TlsSharer tls("4242");
    LaunchTo(session, tls.listener.port, 4242, journal);
    auto transport = tls.Accepted();
    ASSERT_TRUE(transport);
    ASSERT_TRUE(Write(transport, MonitorsMessage::Build({Screen(1, 64, 64)})));
    ASSERT_TRUE(journal->WaitFor("report", 1));
    EXPECT_EQ(journal->Of("report")[0].monitor, 1u);

    auto update = FrameUpdateMessage::Build();
    AppendRect(update, 1, 0, 0, 2, 2, EncodingType::Raw, 9, RawPixels(2, 2, 1));
    ASSERT_TRUE(Write(transport, update));
    // Three little-endian 32-bit numbers; the last two are the 1 and the 9 given to AppendRect.
    EXPECT_EQ(Hex(Read(transport, 12)), "0B 00 00 00 01 00 00 00 09 00 00 00");
    ASSERT_TRUE(journal->WaitFor("frame", 1));
}

TEST_F(SessionTest, HostAndPortLaunchRefusesAnotherNode) {
    LogCapture log;
    TlsSharer tls("4243");
    LaunchTo(session, tls.listener.port, 4242, journal);
    auto transport = tls.Accepted();
    // The handshake succeeds on the sharer's side even with the wrong node; the viewer drops the
    // connection after it.
    ASSERT_TRUE(transport);
    // The viewer closes the connection: the sharer's read fails.
    EXPECT_TRUE(Read(transport, 1).empty());
    EXPECT_TRUE(kstest::Eventually([&] { return log.Count("not node 4242") == 1; }));
    EXPECT_FALSE(session->GetConnection());
    EXPECT_TRUE(journal->Events().empty());
}

TEST_F(SessionTest, HostAndPortLaunchWithoutAListenerGivesUp) {
    LogCapture log;
    const int port = kstest::FreeTcpPort();
    LaunchTo(session, port, 4242, journal);
    EXPECT_TRUE(kstest::Eventually([&] { return log.Count("cannot connect") == 1; }, 40000));
    EXPECT_FALSE(session->GetConnection());
}

}  // namespace
