#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rdc/RDCClientBackend.h"
#include "rdc/RDCJpegCodec.h"
#include "rdc/RDCMessages.h"
#include "rdc/RDCVP8Codec.h"
#include "tests/rdc/LogCapture.h"
#include "tests/rdc/Pictures.h"
#include "tests/rdc/SessionSupport.h"
#include "tests/support/Eventually.h"

namespace {

using namespace corvane::rdc::protocol;
using namespace rdctest;

// Encoded data of a picture, made by a real codec as a sharer would.
std::vector<uint8_t> Encoded(RDCICodec& codec, const Bytes& picture, int width, int height) {
    size_t room = 0;
    int w = width, h = height;
    if (!codec.Encode(w, h, nullptr, 0, nullptr, room))
        room = picture.size() * 2;
    std::vector<uint8_t> out(room);
    size_t size = room;
    w = width;
    h = height;
    EXPECT_TRUE(codec.Encode(w, h, picture.data(), picture.size(), out.data(), size));
    out.resize(size);
    return out;
}

BufferPtr Update(uint32_t monitor, int x, int y, int width, int height, uint32_t encoding, uint32_t frame,
                 const std::vector<uint8_t>& data) {
    auto update = FrameUpdateMessage::Build();
    AppendRect(update, monitor, x, y, width, height, encoding, frame, data);
    return update;
}

TEST_F(SessionTest, RealCodecsDrawWhatTheSharerEncoded) {
    Connect();
    Announce({Screen(1, 64, 64), Screen(2, 64, 64, 64)});
    const Bytes picture = DesktopPicture(64, 64, 3);
    RDCJpegCodec jpeg(10, 90, false);
    RDCVP8Codec vp8(10, 90);
    sharer.Send(Update(1, 0, 0, 64, 64, EncodingType::JPEG, 1, Encoded(jpeg, picture, 64, 64)));
    sharer.Send(Update(2, 0, 0, 64, 64, EncodingType::VP8, 1, Encoded(vp8, picture, 64, 64)));
    ASSERT_TRUE(journal->WaitFor("frame", 2));
    for (uint32_t monitor : {1u, 2u}) {
        SCOPED_TRACE(monitor);
        Image drawn = Frontend(monitor)->LastFrame();
        ASSERT_EQ(drawn.Width, 64);
        ASSERT_EQ(drawn.Size, picture.size());
        EXPECT_GT(Psnr(drawn.Pixels.get(), 64, picture.data(), 64, 64, 64), 30.0);
    }
    // The first picture of each monitor revived its view.
    auto live = [&] {
        size_t n = 0;
        for (const auto& e : journal->Of("report"))
            n += e.value == 0 && e.view != nullptr;
        return n;
    };
    EXPECT_TRUE(kstest::Eventually([&] { return live() == 4; }));  // two announcements, two first frames
}

TEST_F(SessionTest, AFourthPendingRectangleHoldsTheReceiveLoop) {
    Connect();
    Announce({Screen(1, 64, 64)});
    // Raw rectangles reach the frontend on the decoder thread: a slow frontend is a slow decoder.
    auto gate = std::make_shared<Gate>();
    Frontend(1)->SetFrameGate(gate);
    // Side by side: none covers another, so each is a task of its own.
    for (uint32_t frame = 1; frame <= 4; ++frame)
        sharer.Send(Update(1, 2 * int(frame), 0, 2, 2, EncodingType::Raw, frame, RawPixels(2, 2, uint8_t(frame))));
    ASSERT_TRUE(gate->WaitForWaiting(1));
    // Three tasks queue freely and are acknowledged; the fourth waits for the decoder.
    for (uint32_t frame = 1; frame <= 3; ++frame)
        EXPECT_EQ(sharer.Receive(12).size(), 12u);
    EXPECT_TRUE(sharer.Quiet(300));
    EXPECT_EQ(session->PendingDecodes(), 4);

    gate->Open();
    auto ack = sharer.Receive(12);
    ASSERT_EQ(ack.size(), 12u);
    EXPECT_EQ(Get32(ack.data() + 8), 4u);
    ASSERT_TRUE(journal->WaitFor("frame", 4));
    EXPECT_TRUE(kstest::Eventually([&] { return session->PendingDecodes() == 0; }));
}

// While the decoder is behind, a still picture that covers the one waiting takes its place:
// the receive loop is not held and only the newest is drawn. Video frames are all decoded.
TEST_F(SessionTest, ANewerStillPictureOfTheSameAreaReplacesTheWaitingOne) {
    Connect();
    Announce({Screen(1, 64, 64), Screen(2, 64, 64, 64)});
    auto gate = std::make_shared<Gate>();
    Frontend(1)->SetFrameGate(gate);
    RDCJpegCodec jpeg(10, 90, false);
    const Bytes picture = DesktopPicture(16, 16, 5);
    // The first holds the decoder (raw pictures are handed over on its thread).
    sharer.Send(Update(1, 0, 0, 16, 16, EncodingType::Raw, 1, RawPixels(16, 16, 1)));
    ASSERT_TRUE(gate->WaitForWaiting(1));
    struct Step {
        int x, y, size;
        uint32_t encoding;
    };
    // Each covers the one before it: the same area, or a larger one.
    const Step steps[] = {{4, 4, 8, EncodingType::Raw},  {4, 4, 8, EncodingType::JPEG},
                          {0, 0, 16, EncodingType::Raw}, {0, 0, 16, EncodingType::Raw},
                          {0, 0, 16, EncodingType::JPEG}, {0, 0, 16, EncodingType::Raw}};
    uint32_t frame = 2;
    for (const Step& step : steps) {
        const auto data = step.encoding == EncodingType::JPEG
                              ? Encoded(jpeg, DesktopPicture(step.size, step.size, frame), step.size, step.size)
                              : RawPixels(step.size, step.size, uint8_t(frame));
        sharer.Send(Update(1, step.x, step.y, step.size, step.size, step.encoding, frame, data));
        ++frame;
    }
    // Every one acknowledged at once: nothing held the receive loop.
    for (size_t i = 0; i < 1 + sizeof(steps) / sizeof(steps[0]); ++i)
        if (sharer.Receive(12).size() != 12u) {
            ADD_FAILURE() << "no acknowledgement " << i;
            break;
        }
    EXPECT_EQ(session->PendingDecodes(), 2);
    gate->Open();
    ASSERT_TRUE(journal->WaitFor("frame", 2));
    EXPECT_TRUE(kstest::Eventually([&] { return session->PendingDecodes() == 0 && session->PendingRenders() == 0; }));
    EXPECT_TRUE(sharer.Quiet(300));
    auto frames = journal->Of("frame");
    ASSERT_EQ(frames.size(), 2u);
    const Image last = Frontend(1)->LastFrame();
    EXPECT_EQ(last.Width, 16);
    EXPECT_EQ(last.Pixels.get()[0], uint8_t(frame - 1));  // the newest raw picture

    // A rectangle beside the waiting one queues behind it; video frames never replace.
    RDCVP8Codec vp8(10, 90);
    std::vector<std::vector<uint8_t>> video;
    for (int i = 0; i < 3; ++i)
        video.push_back(Encoded(vp8, DesktopPicture(16, 16, i), 16, 16));
    gate = std::make_shared<Gate>();
    Frontend(1)->SetFrameGate(gate);
    const size_t before = journal->Of("frame").size();
    sharer.Send(Update(1, 0, 0, 16, 16, EncodingType::Raw, 20, RawPixels(16, 16, 1)));
    ASSERT_TRUE(gate->WaitForWaiting(1));
    sharer.Send(Update(1, 16, 0, 16, 16, EncodingType::Raw, 21, RawPixels(16, 16, 2)));
    sharer.Send(Update(1, 32, 0, 16, 16, EncodingType::Raw, 22, RawPixels(16, 16, 3)));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(sharer.Receive(12).size(), 12u);
    for (int i = 0; i < 3; ++i)
        sharer.Send(Update(2, 0, 0, 16, 16, EncodingType::VP8, 30 + i, video[i]));
    gate->Open();
    ASSERT_TRUE(journal->WaitFor("frame", before + 6));
    EXPECT_TRUE(kstest::Eventually([&] { return session->PendingDecodes() == 0 && session->PendingRenders() == 0; }));
    const auto after = journal->Of("frame");
    size_t ofOne = 0, ofTwo = 0;
    for (size_t i = before; i < after.size(); ++i)
        (after[i].monitor == 2 ? ofTwo : ofOne) += 1;
    EXPECT_EQ(ofOne, 3u);
    EXPECT_EQ(ofTwo, 3u);
}

TEST_F(SessionTest, ARawRectangleOvertakesAQueuedDecodedOne) {
    Connect();
    Announce({Screen(1, 64, 64), Screen(2, 64, 64, 64)});
    const Bytes picture = DesktopPicture(64, 64, 1);
    RDCJpegCodec jpeg(10, 90, false);
    const auto encoded = Encoded(jpeg, picture, 64, 64);
    // Monitor 2's view is slow: the renderer holds its picture while monitor 1's waits behind it.
    auto gate = std::make_shared<Gate>();
    Frontend(2)->SetFrameGate(gate);
    sharer.Send(Update(2, 0, 0, 64, 64, EncodingType::JPEG, 1, encoded));
    ASSERT_TRUE(gate->WaitForWaiting(1));
    sharer.Send(Update(1, 0, 0, 64, 64, EncodingType::JPEG, 1, encoded));
    EXPECT_TRUE(kstest::Eventually([&] { return session->PendingRenders() == 2; }));
    sharer.Send(Update(1, 4, 4, 2, 2, EncodingType::Raw, 2, RawPixels(2, 2, 0x11)));
    ASSERT_TRUE(journal->WaitFor("frame", 1));
    gate->Open();
    ASSERT_TRUE(journal->WaitFor("frame", 3));

    auto frames = journal->Of("frame");
    EXPECT_EQ(frames[0].monitor, 1u);
    EXPECT_EQ(frames[0].width, 2);
    EXPECT_EQ(frames[1].monitor, 2u);
    EXPECT_EQ(frames[2].monitor, 1u);
    EXPECT_EQ(frames[2].width, 64);
    EXPECT_NE(frames[0].thread, frames[2].thread);  // decoder thread, then renderer thread
    EXPECT_EQ(frames[1].thread, frames[2].thread);
}

TEST_F(SessionTest, RawPicturesStayValidAfterTheLoopMovedOn) {
    Connect();
    Announce({Screen(1, 64, 64)});
    sharer.Send(Update(1, 0, 0, 4, 4, EncodingType::Raw, 1, RawPixels(4, 4, 0x5A)));
    ASSERT_TRUE(journal->WaitFor("frame", 1));
    Image kept = Frontend(1)->LastFrame();
    // More messages through the same loop and buffers.
    for (uint32_t frame = 2; frame < 6; ++frame)
        sharer.Send(Update(1, 0, 0, 4, 4, EncodingType::Raw, frame, RawPixels(4, 4, 0xA5)));
    sharer.Send(CursorImageMessage::Build(
        TQ::Screen_Capture::CreateImage({0, 0, 8, 8}, 32, RawPixels(8, 8, 0xEE).data()), {1, 2}));
    ASSERT_TRUE(journal->WaitFor("cursor-image", 1));
    ASSERT_EQ(kept.Size, 64u);
    EXPECT_EQ(std::vector<uint8_t>(kept.Pixels.get(), kept.Pixels.get() + kept.Size), RawPixels(4, 4, 0x5A));
    Image cursor = Frontend(1)->LastCursor();
    sharer.Send(CursorImageMessage::Build(
        TQ::Screen_Capture::CreateImage({0, 0, 8, 8}, 32, RawPixels(8, 8, 0x01).data()), {1, 2}));
    ASSERT_TRUE(journal->WaitFor("cursor-image", 2));
    EXPECT_EQ(std::vector<uint8_t>(cursor.Pixels.get(), cursor.Pixels.get() + cursor.Size),
              RawPixels(8, 8, 0xEE));
}

TEST_F(SessionTest, UndecodableRectanglesReport95AndTheNextPictureRevives) {
    Connect();
    Announce({Screen(1, 64, 64)});
    for (uint32_t encoding : {106u, 3u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(encoding);
        const size_t before = journal->Of("report").size();
        sharer.Send(Update(1, 0, 0, 2, 2, encoding, 1, {1, 2, 3, 4}));
        ASSERT_TRUE(journal->WaitFor("report", before + 1));
        EXPECT_EQ(journal->Of("failed").back().value, 95u);
        EXPECT_EQ(journal->Of("report").back().value, 95u);
    }
    EXPECT_TRUE(journal->Of("frame").empty());

    const size_t before = journal->Of("report").size();
    sharer.Send(Update(1, 0, 0, 2, 2, EncodingType::Raw, 2, RawPixels(2, 2, 9)));
    ASSERT_TRUE(journal->WaitFor("report", before + 1));
    EXPECT_EQ(journal->Of("frame").size(), 1u);
    auto last = journal->Of("report").back();
    EXPECT_EQ(last.value, 0u);
    EXPECT_EQ(last.view, Frontend(1).get());
}

TEST_F(SessionTest, RectanglesBeyondTheirMonitorAreDropped) {
    Connect();
    Announce({Screen(1, 100, 100)});
    auto update = FrameUpdateMessage::Build();
    AppendRect(update, 1, 90, 90, 20, 20, EncodingType::Raw, 1, RawPixels(20, 20, 1));
    AppendRect(update, 1, 99, 0, 2, 1, EncodingType::Raw, 1, RawPixels(2, 1, 2));
    AppendRect(update, 1, 80, 80, 20, 20, EncodingType::Raw, 1, RawPixels(20, 20, 3));  // touches the corner
    sharer.Send(update);
    ASSERT_EQ(sharer.Receive(12).size(), 12u);  // read whole, so acknowledged
    ASSERT_TRUE(journal->WaitFor("frame", 1));
    sharer.Send(Update(1, 0, 0, 1, 1, EncodingType::Raw, 2, RawPixels(1, 1, 4)));
    ASSERT_TRUE(journal->WaitFor("frame", 2));
    auto frames = journal->Of("frame");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].value, 3u);
    EXPECT_EQ(frames[1].value, 4u);
}

