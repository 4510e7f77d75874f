#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rdc/RDCClientBackend.h"
#include "rdc/RDCMessages.h"
#include "tests/support/Slowdown.h"
#include "tests/rdc/LogCapture.h"
#include "tests/rdc/SessionSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/Threads.h"

namespace {

using namespace corvane::rdc::protocol;
using namespace rdctest;
using TQ::Screen_Capture::Monitor;

std::string FrameRequest(uint32_t monitor) {
    return Hex(FrameUpdateRequestMessage::Build(0, monitor, 0, 0, 0, 0));
}

// ---- lifecycle ----

TEST_F(SessionTest, SecondLaunchKeepsTheFirstCallbacks) {
    LogCapture log;
    Launch();
    int secondReports = 0, secondDisconnects = 0;
    EXPECT_TRUE(session->Launch(
        EncodingType::VP8, 10, true, 30, [&](const Monitor&, void*, unsigned) { ++secondReports; },
        [&] { ++secondDisconnects; }));
    EXPECT_EQ(log.Count("already launched"), 1u);
    // The connection keeps the first launch's settings.
    EXPECT_EQ(session->GetConnection()->Encoding, static_cast<int>(EncodingType::JPEG));

    // A transport added afterwards still gets its receive thread.
    session->AddTransport(sharer.MakeTransport(), 10);
    Announce({Screen(1, 1920, 1080)});
    session->Shutdown();
    EXPECT_EQ(secondReports, 0);
    EXPECT_EQ(secondDisconnects, 0);
    EXPECT_EQ(disconnects, 1);
}

TEST_F(SessionTest, TransportsBeforeLaunchAreIgnoredAndLaterOnesRequestShownMonitors) {
    ScriptedSharer early("early");
    session->AddTransport(early.MakeTransport(), 10);
    early.Send(MonitorsMessage::Build({Screen(1, 800, 600)}));
    EXPECT_TRUE(early.Quiet(200));
    EXPECT_TRUE(journal->Events().empty());

    Connect();
    // The first transport: no frontends yet, nothing asked for.
    EXPECT_TRUE(sharer.Quiet(100));
    Announce({Screen(3, 800, 600, 800), Screen(1, 800, 600)});

    ScriptedSharer second("second");
    session->AddTransport(second.MakeTransport(), 10);
    // Sent on the first transport of the highest priority, in ascending monitor id.
    EXPECT_EQ(Hex(sharer.Receive(32)), FrameRequest(1) + " " + FrameRequest(3));
}

TEST_F(SessionTest, OptionsCarryLowBytesAndRequestTheListedMonitors) {
    const uint32_t same = ~0u;
    EXPECT_FALSE(session->SetOptions(5, same, same, same, same, nullptr));  // not launched
    Launch();
    EXPECT_FALSE(session->SetOptions(5, same, same, same, same, nullptr));  // no transport
    session->AddTransport(sharer.MakeTransport(), 10);

    struct Case {
        std::set<uint32_t>* monitors;
        std::string options;
        std::string requests;
    };
    std::set<uint32_t> none, two{2, 1};
    const Case cases[] = {
        {nullptr, "0A 05 05 FF FF FF FF 00 FF FF 00 00", ""},
        {&none, "0A 05 05 FF FF FF FF 00 00 00 00 00", ""},
        {&two, "0A 05 05 FF FF FF FF 00 02 00 00 00 01 00 00 00 02 00 00 00",
         FrameRequest(1) + " " + FrameRequest(2)},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(session->SetOptions(0x105, same, same, same, same, c.monitors));
        const size_t optionsSize = (c.options.size() + 1) / 3;
        EXPECT_EQ(Hex(sharer.Receive(optionsSize)), c.options);
        if (!c.requests.empty()) {
            EXPECT_EQ(Hex(sharer.Receive(32)), c.requests);
        }
        EXPECT_TRUE(sharer.Quiet(100));
    }

    // A list the 16-bit count cannot hold is refused whole: nothing is sent.
    for (uint32_t length : {65535u, 70000u}) {
        std::set<uint32_t> many;
        for (uint32_t id = 1; id <= length; ++id)
            many.insert(id);
        EXPECT_FALSE(session->SetOptions(0x105, same, same, same, same, &many)) << length;
        EXPECT_TRUE(sharer.Quiet(100)) << length;
    }
}

TEST_F(SessionTest, ClosingTheLastWindowEndsTheSessionWithoutWaitingForBusyThreads) {
    Connect();
    Announce({Screen(1, 800, 600)});
    // The receive thread hangs in a frontend call, as it would waiting for a busy GUI thread.
    auto gate = std::make_shared<Gate>();
    Frontend(1)->SetCursorGate(gate);
    sharer.Send(CursorImageMessage::Build(
        TQ::Screen_Capture::CreateImage({0, 0, 2, 2}, 8, RawPixels(2, 2, 7).data()), {0, 0}));
    ASSERT_TRUE(gate->WaitForWaiting(1));

    const auto start = std::chrono::steady_clock::now();
    session->OnWindowClosed(1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    auto reports = journal->Of("report");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().monitor, 1u);
    EXPECT_EQ(reports.back().view, nullptr);
    EXPECT_EQ(reports.back().value, 0u);
    EXPECT_EQ(disconnects, 0);

    gate->Open();
    EXPECT_TRUE(kstest::Eventually([&] { return disconnects.load() == 1; }));
    EXPECT_FALSE(session->GetConnection());
    // The closed monitor was gone before the end: no 107 for it.
    for (const auto& e : journal->Of("report"))
        EXPECT_NE(e.value, 107u);
}

TEST_F(SessionTest, ShutdownReportsTheEndOnce) {
    Connect();
    Announce({Screen(1, 800, 600), Screen(2, 800, 600, 800)});
    session->Shutdown();
    session->Shutdown();
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(session->GetConnection());
    // Every frontend still in the session is told twice that the session ended.
    size_t ended = 0;
    for (const auto& e : journal->Of("report"))
        ended += e.value == 107;
    EXPECT_EQ(ended, 4u);
    // A shut-down session is not launched again.
    Launch();
    EXPECT_FALSE(session->GetConnection());
}

// The receive loop ends the session when its sharer goes; an end asked for by another thread
// meanwhile returns only once that end is done, and the session ends once.
TEST_F(SessionTest, ShutdownDuringTheReceiveLoopsOwnEndReturnsAfterIt) {
    auto gate = std::make_shared<Gate>();
    session->Launch(
        EncodingType::JPEG, 70, false, 10,
        [j = journal](const Monitor& m, void* view, unsigned value) {
            j->Add(Event{"report", static_cast<uint32_t>(m.Id), value, 0, 0, 0, 0, view});
        },
        [&] {
            gate->Pass();
            ++disconnects;
        });
    session->AddTransport(sharer.MakeTransport(), 10);
    Announce({Screen(1, 800, 600)});
    // The receive loop's end waits in the disconnect callback.
    sharer.PeerShutdown();
    ASSERT_TRUE(gate->WaitForWaiting(1));

    std::atomic<bool> returned{false};
    std::atomic<long> tid{0};
    int seen = -1;
    std::thread other([&] {
        tid = kstest::ThreadId();
        session->Shutdown();
        seen = disconnects.load();
        returned = true;
    });
    // Either it returned (too early) or it waits for the end.
    EXPECT_TRUE(kstest::Eventually(
        [&] { return returned.load() || (tid.load() && kstest::ThreadWaitsIn(tid.load(), kstest::LockWaits())); }));
    gate->Open();
    other.join();
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(session->GetState(), RDCClientBackend::State::Stopped);
}

// The sharer goes and the session is ended by another thread at the same moment, round after
// round: one end each, and once Shutdown has returned none of the session's threads is left.
TEST_F(SessionTest, ShutdownRacingTheReceiveLoopsOwnEndEndsOnce) {
    const size_t threads = kstest::ThreadCount();
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ScriptedSharer far("far");
        auto racing = std::make_shared<RDCClientBackend>();
        std::atomic<int> ended{0}, reported{0};
        racing->Launch(
            EncodingType::JPEG, 70, false, 10, [&](const Monitor&, void*, unsigned) { ++reported; },
            [&] { ++ended; });
        racing->AddTransport(far.MakeTransport(), 10);
        far.Send(MonitorsMessage::Build({Screen(1, 64, 64)}));
        ASSERT_TRUE(kstest::Eventually([&] { return reported.load() > 0; }));  // the loop runs
        far.PeerShutdown();
        racing->Shutdown();
        EXPECT_EQ(ended, 1);
        far.transport->Terminate();  // the test's own end of the channel
        // No thread is left behind.
        EXPECT_TRUE(kstest::ThreadCountBecomes(threads)) << kstest::ThreadNames();
        racing->Terminate();
    }
}

