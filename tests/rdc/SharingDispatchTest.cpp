// The sharing side's receive dispatcher, driven by a scripted viewer over socket pairs, with
// recorded input and a capture configuration that starts nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <filesystem>
#include <fstream>

#include "rdc/RDCFileTransfer.h"
#include "tests/desktop/Servers.h"
#include "tests/rdc/LogCapture.h"
#include "tests/rdc/SharingSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"
#include "tests/support/Threads.h"

namespace {

using namespace sharingtest;
using corvane::rdc::protocol::FrameUpdateRequestMessage;
using corvane::rdc::protocol::Get16;
using corvane::rdc::protocol::Get32;
using corvane::rdc::protocol::KeyEventMessage;
using corvane::rdc::protocol::PointerEventMessage;
using corvane::rdc::protocol::Put16;
using corvane::rdc::protocol::Put32;

// Session options as raw bytes: b[0] is byte 1 (frame rate) and so on to b[5] (encoding); no
// list means count 0xFFFF.
std::vector<uint8_t> Options(std::vector<uint8_t> b, const std::vector<uint32_t>* monitors = nullptr) {
    std::vector<uint8_t> m(12, 0);
    m[0] = 10;
    for (size_t i = 0; i < 6; ++i)
        m[1 + i] = b[i];
    Put16(m.data() + 8, monitors ? static_cast<uint16_t>(monitors->size()) : 0xFFFF);
    if (monitors)
        for (uint32_t id : *monitors) {
            m.resize(m.size() + 4);
            Put32(m.data() + m.size() - 4, id);
        }
    return m;
}

std::vector<uint32_t> EchoedMonitors(const Message& echo) {
    std::vector<uint32_t> ids;
    for (size_t i = 0; i + 4 <= echo.payload.size(); i += 4)
        ids.push_back(Get32(echo.payload.data() + i));
    return ids;
}

// No display: the monitor list a viewer gets first is empty and predictable.
class SharingDispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        WithoutDesktop(env, tmp);
    }
    void TearDown() override { EXPECT_TRUE(EndServer(server)); }

    // A connection over one new viewer; the first message (monitors) is read.
    RDCConnectionPtr Connect(Viewer& viewer, std::atomic<int>* ended = nullptr) {
        auto connection = server->CreateConnection([ended] {
            if (ended)
                ++*ended;
        });
        server->AddTransport(connection, viewer.Transport(), 10);
        Message first;
        EXPECT_TRUE(viewer.Next(first));
        EXPECT_EQ(first.kind(), MessageKind::Monitors);
        return connection;
    }

    desktoptest::ScopedEnv env;
    kstest::TempDir tmp;
    ScopedInjector injector;
    std::shared_ptr<RDCServer> server = std::make_shared<RDCServer>();
};

TEST_F(SharingDispatchTest, KeysReachTheDesktopOnlyAsPressedReleasePairs) {
    rdctest::LogCapture log(5);
    Viewer viewer;
    Connect(viewer);
    viewer.Send(KeyEventMessage::Build(0x04, true));
    viewer.Send(KeyEventMessage::Build(0x04, false));
    viewer.Send(KeyEventMessage::Build(0x04, false));   // a second release
    viewer.Send(KeyEventMessage::Build(0x105, false));  // never pressed
    viewer.Send(KeyEventMessage::Build(0x1E, true));    // only the low byte is the key
    ASSERT_TRUE(viewer.Sync());
    EXPECT_EQ(injector.journal.Lines(), (std::vector<std::string>{"key+4", "key-4", "key+30"}));
    EXPECT_EQ(log.Count("skip input 4"), 1u);
    EXPECT_EQ(log.Count("skip input 261"), 1u);
}