TEST_F(SessionTest, AFailedVideoDecodeAsksOnceForAFreshPicture) {
    Connect();
    Announce({Screen(1, 64, 64)});
    // Inter-frame data before any key frame: the decoder cannot use it.
    const std::vector<uint8_t> broken = {0x31, 0x02, 0x00, 0x9d, 0x01, 0x2a, 0x40, 0x00, 0x40, 0x00, 7, 7, 7};
    for (uint32_t frame = 1; frame <= 3; ++frame)
        sharer.Send(Update(1, 0, 0, 64, 64, EncodingType::VP8, frame, broken));
    // Three acknowledgements and one request, in whatever order the threads wrote them.
    int acks = 0, requests = 0;
    while (acks + requests < 4) {
        auto type = sharer.Receive(1);
        ASSERT_EQ(type.size(), 1u);
        if (type[0] == viewer::FrameAck) {
            ASSERT_EQ(sharer.Receive(11).size(), 11u);
            ++acks;
        } else {
            ASSERT_EQ(type[0], viewer::FrameUpdateRequest);
            auto rest = sharer.Receive(15);
            ASSERT_EQ(rest.size(), 15u);
            EXPECT_EQ(Get32(rest.data() + 3), 1u);
            ++requests;
        }
    }
    EXPECT_EQ(acks, 3);
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(sharer.Quiet(300));
    EXPECT_TRUE(journal->Of("frame").empty());
}