TEST_F(SessionTest, TerminateClosesEveryWindow) {
    Connect();
    Announce({Screen(2, 800, 600, 800), Screen(1, 800, 600)});
    session->Terminate();
    EXPECT_EQ(disconnects, 1);
    ASSERT_TRUE(journal->WaitFor("close", 2));
    std::set<uint32_t> closed;
    for (const auto& e : journal->Of("close"))
        closed.insert(e.monitor);
    EXPECT_EQ(closed, (std::set<uint32_t>{1, 2}));
    // Each was told that the session ended before its window went.
    EXPECT_EQ(journal->Of("failed").size(), 2u);
    EXPECT_GE(journal->Of("finished").size(), 2u);
}

TEST_F(SessionTest, RemovingTheLastTransportShutsTheSessionDown) {
    Connect();
    Announce({Screen(1, 800, 600)});
    session->RemoveTransport(sharer.transport);
    EXPECT_TRUE(kstest::Eventually([&] { return disconnects.load() == 1; }));
    ASSERT_TRUE(journal->WaitFor("failed", 1));
    EXPECT_EQ(journal->Of("failed").back().value, 107u);
}

TEST_F(SessionTest, SharerGoneFromItsLastTransportEndsTheSessionByItself) {
    Connect();
    Announce({Screen(1, 800, 600)});
    // The stream ends without anyone removing the transport.
    sharer.PeerShutdown();
    EXPECT_TRUE(kstest::Eventually([&] { return disconnects.load() == 1; }));
    ASSERT_TRUE(journal->WaitFor("failed", 1));
    EXPECT_EQ(journal->Of("failed").back().value, 107u);
    // The channel manager's later removal changes nothing.
    session->RemoveTransport(sharer.transport);
    EXPECT_EQ(disconnects, 1);
}