TEST_F(SharingDispatchTest, PointerMessagesInjectMotionWheelAndChangedButtons) {
    struct Step {
        int16_t x, y;
        uint16_t mask;
        std::vector<std::string> injected;
    };
    const std::vector<std::vector<Step>> scripts = {
        // Wheel steps move nothing.
        {{100, -2, 0x8, {"scroll 0,-2"}}, {3, 50, 0x10, {"scroll 3,0"}}},
        // -1 in either coordinate is no position; buttons are still compared.
        {{-1, 40, 0x0, {}}, {-1, 40, 0x1, {"button+0"}}, {50, -1, 0x0, {"button-0"}}},
        // Only the changed button goes; the wheel bits are never stored.
        {{10, 20, 0x1, {"move 10,20", "button+0"}},
         {10, 20, 0x21, {"move 10,20", "button+3"}},
         {0, 1, 0x29, {"scroll 0,1"}},
         {11, 21, 0x0, {"move 11,21", "button-0", "button-3"}}},
        // Every button, in order left, middle, right, forward, back.
        {{1, 1, 0x67, {"move 1,1", "button+0", "button+1", "button+2", "button+3", "button+4"}},
         {1, 1, 0x0, {"move 1,1", "button-0", "button-1", "button-2", "button-3", "button-4"}}},
        // The double-click marker adds no press and leaves the stored buttons alone.
        {{5, 5, 0x8001, {"move 5,5"}},
         {5, 5, 0x0, {"move 5,5"}},
         {5, 5, 0x1, {"move 5,5", "button+0"}},
         {5, 5, 0x8001, {"move 5,5"}},
         {5, 5, 0x0, {"move 5,5", "button-0"}}},
    };
    for (size_t s = 0; s < scripts.size(); ++s) {
        SCOPED_TRACE("script " + std::to_string(s));
        Viewer viewer;
        auto connection = Connect(viewer);
        for (const auto& step : scripts[s]) {
            injector.journal.Clear();
            viewer.Send(PointerEventMessage::Build(step.x, step.y, step.mask));
            ASSERT_TRUE(viewer.Sync());
            EXPECT_EQ(injector.journal.Lines(), step.injected) << "mask " << step.mask;
        }
        server->TerminateConnection(connection);
    }
}

