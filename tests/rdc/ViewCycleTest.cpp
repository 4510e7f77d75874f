// Our viewing session against the sharing side (a capture that captures nothing, fed by the
// test), started, watched and stopped again and again: nothing of a cycle may stay behind.
#include <gtest/gtest.h>

#include "common/IO/TransportImpl.h"
#include "tests/desktop/Servers.h"
#include "tests/rdc/SessionSupport.h"
#include "tests/rdc/SharingSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"
#include "tests/support/Threads.h"

namespace {

using namespace sharingtest;
using corvane::rdc::protocol::EncodingType;

class ViewCycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        WithoutDesktop(env, tmp);
        previous_ = RDCClientBackend::SetFrontendFactory(
            [this](uint32_t id,
                   std::shared_ptr<RDCClientBackend> backend) -> std::shared_ptr<RDCClientFrontendBase> {
                auto frontend = std::make_shared<rdctest::RecordingFrontend>(id, std::move(backend), journal);
                std::lock_guard<std::mutex> guard(lock_);
                made_.push_back(frontend);
                return frontend;
            });
    }
    void TearDown() override {
        EXPECT_TRUE(EndServer(server));
        RDCClientBackend::SetFrontendFactory(previous_);
    }
    // Lets go of the frontends made so far (each holds its session); weak references stay.
    std::vector<std::weak_ptr<rdctest::RecordingFrontend>> ForgetFrontends() {
        std::vector<std::shared_ptr<rdctest::RecordingFrontend>> made;
        {
            std::lock_guard<std::mutex> guard(lock_);
            made.swap(made_);
        }
        return std::vector<std::weak_ptr<rdctest::RecordingFrontend>>(made.begin(), made.end());
    }
    RDCClientBackend::MonitorChanged Reports() {
        return [j = journal](const TQ::Screen_Capture::Monitor& m, void* view, unsigned value) {
            j->Add(rdctest::Event{"report", static_cast<uint32_t>(m.Id), value, 0, 0, 0, 0, view});
        };
    }

    desktoptest::ScopedEnv env;
    kstest::TempDir tmp;
    ScopedCapture capture;
    std::shared_ptr<rdctest::Journal> journal = std::make_shared<rdctest::Journal>();
    std::shared_ptr<RDCServer> server = std::make_shared<RDCServer>();

private:
    RDCClientBackend::FrontendFactory previous_;
    std::mutex lock_;
    std::vector<std::shared_ptr<rdctest::RecordingFrontend>> made_;
};

// The cycles take turns: a socket pair handed to the session as a channel would be, ended by
// Terminate; the sharer reached by host and port over TLS (the session's connection thread);
// a socket pair again, the session ended by closing its last window (its ending thread).
TEST_F(ViewCycleTest, StartViewStopCyclesLeaveNothingBehind) {
    const auto monitor = TestMonitor(1, 0, 64, 48, 0, 0);
    const Picture red(64, 48, 0, 0, 255);
    const size_t threads = kstest::ThreadCount();
    const size_t descriptors = DescriptorCount();
    std::vector<std::weak_ptr<RDCClientBackend>> sessions;
    std::vector<std::weak_ptr<RDCConnection>> connections;
    std::vector<std::weak_ptr<rdctest::RecordingFrontend>> frontends;
    for (int cycle = 0; cycle < 50; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const bool tls = cycle % 3 == 1, closeWindow = cycle % 3 == 2;
        ASSERT_TRUE(server->Launch(EncodingType::JPEG, 70, false, 10));
        auto connection = server->CreateConnection(boost::function<void()>());
        auto session = std::make_shared<RDCClientBackend>();
        std::atomic<int> ended{0};
        std::unique_ptr<rdctest::Channel<>> pair;
        std::unique_ptr<TlsAcceptor> acceptor;
        if (tls) {
            acceptor = std::make_unique<TlsAcceptor>("7001", server, connection);
            ASSERT_TRUE(session->Launch("127.0.0.1", std::to_string(acceptor->listener.port), 7001,
                                        EncodingType::JPEG, 70, false, 10, Reports(), [&] { ++ended; }));
        } else {
            pair = std::make_unique<rdctest::Channel<>>("pair");
            server->AddTransport(connection, pair->MakeTransport(), 10);
            ASSERT_TRUE(session->Launch(EncodingType::JPEG, 70, false, 10, Reports(), [&] { ++ended; }));
            session->AddTransport(orvandel::IO::TransportImpl::Create(pair->peer), 10);
        }
        // The sharer's monitor list changes once the viewer is connected.
        const size_t reports = journal->Of("report").size();
        ASSERT_TRUE(kstest::Eventually(
            [&] {
                server->UpdateMonitors({});
                server->UpdateMonitors({monitor});
                return journal->WaitFor("report", reports + 1, 100);
            },
            20000));
        // Watched: pictures of the monitor reach the session's frontend.
        const size_t frames = journal->Of("frame").size();
        const std::set<uint32_t> watched{1};
        ASSERT_TRUE(kstest::Eventually([&] { return session->SetOptions(~0u, ~0u, ~0u, ~0u, ~0u, &watched); }));
        ASSERT_TRUE(kstest::Eventually(
            [&] {
                capture.last()->newFrame(red.image, monitor, true);
                return journal->Of("frame").size() > frames;
            },
            20000));

        if (closeWindow) {
            session->OnWindowClosed(1);
            ASSERT_TRUE(kstest::Eventually([&] { return ended.load() == 1; }));
        }
        session->Terminate();
        EXPECT_EQ(ended, 1);
        EXPECT_EQ(session->GetState(), RDCClientBackend::State::Stopped);
        sessions.push_back(session);
        session.reset();
        server->Terminate();
        connections.push_back(connection);
        connection.reset();
        acceptor.reset();
        pair.reset();
        for (const auto& frontend : ForgetFrontends())
            frontends.push_back(frontend);
        // The TLS connector's own thread may still be on its way out after its callback.
        ASSERT_TRUE(kstest::ThreadCountBecomes(threads))
            << kstest::ThreadCount() << " threads, " << threads << " at the start";
    }
    EXPECT_EQ(DescriptorCount(), descriptors);
    for (const auto& weak : sessions)
        EXPECT_TRUE(weak.expired());
    for (const auto& weak : connections)
        EXPECT_TRUE(weak.expired());
    for (const auto& weak : frontends)
        EXPECT_TRUE(weak.expired());
    EXPECT_EQ(frontends.size(), 50u);
}

}  // namespace