// ---- receive loop ----

TEST_F(SessionTest, FrameUpdatesAreAcknowledgedOncePerMonitorInAscendingOrder) {
    Connect();
    Announce({Screen(1, 64, 64), Screen(2, 64, 64, 64)});
    auto update = FrameUpdateMessage::Build();
    AppendRect(update, 2, 0, 0, 2, 2, EncodingType::Raw, 7, RawPixels(2, 2, 1));
    AppendRect(update, 1, 0, 0, 2, 2, EncodingType::Raw, 5, RawPixels(2, 2, 2));
    AppendRect(update, 2, 2, 2, 2, 2, EncodingType::Raw, 8, RawPixels(2, 2, 3));
    sharer.Send(update);
    EXPECT_EQ(Hex(sharer.Receive(24)),
              "0B 00 00 00 01 00 00 00 05 00 00 00 0B 00 00 00 02 00 00 00 08 00 00 00");
    EXPECT_TRUE(journal->WaitFor("frame", 3));

    // Neither an empty update nor a rectangle without data is acknowledged.
    sharer.Send(FrameUpdateMessage::Build());
    sharer.Send(FrameUpdateMessage::Build(1));
    EXPECT_TRUE(sharer.Quiet(200));
}

TEST_F(SessionTest, MonitorsCreateUpdateAndHideFrontends) {
    Connect();
    auto message = MonitorsMessage::Build({Screen(1, 1920, 1080, -1920, 0, 1.5f)});
    // The record as it travels: x offset F880, DPI 144.
    EXPECT_EQ(Hex(message->data() + 4 + 8, 2), "80 F8");
    EXPECT_EQ(Get16(message->data() + 4 + 16), 144);
    sharer.Send(message);
    ASSERT_TRUE(journal->WaitFor("report", 1));
    auto first = journal->Of("report")[0];
    EXPECT_EQ(first.x, -1920);
    EXPECT_EQ(first.view, Frontend(1).get());
    EXPECT_EQ(first.value, 0u);

    Announce({Screen(1, 1920, 1080), Screen(2, 1920, 1080, 1920), Screen(3, 800, 600, 3840)});
    auto three = Frontend(3);
    Announce({Screen(1, 1920, 1080), Screen(2, 1280, 1024, 1920)});  // 3 is not listed
    ASSERT_TRUE(journal->WaitFor("hide", 1));
    EXPECT_EQ(journal->Of("hide")[0].monitor, 3u);
    // The hidden monitor is reported without a view; that report may trail the hide.
    auto hiddenReport = [&] {
        for (const auto& r : journal->Of("report"))
            if (r.monitor == 3u && r.view == nullptr)
                return true;
        return false;
    };
    ASSERT_TRUE(kstest::Eventually(hiddenReport));
    for (const auto& r : journal->Of("report"))
        if (r.monitor == 3u && r.view == nullptr) {
            EXPECT_EQ(r.value, 0u);
        }
    // The updated monitor kept its frontend and got the new width.
    EXPECT_TRUE(kstest::Eventually([&] {
        auto monitors = journal->Of("monitor");
        return !monitors.empty() && monitors.back().monitor == 2u && monitors.back().width == 1280;
    }));

    // A count of 0 changes nothing; listing 3 again brings back the same frontend.
    sharer.Send(MonitorsMessage::Build({}));
    const size_t before = journal->Events().size();
    Announce({Screen(3, 800, 600, 3840)});
    EXPECT_EQ(Frontend(3), three);
    EXPECT_EQ(journal->Events()[before].what, "monitor");
    EXPECT_EQ(journal->Events()[before].monitor, 3u);
}