TEST_F(SessionTest, CursorPositionGoesToTheFirstMonitorHoldingIt) {
    Connect();
    Announce({Screen(1, 1920, 1080), Screen(2, 1920, 1080, 1920), Screen(3, 600, 600, -500, -500)});
    struct Case {
        int x, y;
        uint32_t monitor;  // 0: none
    };
    const Case cases[] = {
        {1919, 1079, 1}, {1920, 0, 2},   // the right edge belongs to the next monitor
        {0, 1080, 0},    {5000, 10, 0},  // below and beyond every monitor
        {50, 50, 1},                     // 1 and 3 overlap: the lower id wins
        {-100, -100, 3},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        sharer.Send(CursorPosition(c.x, c.y));
        sharer.Send(CursorPosition(3000, 500));  // marks the end of this case
        seen += (c.monitor ? 1 : 0) + 1;
        ASSERT_TRUE(journal->WaitFor("cursor-at", seen));
        auto moves = journal->Of("cursor-at");
        if (c.monitor) {
            EXPECT_EQ(moves[seen - 2].monitor, c.monitor);
            EXPECT_EQ(moves[seen - 2].x, c.x);
        }
        EXPECT_EQ(moves[seen - 1].monitor, 2u);
    }

    // A cursor image reaches every frontend; one without 4 bytes per pixel none.
    std::vector<uint8_t> threeBytes = {7, 0, 0, 0, 0, 0, 2, 0, 2, 0, 3, 0};
    threeBytes.resize(12 + 12, 0x33);
    sharer.Send(threeBytes);
    sharer.Send(CursorImageMessage::Build(
        TQ::Screen_Capture::CreateImage({0, 0, 2, 2}, 8, RawPixels(2, 2, 0x44).data()), {1, 1}));
    ASSERT_TRUE(journal->WaitFor("cursor-image", 3));
    std::set<uint32_t> reached;
    for (const auto& e : journal->Of("cursor-image")) {
        reached.insert(e.monitor);
        EXPECT_EQ(e.width, 2);
        EXPECT_EQ(e.x, 1);
    }
    EXPECT_EQ(reached, (std::set<uint32_t>{1, 2, 3}));
}