TEST_F(SharingDispatchTest, SessionOptionsChangeTheConnectionAndAreEchoed) {
    ScopedCapture capture;
    server->Launch(corvane::rdc::protocol::VP8, 70, false, 10);
    auto manager = capture.last()->manager;
    Viewer viewer;
    auto connection = Connect(viewer);
    Message echo;

    // Encodings 101 and 102 are refused; the options still echo.
    viewer.SendBytes(Options({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 101}));
    ASSERT_TRUE(viewer.NextOf(MessageKind::SessionConfig, echo));
    EXPECT_EQ(echo.header.SessionEncoding, 104);
    EXPECT_EQ(connection->Encoding, 104);
    EXPECT_EQ(echo.header.Count, 0xFFFF);

    // Rates: byte 2 = 50 is a mouse rate of 20, so 50 ms; a frame rate of 25 is 40 ms.
    viewer.SendBytes(Options({25, 50, 0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_TRUE(viewer.NextOf(MessageKind::SessionConfig, echo));
    EXPECT_EQ(manager->mouseMs, 50);
    EXPECT_EQ(manager->frameMs, 40);
    EXPECT_EQ(connection->FrameRate, 25);
    EXPECT_EQ(echo.header.FrameRate, 25);

    // Zero rates change nothing.
    viewer.SendBytes(Options({0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_TRUE(viewer.NextOf(MessageKind::SessionConfig, echo));
    EXPECT_EQ(manager->mouseMs, 50);
    EXPECT_EQ(manager->frameMs, 40);
    EXPECT_EQ(connection->FrameRate, 25);

    // Quality, switches and encoding.
    viewer.SendBytes(Options({0xFF, 0xFF, 40, 1, 1, 100}));
    ASSERT_TRUE(viewer.NextOf(MessageKind::SessionConfig, echo));
    EXPECT_EQ(connection->Quality, 40);
    EXPECT_TRUE(connection->DisableUIEffects);
    EXPECT_TRUE(connection->AdjustResolution);
    EXPECT_EQ(connection->Encoding, 100);
    EXPECT_EQ(echo.header.Quality, 40);
    EXPECT_EQ(echo.header.DisableUIEffects, 1);
    EXPECT_EQ(echo.header.SessionEncoding, 100);
    EXPECT_TRUE(capture.last()->HasFrameChanged());

    // A monitor list is echoed ascending, each once, and asks for whole frames.
    server->UpdateMonitors({TestMonitor(3, 0, 800, 600, 0, 0), TestMonitor(7, 1, 800, 600, 800, 0)});
    const std::vector<uint32_t> listed = {7, 3, 7};
    viewer.SendBytes(Options({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, &listed));
    ASSERT_TRUE(viewer.NextOf(MessageKind::SessionConfig, echo));
    EXPECT_EQ(EchoedMonitors(echo), (std::vector<uint32_t>{3, 7}));
    EXPECT_TRUE(connection->HasMonitor(3));
    EXPECT_TRUE(connection->HasMonitor(7));
    EXPECT_TRUE(connection->FullFrameWanted[3]);

    // 0xFFFF keeps the list; 0 empties it.
    viewer.SendBytes(Options({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_TRUE(viewer.NextOf(MessageKind::SessionConfig, echo));
    EXPECT_EQ(echo.header.Count, 0xFFFF);
    EXPECT_TRUE(connection->HasMonitor(7));
    const std::vector<uint32_t> none;
    viewer.SendBytes(Options({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, &none));
    ASSERT_TRUE(viewer.NextOf(MessageKind::SessionConfig, echo));
    EXPECT_EQ(echo.header.Count, 0);
    EXPECT_FALSE(connection->HasMonitor(7));
}

TEST_F(SharingDispatchTest, EncodingSwitchWithoutLaunchOnlyUpdatesTheConnection) {
    Viewer viewer;
    auto connection = Connect(viewer);
    viewer.SendBytes(Options({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 100}));
    Message echo;
    ASSERT_TRUE(viewer.NextOf(MessageKind::SessionConfig, echo));
    EXPECT_EQ(connection->Encoding, 100);
    EXPECT_EQ(echo.header.SessionEncoding, 100);
}

TEST_F(SharingDispatchTest, FrameRequestsAcknowledgementsAndModes) {
    Viewer viewer;
    auto connection = Connect(viewer);
    auto before = connection->GetCodec(1);
    viewer.Send(FrameUpdateRequestMessage::Build(0, 1, 0, 0, 0, 0));
    viewer.SendBytes({102});
    ASSERT_TRUE(viewer.Sync());
    // The request starts the monitor's stream afresh and asks for a whole frame.
    EXPECT_NE(connection->GetCodec(1), before);
    EXPECT_TRUE(connection->FullFrameWanted[1]);
    EXPECT_EQ(connection->Mode, 2);
    viewer.SendBytes({101});
    ASSERT_TRUE(viewer.Sync());
    EXPECT_EQ(connection->Mode, 1);
}

TEST_F(SharingDispatchTest, UnknownTypesAreSkippedByTheirTypeByteAlone) {
    Viewer viewer;
    Connect(viewer);
    viewer.SendBytes({0, 1, 2, 16, 99, 103, 255});
    // Type 100 has a 16-byte header of its own, read and ignored.
    std::vector<uint8_t> reserved(16, 0xAA);
    reserved[0] = 100;
    viewer.SendBytes(reserved);
    viewer.Send(KeyEventMessage::Build(0x04, true));
    ASSERT_TRUE(viewer.Sync());
    EXPECT_EQ(injector.journal.Lines(), (std::vector<std::string>{"key+4"}));
}

TEST_F(SharingDispatchTest, CutHeadersAndPayloadsEndTheTransport) {
    // Type byte, bytes of the fixed header to send, and a payload length to announce but cut.
    struct Cut {
        uint8_t type;
        size_t header;
        size_t sent;
        uint32_t announced;  // at offset 4 (text), 16 (image), 8 (entry, chunk), 16 (offer), 20 (range data)
        size_t lengthAt;
    };
    const std::vector<Cut> cuts = {
        {3, 16, 9, 0, 0},     {4, 8, 3, 0, 0},      {5, 8, 5, 0, 0},     {6, 8, 7, 0, 0},
        {6, 8, 8, 10, 4},     {7, 20, 12, 0, 0},    {7, 20, 20, 10, 16}, {8, 12, 6, 0, 0},
        {8, 12, 12, 10, 8},   {9, 12, 12, 10, 8},   {10, 12, 11, 0, 0},  {11, 12, 2, 0, 0},
        {12, 20, 19, 0, 0},   {12, 20, 20, 10, 16}, {13, 8, 4, 0, 0},    {14, 24, 23, 0, 0},
        {15, 24, 24, 10, 20}, {100, 16, 15, 0, 0},
    };
    for (const auto& cut : cuts) {
        SCOPED_TRACE("type " + std::to_string(cut.type) + ", " + std::to_string(cut.sent) + " header bytes");
        Viewer viewer;
        std::atomic<int> ended{0};
        Connect(viewer, &ended);
        std::vector<uint8_t> bytes(cut.header, 0);
        bytes[0] = cut.type;
        if (cut.announced)
            Put32(bytes.data() + cut.lengthAt, cut.announced);
        bytes.resize(cut.sent);
        if (cut.announced)
            bytes.push_back('x');  // one byte of the payload
        viewer.SendBytes(bytes);
        viewer.channel.PeerShutdown();
        EXPECT_TRUE(kstest::Eventually([&] { return ended == 1; }));
    }
}

TEST_F(SharingDispatchTest, UnreadableMonitorListCountsAsEmpty) {
    Viewer viewer;
    auto connection = Connect(viewer);
    connection->SetMonitors({1, 2});
    auto bytes = Options({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    Put16(bytes.data() + 8, 2);
    bytes.push_back(1);  // one byte of two ids
    viewer.SendBytes(bytes);
    viewer.channel.PeerShutdown();
    Message echo;
    ASSERT_TRUE(viewer.NextOf(MessageKind::SessionConfig, echo));
    EXPECT_EQ(echo.header.Count, 0);
    EXPECT_FALSE(connection->HasMonitor(1));
}

TEST_F(SharingDispatchTest, EachTransportSendsTheMonitorListAndTheLastOneEndsTheConnection) {
    std::atomic<int> ended{0};
    Viewer direct("direct"), tunnel("tunnel");
    auto connection = server->CreateConnection([&] { ++ended; });
    server->AddTransport(connection, direct.Transport(), 10);
    server->AddTransport(connection, tunnel.Transport(), 1);
    // Each receive thread sends the list, both on the best transport.
    Message first;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(direct.Next(first));
        EXPECT_EQ(first.kind(), MessageKind::Monitors);
    }

    // One transport gone: the connection lives on over the other.
    direct.channel.PeerShutdown();
    ASSERT_TRUE(kstest::Eventually([&] {
        std::lock_guard<std::mutex> guard(connection->ListLock);
        return connection->Transports.size() == 1;
    }));
    EXPECT_EQ(ended, 0);
    tunnel.channel.PeerShutdown();
    EXPECT_TRUE(kstest::Eventually([&] { return ended == 1; }));
}

TEST_F(SharingDispatchTest, CaptureIsPausedWithoutViewers) {
    ScopedCapture capture;
    server->Launch(corvane::rdc::protocol::VP8, 70, false, 10);
    auto manager = capture.last()->manager;
    EXPECT_TRUE(manager->paused);
    Viewer a("a"), b("b");
    auto first = Connect(a);
    EXPECT_FALSE(manager->paused);
    auto second = Connect(b);
    server->TerminateConnection(first);
    EXPECT_FALSE(manager->paused);
    b.channel.PeerShutdown();
    ASSERT_TRUE(kstest::Eventually([&] { return manager->paused.load(); }));
    Viewer c("c");
    Connect(c);
    EXPECT_FALSE(manager->paused);
}

// One viewer switches the desktop effects and the resolution while other viewers come and go:
// each leaving viewer asks whether anyone still wants them switched.
TEST_F(SharingDispatchTest, SwitchesOfOneViewerWhileOthersLeave) {
    ScopedCapture capture;
    server->Launch(corvane::rdc::protocol::VP8, 70, false, 10);
    Viewer switching("switching");
    auto connection = Connect(switching);
    std::atomic<bool> done{false};
    std::thread others([&] {
        while (!done) {
            Viewer other("other");
            auto leaving = Connect(other);
            server->TerminateConnection(leaving);
        }
    });
    Message echo;
    for (int round = 0; round < 40; ++round) {
        const uint8_t on = round % 2;
        switching.SendBytes(Options({0xFF, 0xFF, 0xFF, on, on, 0xFF}));
        ASSERT_TRUE(switching.NextOf(MessageKind::SessionConfig, echo));
        EXPECT_EQ(echo.header.DisableUIEffects, on);
        EXPECT_EQ(echo.header.AdjustResolution, on);
    }
    done = true;
    others.join();
    EXPECT_TRUE(connection->DisableUIEffects);
    EXPECT_TRUE(connection->AdjustResolution);
}

TEST_F(SharingDispatchTest, KeysAndButtonsHeldByAnEndedViewerAreReleased) {
    Viewer viewer;
    std::atomic<int> ended{0};
    Connect(viewer, &ended);
    viewer.Send(KeyEventMessage::Build(0xE0, true));  // left control
    viewer.Send(KeyEventMessage::Build(0x04, true));
    viewer.Send(KeyEventMessage::Build(0x04, false));
    viewer.Send(PointerEventMessage::Build(10, 10, 0x5));
    ASSERT_TRUE(viewer.Sync());
    injector.journal.Clear();
    viewer.channel.PeerShutdown();
    ASSERT_TRUE(kstest::Eventually([&] { return ended == 1; }));
    auto released = injector.journal.Lines();
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (std::vector<std::string>{"button-0", "button-2", "key-224"}));
}

// A desktop that does not take a key yet holds up neither another viewer's messages nor its
// end; what was decided meanwhile reaches the desktop afterwards, in order.
TEST_F(SharingDispatchTest, StalledInjectionHoldsUpNeitherOtherViewersNorTheirEnds) {
    // Shared with the injections, which may outlive a failed test's end.
    auto gatePtr = std::make_shared<Gate>();
    auto injectedPtr = std::make_shared<Journal>();
    Gate& gate = *gatePtr;
    Journal& injected = *injectedPtr;
    corvane::rdc::sharing::Injector stalling;
    stalling.key = [gatePtr, injectedPtr](const InputKeyEvent& e) {
        if (e.key == 0x04)
            gatePtr->Pass();
        injectedPtr->Add(std::string("key") + (e.pressed ? "+" : "-") + std::to_string(e.key));
    };
    const auto previous = corvane::rdc::sharing::SetInjector(stalling);
    std::thread ending;
    struct Restore {
        Gate& gate;
        std::thread& ending;
        const corvane::rdc::sharing::Injector& previous;
        ~Restore() {
            gate.Open();
            if (ending.joinable())
                ending.join();
            corvane::rdc::sharing::SetInjector(previous);
        }
    } restore{gate, ending, previous};

    Viewer stalled("stalled"), other("other");
    Connect(stalled);
    auto second = Connect(other);
    stalled.Send(KeyEventMessage::Build(0x04, true));
    ASSERT_TRUE(kstest::Eventually([&] { return gate.Reached(); }));
    other.Send(KeyEventMessage::Build(0x05, true));
    ASSERT_TRUE(other.Sync());
    ASSERT_TRUE(TerminateReturns(*server, second, ending));
    gate.Open();
    ASSERT_TRUE(injected.WaitCount(3));
    EXPECT_EQ(injected.Lines(), (std::vector<std::string>{"key+4", "key+5", "key-5"}));
}

TEST_F(SharingDispatchTest, TerminateRemovesTheTransferFolderAndServesAgain) {
    const std::string folder = corvane::rdc::GetTransferDirectory();
    ASSERT_FALSE(folder.empty());
    std::filesystem::create_directories(folder + "/5");
    std::ofstream(folder + "/5/left.txt") << "x";
    server->Terminate();
    EXPECT_FALSE(std::filesystem::exists(folder));

    // Still usable: a new viewer gets its monitors and its input is injected.
    Viewer viewer;
    Connect(viewer);
    viewer.Send(KeyEventMessage::Build(0x05, true));
    ASSERT_TRUE(viewer.Sync());
    EXPECT_EQ(injector.journal.Lines(), (std::vector<std::string>{"key+5"}));
}

TEST_F(SharingDispatchTest, TerminateReturnsOnceTheReceiveLoopsHaveEnded) {
    for (int round = 0; round < 3; ++round) {
        const size_t before = kstest::ThreadCount();
        Viewer a("a"), b("b"), c("c");
        Connect(a);
        auto second = Connect(b);
        server->AddTransport(second, c.Transport(), 5);
        Message monitors;
        ASSERT_TRUE(b.Next(monitors));  // sent on the connection's best transport
        EXPECT_EQ(monitors.kind(), MessageKind::Monitors);
        ASSERT_TRUE(a.Sync());
        EXPECT_GE(kstest::ThreadCount(), before + 3);  // a receive loop per transport
        server->Terminate();
        EXPECT_TRUE(kstest::ThreadCountBecomes(before)) << "round " << round;
    }
}

TEST_F(SharingDispatchTest, StartViewStopCyclesLeaveNothingBehind) {
    ScopedCapture capture;
    const size_t threads = kstest::ThreadCount();
    const size_t descriptors = DescriptorCount();
    std::vector<std::weak_ptr<RDCConnection>> ended;
    for (int cycle = 0; cycle < 50; ++cycle) {
        ASSERT_TRUE(server->Launch(corvane::rdc::protocol::VP8, 70, false, 10));
        Viewer viewer;
        auto connection = Connect(viewer);
        ASSERT_TRUE(viewer.Sync());
        ended.push_back(connection);
        server->Terminate();
        connection.reset();
        // A thread let go on its own (its owner ended on it) is joined once it has ended.
        ASSERT_TRUE(kstest::Eventually([&] { return kstest::ThreadCount() == threads; }, 60000))
            << "cycle " << cycle << ": " << kstest::ThreadCount() << " threads, " << threads << " before";
    }
    EXPECT_EQ(DescriptorCount(), descriptors);
    for (const auto& weak : ended)
        EXPECT_TRUE(weak.expired());
}

TEST_F(SharingDispatchTest, BroadcastReachesAcceptedConnectionsAndEndsFailingOnes) {
    Viewer a("a");
    auto first = Connect(a);
    // A viewer whose writes fail after its (empty) monitor list.
    rdctest::Channel<rdctest::FailingSocket> failing("failing", 4, nullptr);
    std::atomic<int> endedB{0};
    auto second = server->CreateConnection([&] { ++endedB; });
    server->AddTransport(second, failing.MakeTransport(), 10);
    ASSERT_EQ(failing.PeerRead(4).size(), 4u);

    rdctest::LogCapture log;
    auto text = corvane::rdc::protocol::CutTextMessage::Build(3, "hello");
    server->BroadcastMessage(
        text, [&](std::shared_ptr<RDCConnection> c) { return c == first; }, false);
    Message got;
    ASSERT_TRUE(a.NextOf(MessageKind::CutText, got));
    EXPECT_EQ(std::string(got.payload.begin(), got.payload.end()), "hello");
    EXPECT_EQ(endedB, 0);

    server->BroadcastMessage(
        text, [](std::shared_ptr<RDCConnection>) { return true; }, false);
    // Ended by whichever thread gets there first: the broadcast's, or the connection's receive
    // loop, whose read fails as soon as the broadcast has closed the transport.
    EXPECT_TRUE(kstest::Eventually([&] { return endedB == 1; }));
    EXPECT_EQ(log.Count("send failed"), 1u);
    ASSERT_TRUE(a.NextOf(MessageKind::CutText, got));
    EXPECT_THROW(server->BroadcastMessage(text, RDCServer::Predicate(), false), std::bad_function_call);
}

}  // namespace

// The hub's work loop hands the process-wide server the monitors on a timer, so it may do so
// while the process exits: the server must still be there.
// A viewer that acknowledges frames makes the sharer build no codecs: the codecs that encoded
// the frames get them; a list that drops a monitor takes its codecs back.
TEST_F(SharingDispatchTest, AcknowledgementsMakeCodecsOnlyForListedMonitors) {
    Viewer viewer;
    auto connection = Connect(viewer);
    server->UpdateMonitors({TestMonitor(1, 0, 800, 600, 0, 0), TestMonitor(2, 1, 800, 600, 800, 0)});
    const std::vector<uint32_t> listed = {1, 2};
    viewer.SendBytes(Options({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, &listed));
    Message echo;
    ASSERT_TRUE(viewer.NextOf(MessageKind::SessionConfig, echo));
    // The encoder of each listed monitor made its codec.
    connection->GetCodec(1);
    connection->GetCodec(2);
    for (uint32_t monitor = 1; monitor <= 20; ++monitor) {
        std::vector<uint8_t> ack(12, 0);
        ack[0] = 11;
        Put32(ack.data() + 4, monitor);
        viewer.SendBytes(ack);
    }
    ASSERT_TRUE(viewer.Sync());
    EXPECT_EQ(connection->CodecMonitors(), (std::set<uint32_t>{1, 2}));

    const std::vector<uint32_t> fewer = {2};
    viewer.SendBytes(Options({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, &fewer));
    ASSERT_TRUE(viewer.NextOf(MessageKind::SessionConfig, echo));
    EXPECT_EQ(connection->CodecMonitors(), (std::set<uint32_t>{2}));
}

// A viewer that lists monitors the sharer does not have, and acknowledges a frame of each,
// makes the sharer watch, keep or build nothing for them: each id would cost codecs and whole
// frames. The sharer's own monitors in the same list are taken, and the viewer goes on.
TEST_F(SharingDispatchTest, ListsOfMonitorsTheSharerLacksCostNothing) {
    struct Case {
        const char* name;
        std::vector<uint32_t> listed;
        std::vector<uint32_t> taken;
    };
    std::vector<uint32_t> hundred;
    for (uint32_t id = 1; id <= 100; ++id)
        hundred.push_back(id);
    const Case cases[] = {
        {"a hundred ids, two of them the sharer's", hundred, {4, 9}},
        {"only ids of other monitors", {1, 2, 3, 5, 0xFFFFFFFF}, {}},
        {"the sharer's own", {9, 4}, {4, 9}},
    };
    Viewer viewer;
    auto connection = Connect(viewer);
    server->UpdateMonitors({TestMonitor(4, 0, 800, 600, 0, 0), TestMonitor(9, 1, 800, 600, 800, 0)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        injector.journal.Clear();
        viewer.SendBytes(Options({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 103}, &c.listed));
        for (uint32_t id : c.listed) {
            std::vector<uint8_t> ack(12, 0);
            ack[0] = 11;
            Put32(ack.data() + 4, id);
            Put32(ack.data() + 8, 1);
            viewer.SendBytes(ack);
        }
        viewer.Send(KeyEventMessage::Build(0x04, true));
        viewer.Send(KeyEventMessage::Build(0x04, false));
        Message echo;
        ASSERT_TRUE(viewer.NextOf(MessageKind::SessionConfig, echo));
        EXPECT_EQ(EchoedMonitors(echo), c.taken);
        ASSERT_TRUE(viewer.Sync());
        for (uint32_t id : c.listed)
            EXPECT_EQ(connection->HasMonitor(id), std::count(c.taken.begin(), c.taken.end(), id) == 1) << id;
        EXPECT_TRUE(connection->CodecMonitors().empty());
        const std::set<uint32_t> own = {4, 9};
        for (const auto& entry : connection->FullFrameWanted)
            EXPECT_EQ(own.count(entry.first), 1u) << entry.first;
        EXPECT_EQ(injector.journal.Lines(), (std::vector<std::string>{"key+4", "key-4"}));
    }
}

TEST(SharingServerInstance, OutlivesTheExitOfTheProcess) {
    EXPECT_EXIT(
        {
            std::atomic<int> calls{0};
            std::thread([&calls] {
                for (;;) {
                    RDCServer::instance()->UpdateMonitors({});
                    ++calls;
                }
            }).detach();
            while (calls < 100)
                std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