TEST_F(SessionTest, OptionEchoesUpdateTheConnection) {
    Connect();
    auto connection = session->GetConnection();
    // Each echo is followed by an announcement, so that it has been handled when that is reported.
    auto echo = [&](const BufferPtr& options) {
        sharer.Send(options);
        Announce({Screen(1, 64, 64)});
    };
    struct Case {
        const char* name;
        BufferPtr options;
        int frameRate, quality, encoding;
        std::set<uint32_t> monitors;
    };
    const uint8_t same = SessionConfigMessage::kUnchanged;
    const Case cases[] = {
        {"all set",
         SessionConfigMessage::Build(sharer::SessionConfig, 20, 104, 80, 1, 0, std::set<uint32_t>{1, 2}),
         20,
         80,
         104,
         {1, 2}},
        {"unchanged values and list",
         SessionConfigMessage::Build(sharer::SessionConfig, same, same, 50, same, same),
         20,
         50,
         104,
         {1, 2}},
        {"frame rate 0 is ignored",
         SessionConfigMessage::Build(sharer::SessionConfig, 0, same, same, same, same),
         20,
         50,
         104,
         {1, 2}},
        {"empty list",
         SessionConfigMessage::Build(sharer::SessionConfig, same, same, same, same, same,
                                     std::set<uint32_t>{}),
         20,
         50,
         104,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        echo(c.options);
        std::lock_guard<std::mutex> guard(connection->CodecLock);
        EXPECT_EQ(connection->FrameRate, c.frameRate);
        EXPECT_EQ(connection->Quality, c.quality);
        EXPECT_EQ(connection->Encoding, c.encoding);
        EXPECT_TRUE(connection->DisableUIEffects);
        std::lock_guard<std::mutex> monitors(connection->MonitorLock);
        EXPECT_EQ(connection->Monitors, c.monitors);
    }
}

TEST_F(SessionTest, SingleByteMessagesAndClipboardMessagesAreConsumedExactly) {
    Connect();
    Announce({Screen(1, 800, 600)});
    auto connection = session->GetConnection();
    sharer.Send(std::vector<uint8_t>{102});
    sharer.Send(CursorPosition(10, 20));
    ASSERT_TRUE(journal->WaitFor("cursor-at", 1));
    EXPECT_EQ(connection->Mode, 2);

    // Type 77 is its byte alone; clipboard and file messages are read whole.
    sharer.Send(std::vector<uint8_t>{77, 101});
    sharer.Send(CutTextMessage::Build(sharer::CutText, "copied text"));
    sharer.Send(FileListMessage::Build(sharer::FileList, 7, nullptr));
    sharer.Send(FileListReleaseMessage::Build(sharer::FileListRelease, 7));
    sharer.Send(FileRangeRequestMessage::Build(sharer::FileRangeRequest, 7, 0, 0, 100));
    sharer.Send(std::vector<uint8_t>{100, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    sharer.Send(CursorPosition(30, 40));
    ASSERT_TRUE(journal->WaitFor("cursor-at", 2));
    EXPECT_EQ(journal->Of("cursor-at")[1].x, 30);
    EXPECT_EQ(journal->Of("cursor-at")[1].y, 40);
    EXPECT_EQ(connection->Mode, 1);
}

TEST_F(SessionTest, BrokenInputEndsOnlyItsOwnTransport) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool endStream;
        const char* logged;
    };
    std::vector<uint8_t> longText = {3, 0, 0, 0, 0, 0, 0, 0};
    Put32(longText.data() + 4, 16 * 1024 * 1024 + 1);
    auto threeBytes = FrameUpdateMessage::Build();
    AppendRect(threeBytes, 1, 0, 0, 2, 2, EncodingType::Raw, 1, std::vector<uint8_t>(12, 0), 3);
    auto shortRaw = FrameUpdateMessage::Build();
    AppendRect(shortRaw, 1, 0, 0, 2, 2, EncodingType::Raw, 1, std::vector<uint8_t>(15, 0));
    auto truncated = ToVector(MonitorsMessage::Build({Screen(9, 800, 600)}));
    truncated.resize(truncated.size() - 10);
    const Case cases[] = {
        {"text over its limit", longText, false, "text length"},
        {"raw rectangle of 3 bytes per pixel", ToVector(threeBytes), false, "bytes per pixel"},
        {"raw rectangle of the wrong length", ToVector(shortRaw), false, "raw rectangle length"},
        {"truncated monitors", truncated, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ScriptedSharer bad("bad"), good("good");
        Journal* j = journal.get();
        auto frontendsBefore = j->Of("monitor").size();
        auto reportsBefore = j->Of("report").size();
        auto s = std::make_shared<RDCClientBackend>();
        std::atomic<int> ended{0};
        s->Launch(
            EncodingType::JPEG, 70, false, 10,
            [j](const Monitor& m, void* view, unsigned value) {
                j->Add(Event{"report", static_cast<uint32_t>(m.Id), value, 0, 0, 0, 0, view});
            },
            [&ended] { ++ended; });
        auto badTransport = bad.MakeTransport();
        s->AddTransport(badTransport, 10);
        s->AddTransport(good.MakeTransport(), 1);
        bad.Send(c.bytes);
        if (c.endStream)
            bad.PeerShutdown();
        else
            EXPECT_TRUE(kstest::Eventually([&] { return log.Count(c.logged) == 1; }));
        // What follows on the broken transport is never read.
        bad.Send(MonitorsMessage::Build({Screen(8, 800, 600)}));
        good.Send(MonitorsMessage::Build({Screen(7, 800, 600)}));
        ASSERT_TRUE(j->WaitFor("report", reportsBefore + 1));
        auto monitors = j->Of("monitor");
        ASSERT_EQ(monitors.size(), frontendsBefore + 1);
        EXPECT_EQ(monitors.back().monitor, 7u);
        EXPECT_EQ(ended, 0);
        // Removing the broken one leaves the session up; removing the last one ends it.
        s->RemoveTransport(badTransport);
        EXPECT_EQ(ended, 0);
        s->RemoveTransport(good.transport);
        EXPECT_TRUE(kstest::Eventually([&] { return ended.load() == 1; }));
        s->Terminate();
    }
}

TEST_F(SessionTest, CaptureFailureDropsQueuedWorkOfEveryMonitorThenReports) {
    Connect();
    Announce({Screen(1, 64, 64), Screen(2, 64, 64, 64)});
    // A slow decoder holds the first rectangle; two more wait behind it.
    auto gate = std::make_shared<Gate>();
    auto connection = session->GetConnection();
    {
        std::lock_guard<std::mutex> guard(connection->CodecLock);
        connection->Codecs[1][EncodingType::JPEG] = std::make_shared<SlowCodec>(gate);
    }
    auto update = FrameUpdateMessage::Build();
    AppendRect(update, 1, 0, 0, 8, 8, EncodingType::JPEG, 1, {1, 2, 3});
    AppendRect(update, 2, 0, 0, 2, 2, EncodingType::JPEG, 1, {1, 2, 3});
    AppendRect(update, 1, 8, 8, 8, 8, EncodingType::JPEG, 2, {1, 2, 3});
    sharer.Send(update);
    ASSERT_EQ(sharer.Receive(24).size(), 24u);
    ASSERT_TRUE(gate->WaitForWaiting(1));
    EXPECT_EQ(session->PendingDecodes(), 3);

    sharer.Send(CaptureFailMessage::Build(2, 5));
    EXPECT_TRUE(kstest::Eventually([&] { return session->PendingDecodes() == 1; }));
    gate->Open();
    ASSERT_TRUE(journal->WaitFor("failed", 1));
    auto failed = journal->Of("failed")[0];
    EXPECT_EQ(failed.monitor, 2u);
    EXPECT_EQ(failed.value, 5u);
    EXPECT_TRUE(kstest::Eventually([&] {
        auto reports = journal->Of("report");
        return reports.back().monitor == 2 && reports.back().value == 5;
    }));
    // The queued rectangles never reach a frontend; the one being decoded may have.
    EXPECT_LE(journal->Of("frame").size(), 1u);
    EXPECT_EQ(session->PendingDecodes(), 0);
    EXPECT_EQ(session->PendingRenders(), 0);
}

// ---- input out ----

TEST_F(SessionTest, InputLeavesAsTheWireExpects) {
    auto sendAll = [&] {
        return std::vector<bool>{session->SendMouseEvent(-5, 10, 0x8001),
                                 session->SendKeyboardEvent(0x04, true),
                                 session->SendFrameUpdateRequest(0, 2, 0, 0, 0, 0)};
    };
    EXPECT_EQ(sendAll(), std::vector<bool>(3, false));  // not launched
    Launch();
    EXPECT_EQ(sendAll(), std::vector<bool>(3, false));  // no transport
    session->AddTransport(sharer.MakeTransport(), 10);
    EXPECT_EQ(sendAll(), std::vector<bool>(3, true));
    EXPECT_EQ(Hex(sharer.Receive(8)), "05 00 01 80 FB FF 0A 00");
    EXPECT_EQ(Hex(sharer.Receive(8)), "04 01 00 00 04 00 00 00");
    EXPECT_EQ(Hex(sharer.Receive(16)), "03 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00");
    session->Shutdown();
    EXPECT_EQ(sendAll(), std::vector<bool>(3, false));
}

// A sharer that stops reading holds the session's sends, never the thread that sends input
// (the GUI thread): a key still returns at once, and goes out in order once the sharer reads.
TEST_F(SessionTest, InputNeverWaitsForASharerThatStopsReading) {
    Connect();
    // Far more than the socket buffers hold: the sends stall.
    const std::string text(1 << 20, 'x');
    auto filling = std::async(std::launch::async, [&] {
        for (int i = 0; i < 16; ++i)
            session->SendClipboardChanged(text);
    });
    // Bounds far above a queued send's cost, also in a sanitizer build, and far below forever.
    const auto bound = std::chrono::milliseconds(kstest::Scaled(10000));
    if (filling.wait_for(bound) != std::future_status::ready) {
        ADD_FAILURE() << "the clipboard sends waited for the sharer";
        session->Shutdown();
        return;
    }
    auto key = std::async(std::launch::async, [&] { return session->SendKeyboardEvent(0x04, true); });
    if (key.wait_for(bound) != std::future_status::ready) {
        ADD_FAILURE() << "the key waited for the sharer";
        session->Shutdown();
        return;
    }
    EXPECT_TRUE(key.get());
    // The sharer reads again: everything arrives, the key last.
    const size_t total = 16 * (8 + text.size()) + 8;
    const std::vector<uint8_t> got = sharer.Receive(total, 30000);
    ASSERT_EQ(got.size(), total);
    EXPECT_EQ(Hex(std::vector<uint8_t>(got.end() - 8, got.end())), "04 01 00 00 04 00 00 00");
}

// The operator's menus change the session options on the GUI thread: with a sharer that
// stopped reading and a large clipboard queued, they still return at once, and the options
// and the requests of the listed monitors go out in order once the sharer reads again.
TEST_F(SessionTest, OptionsNeverWaitForASharerThatStopsReading) {
    Connect();
    // Far more than the socket buffers hold: the sends stall.
    const std::string text(1 << 20, 'x');
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(session->SendClipboardChanged(text));
    const uint32_t same = ~0u;
    const std::set<uint32_t> watched{3};
    auto options = std::async(std::launch::async, [&] {
        return session->SetOptions(5, same, same, same, same, nullptr) &&
               session->SetOptions(same, same, 40, 1, same, &watched);
    });
    // Far above a queued send's cost, also in a sanitizer build, and far below forever.
    if (options.wait_for(std::chrono::milliseconds(kstest::Scaled(10000))) != std::future_status::ready) {
        ADD_FAILURE() << "the options waited for the sharer";
        session->Shutdown();
        return;
    }
    EXPECT_TRUE(options.get());
    const size_t clipboard = 16 * (8 + text.size());
    const std::vector<uint8_t> got = sharer.Receive(clipboard + 12 + 16 + 16, 30000);
    ASSERT_EQ(got.size(), clipboard + 12 + 16 + 16);
    EXPECT_EQ(Hex(std::vector<uint8_t>(got.begin() + clipboard, got.end())),
              "0A 05 05 FF FF FF FF 00 FF FF 00 00 "
              "0A FF FF 28 01 FF FF 00 01 00 00 00 03 00 00 00 " +
                  FrameRequest(3));
}

TEST_F(SessionTest, FrontendForwardersSendTheButtonsHeld) {
    Connect();
    Announce({Screen(1, 800, 600)});
    auto frontend = Frontend(1);
    frontend->SendMousePress(kLeftButton);
    frontend->SendMouseWheel(120);
    frontend->SendMouseHWheel(-3);
    frontend->SendMouseRelease(kLeftButton);
    frontend->SendMouseEvent({70000, 20});
    frontend->SendKeyboardEvent(0x2C, false);
    EXPECT_EQ(Hex(sharer.Receive(48)),
              "05 00 01 00 FF FF FF FF "   // press: left held, no position
              "05 00 09 00 FF FF 78 00 "   // wheel with the left button held
              "05 00 11 00 FD FF FF FF "   // horizontal wheel
              "05 00 00 00 FF FF FF FF "   // release
              "05 00 00 00 70 11 14 00 "   // x cut to 16 bits
              "04 00 00 00 2C 00 00 00");  // key released

    // Without a session the failure is printed and the buttons still change.
    RecordingFrontend alone(5, nullptr, journal);
    testing::internal::CaptureStdout();
    alone.SendMousePress(kLeftButton);
    alone.SendMouseWheel(120);
    alone.SendKeyboardEvent(4, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "SendMouseEvent(-1, -1, 0x01) failed\nSendMouseEvent(120) failed\n"
              "SendKeyboardEvent(4, true) failed\n");
    EXPECT_EQ(alone.Buttons, kLeftButton);
    testing::internal::CaptureStdout();
    alone.SendMouseRelease(kLeftButton);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(alone.Buttons, 0);
}

TEST_F(SessionTest, GlobalPointsMapThroughTheViewThatShowsThem) {
    Connect();
    Announce({Screen(1, 1920, 1080), Screen(2, 1920, 1080, 1920)});
    Frontend(2)->Show({3000, 200, 960, 540});  // monitor 1 has no visible view
    TQ::Screen_Capture::Point remote{-7, -7};
    EXPECT_TRUE(session->GlobalToRemote({3100, 250}, remote));
    EXPECT_EQ(remote.x, 2120);
    EXPECT_EQ(remote.y, 100);

    remote = {-7, -7};
    for (TQ::Screen_Capture::Point outside :
         {TQ::Screen_Capture::Point{3960, 250}, {2999, 250}, {3100, 740}}) {
        EXPECT_FALSE(session->GlobalToRemote(outside, remote));
        EXPECT_EQ(remote.x, -7);
    }
}

}  // namespace