// The next report after now is monitor 1's alone, with 110, no sooner than 5 s after since (the
// wait in *waited); monitor 1's picture frame then reports its view live again.
void ExpectNoPictureReportThenRevival(Journal& journal, ScriptedSharer& sharer,
                                      std::chrono::steady_clock::time_point since, uint32_t frame,
                                      std::chrono::steady_clock::duration* waited = nullptr) {
    const size_t before = journal.Of("report").size();
    ASSERT_TRUE(journal.WaitFor("report", before + 1, 15000));
    const auto took = std::chrono::steady_clock::now() - since;
    if (waited)
        *waited = took;
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    auto failed = journal.Of("failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].monitor, 1u);
    EXPECT_EQ(failed[0].value, 110u);
    EXPECT_EQ(journal.Of("report").back().value, 110u);

    sharer.Send(Update(1, 0, 0, 2, 2, EncodingType::Raw, frame, RawPixels(2, 2, 1)));
    ASSERT_TRUE(journal.WaitFor("report", before + 2));
    EXPECT_EQ(journal.Of("report").back().value, 0u);
    EXPECT_EQ(journal.Of("report").back().monitor, 1u);
}

TEST_F(SessionTest, MonitorsWithoutPicturesFor5SecondsAreReported) {
    Connect();
    Announce({Screen(1, 64, 64), Screen(2, 64, 64, 64)});
    // Only monitor 1 is watched.
    sharer.Send(SessionConfigMessage::Build(sharer::SessionConfig, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            std::set<uint32_t>{1}));
    sharer.Send(Update(1, 0, 0, 2, 2, EncodingType::Raw, 1, RawPixels(2, 2, 1)));
    sharer.Send(Update(2, 0, 0, 2, 2, EncodingType::Raw, 1, RawPixels(2, 2, 1)));
    ASSERT_TRUE(journal->WaitFor("frame", 2));
    // A picture 1.5 s later starts the 5 s again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    sharer.Send(Update(1, 0, 0, 2, 2, EncodingType::Raw, 2, RawPixels(2, 2, 1)));
    ASSERT_TRUE(journal->WaitFor("frame", 3));
    const auto last = std::chrono::steady_clock::now();

    std::chrono::steady_clock::duration waited{};
    ExpectNoPictureReportThenRevival(*journal, sharer, last, 3, &waited);
    EXPECT_LT(waited, std::chrono::milliseconds(9000));
}

// A monitor that is announced and watched but never gets a picture is reported too, instead of
// waiting for ever; a monitor not watched is not.
TEST_F(SessionTest, WatchedMonitorThatNeverGetsAPictureIsReported) {
    Connect();
    Announce({Screen(1, 64, 64), Screen(2, 64, 64, 64)});
    const auto announced = std::chrono::steady_clock::now();
    sharer.Send(SessionConfigMessage::Build(sharer::SessionConfig, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            std::set<uint32_t>{1}));
    // The first picture brings the view back.
    ExpectNoPictureReportThenRevival(*journal, sharer, announced, 1);
}

// A sharer that puts rectangles on monitors it never announced makes the session build nothing
// for them: no codecs, no acknowledgement, no report. Codecs follow the latest monitors message.
TEST_F(SessionTest, CodecsAreMadeOnlyForAnnouncedMonitors) {
    Connect();
    Announce({Screen(1, 64, 64), Screen(2, 64, 64, 64)});
    const std::vector<uint8_t> garbage = {1, 2, 3, 4};
    auto flood = FrameUpdateMessage::Build();
    for (uint32_t monitor = 100; monitor < 110; ++monitor)
        AppendRect(flood, monitor, 0, 0, 1, 1, EncodingType::JPEG, 1, garbage);
    sharer.Send(flood);
    for (uint32_t monitor = 110; monitor < 120; ++monitor)
        sharer.Send(Update(monitor, 0, 0, 1, 1, EncodingType::H264, 1, garbage));
    sharer.Send(Update(1, 0, 0, 1, 1, EncodingType::JPEG, 2, garbage));
    // The decoder has run everything before this picture once it is drawn; it lies beside the
    // JPEG rectangle, so it does not take that one's place in the queue.
    sharer.Send(Update(1, 1, 0, 1, 1, EncodingType::Raw, 3, RawPixels(1, 1, 7)));
    ASSERT_TRUE(journal->WaitFor("frame", 1));
    auto connection = session->GetConnection();
    EXPECT_EQ(connection->CodecMonitors(), (std::set<uint32_t>{1}));
    EXPECT_EQ(Hex(sharer.Receive(24)),
              "0B 00 00 00 01 00 00 00 02 00 00 00 0B 00 00 00 01 00 00 00 03 00 00 00");
    for (const auto& report : journal->Of("report"))
        EXPECT_LT(report.monitor, 100u);

    // Monitor 1 is no longer announced: its codecs go, and its rectangles make none.
    sharer.Send(MonitorsMessage::Build({Screen(2, 64, 64, 64)}));
    EXPECT_TRUE(kstest::Eventually([&] { return connection->CodecMonitors().empty(); }));
    sharer.Send(Update(1, 0, 0, 1, 1, EncodingType::JPEG, 4, garbage));
    sharer.Send(Update(2, 0, 0, 1, 1, EncodingType::Raw, 5, RawPixels(1, 1, 8)));
    ASSERT_TRUE(journal->WaitFor("frame", 2));
    EXPECT_TRUE(connection->CodecMonitors().empty());
    EXPECT_EQ(Hex(sharer.Receive(12)), "0B 00 00 00 02 00 00 00 05 00 00 00");
}

// A video stream sends its whole picture every frame. Once it stands still, a frame that
// decodes to the last picture hands that picture on again, under the same name, with no new
// pixels; a changed frame comes as a new picture. A monitor no longer announced lets go of
// the picture and codec kept for it.
TEST_F(SessionTest, AStillVideoStreamHandsOnItsLastPicture) {
    Connect();
    Announce({Screen(1, 64, 64), Screen(2, 64, 64, 64)});
    RDCVP8Codec vp8(10, 90);
    const Bytes still = DesktopPicture(64, 64, 3);
    Bytes moved = still;
    std::fill_n(reinterpret_cast<uint32_t*>(moved.data()) + 64 * 20 + 20, 8, 0xFF2040E0u);
    uint32_t frame = 0;
    const auto send = [&](const Bytes& picture) {
        const std::vector<uint8_t> data = Encoded(vp8, picture, 64, 64);
        vp8.OnFrameAck(vp8.GetCurrentFrame());  // as the viewer does: the rate control goes on
        sharer.Send(Update(2, 0, 0, 64, 64, EncodingType::VP8, ++frame, data));
        EXPECT_TRUE(journal->WaitFor("frame", frame));
        return Frontend(2)->LastFrame();
    };
    Image last = send(still);
    EXPECT_NE(last.Picture, 0u);
    int handedOn = 0;
    for (int i = 0; i < 20; ++i) {
        const Image next = send(still);
        ASSERT_EQ(next.Size, still.size());
        if (next.Pixels == last.Pixels) {
            ++handedOn;
            EXPECT_EQ(next.Picture, last.Picture);
        } else {
            EXPECT_NE(next.Picture, last.Picture);
        }
        last = next;
    }
    EXPECT_GT(handedOn, 10) << "the still stream came as new pictures";
    const Image changed = send(moved);
    EXPECT_NE(changed.Pixels, last.Pixels);
    EXPECT_NE(changed.Picture, last.Picture);
    EXPECT_GT(Psnr(changed.Pixels.get(), 64, moved.data(), 64, 64, 64), 30.0);

    const int vp8Type = static_cast<int>(EncodingType::VP8);
    std::weak_ptr<RDCICodec> codec = session->GetConnection()->GetCodec(2, &vp8Type);
    sharer.Send(MonitorsMessage::Build({Screen(1, 64, 64)}));
    EXPECT_TRUE(kstest::Eventually([&] { return codec.expired(); }));
}

TEST_F(SessionTest, MonitorsLargerThan16384PixelsAreRefused) {
    Connect();
    sharer.Send(MonitorsMessage::Build(
        {Screen(1, 16385, 100), Screen(2, 100, 40000, 20000), Screen(3, 16384, 8192, -16384)}));
    ASSERT_TRUE(journal->WaitFor("report", 1));
    sharer.Send(Update(1, 0, 0, 1, 1, EncodingType::Raw, 1, RawPixels(1, 1, 7)));
    sharer.Send(Update(3, 0, 0, 1, 1, EncodingType::Raw, 1, RawPixels(1, 1, 8)));
    ASSERT_TRUE(journal->WaitFor("frame", 1));
    EXPECT_EQ(Frontend(1), nullptr);
    EXPECT_EQ(Frontend(2), nullptr);
    ASSERT_NE(Frontend(3), nullptr);
    const auto reports = journal->Of("report");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0].width, 16384);
    for (const auto& report : reports)
        EXPECT_EQ(report.monitor, 3u);
    const auto frames = journal->Of("frame");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].monitor, 3u);
}

// Monitors announced beyond what real desktops have (their number, or their pixels all
// together) cost windows, pictures and codecs before a single rectangle: such a monitors
// message is ignored, and the session goes on with the monitors it shows. Desktops of the
// largest real kind are still shown, and hidden monitors are kept within the same limits.
TEST_F(SessionTest, AnnouncementsBeyondRealDesktopsAreIgnoredAndTheSessionGoesOn) {
    LogCapture log;
    Connect();
    const uint32_t kept = 500;
    Announce({Screen(kept, 64, 64, -64)});
    auto connection = session->GetConnection();
    struct Case {
        const char* name;
        std::vector<TQ::Screen_Capture::Monitor> monitors;
        bool shown;
    };
    auto row = [](int count, int width, int height) {
        std::vector<TQ::Screen_Capture::Monitor> monitors;
        for (int i = 0; i < count; ++i)
            monitors.push_back(Screen(i + 1, width, height, (i % 8) * width, (i / 8) * height));
        return monitors;
    };
    const Case cases[] = {
        {"a hundred small monitors", row(100, 64, 48), false},
        {"one monitor more than the limit", row(33, 64, 48), false},
        {"one monitor of 16384x16384", row(1, 16384, 16384), false},
        {"two monitors of 16384x8192", row(2, 16384, 8192), false},
        {"four 8K monitors", row(4, 7680, 4320), true},
        {"32 monitors of 1920x1080", row(32, 1920, 1080), true},
    };
    uint8_t shade = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t shown = journal->Of("monitor").size();
        const size_t ignored = log.Count("ignored");
        sharer.Send(MonitorsMessage::Build(c.monitors));
        // A few bytes of H.264 for each monitor, as a sharer that announced them would send.
        auto update = FrameUpdateMessage::Build();
        for (const auto& monitor : c.monitors)
            AppendRect(update, static_cast<uint32_t>(monitor.Id), 0, 0, 16, 16, EncodingType::H264, 1, {0, 0, 1});
        sharer.Send(update);
        if (c.shown) {
            // The first H.264 rectangle of each monitor makes its decoder (OpenH264 zeroes about
            // 4 MB for each), and the fourth rectangle waiting for the decoder holds the receive
            // loop: the 32 decoders take half a second on an idle machine and took 7 to 16 s at
            // load 50, where their page faults compete for the processors and for free memory.
            const int kDecodersMs = 60000;
            ASSERT_TRUE(journal->WaitFor("monitor", shown + c.monitors.size(), kDecodersMs));
            EXPECT_EQ(log.Count("ignored"), ignored);
            // Back to the kept monitor alone for the next case.
            sharer.Send(MonitorsMessage::Build({Screen(kept, 64, 64, -64)}));
            ASSERT_TRUE(journal->WaitFor("monitor", shown + c.monitors.size() + 1, kDecodersMs));
        } else {
            // Once a picture of the kept monitor that came behind is drawn, the list and the
            // rectangles have been handled.
            const size_t frames = journal->Of("frame").size();
            sharer.Send(Update(kept, 0, 0, 1, 1, EncodingType::Raw, shade, RawPixels(1, 1, shade)));
            ++shade;
            ASSERT_TRUE(journal->WaitFor("frame", frames + 1));
            EXPECT_EQ(journal->Of("monitor").size(), shown);
            EXPECT_TRUE(journal->Of("hide").empty());
            EXPECT_EQ(log.Count("ignored"), ignored + 1);
            EXPECT_EQ(Frontend(1), nullptr);
            // Nothing decoded for monitors that are not shown: no codec made.
            EXPECT_TRUE(kstest::Eventually([&] { return session->PendingDecodes() == 0; }));
            EXPECT_TRUE(connection->CodecMonitors().empty());
        }
    }
    // Lists that each name a new monitor: hidden monitors are kept while the limits leave room
    // beside the listed ones, the lowest ids let go first, and a large listed monitor makes
    // room for its pixels.
    auto closed = [&](uint32_t id) {
        for (const auto& e : journal->Of("close"))
            if (e.monitor == id)
                return true;
        return false;
    };
    for (uint32_t id = 600; id < 640; ++id)
        Announce({Screen(id, 64, 48)});
    // The last list lets monitor 607 go after it reported monitor 639.
    EXPECT_TRUE(kstest::Eventually([&] { return closed(607); }));
    for (uint32_t id = 600; id < 640; ++id)
        EXPECT_EQ(closed(id), id < 608) << id;
    // It leaves no room for any other: every hidden monitor goes, one by one after the report.
    Announce({Screen(700, 16384, 8192)});
    EXPECT_TRUE(kstest::Eventually([&] {
        for (uint32_t id = 608; id < 640; ++id)
            if (!closed(id))
                return false;
        return true;
    })) << "hidden monitors left open";
    EXPECT_FALSE(closed(700));

    // Still usable: new monitors are shown and draw their pictures.
    Announce({Screen(1, 64, 64), Screen(2, 64, 64, 64)});
    const size_t frames = journal->Of("frame").size();
    sharer.Send(Update(2, 0, 0, 1, 1, EncodingType::Raw, 99, RawPixels(1, 1, 77)));
    ASSERT_TRUE(journal->WaitFor("frame", frames + 1));
    EXPECT_EQ(journal->Of("frame").back().monitor, 2u);
    EXPECT_EQ(disconnects, 0);
}

}  // namespace
