// Capture hand-off, encoding and frame delivery of the sharing side, fed by the test through the
// callbacks of a capture configuration that captures nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "rdc/RDCJpegCodec.h"
#include "rdc/RDCVP8Codec.h"
#include "tests/desktop/Servers.h"
#include "tests/rdc/Pictures.h"
#include "tests/rdc/SessionSupport.h"
#include "tests/rdc/SharingSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

namespace {

using namespace sharingtest;
using corvane::rdc::protocol::EncodingType;
using corvane::rdc::protocol::FrameUpdateRequestMessage;
using corvane::rdc::protocol::MonitorsMessage;
using corvane::rdc::protocol::SessionConfigMessage;

class SharingHandOffTest : public ::testing::Test {
protected:
    void SetUp() override {
        WithoutDesktop(env, tmp);
    }
    void TearDown() override { EXPECT_TRUE(EndServer(server)); }

    // Connects a viewer that watches the monitors with that encoding; its echo is read. The
    // sharer, which has no desktop, is given the monitors first (viewers watch only the
    // sharer's own), before the viewer joins.
    RDCConnectionPtr Watch(Viewer& viewer, std::set<uint32_t> monitors, int encoding = 0xFF) {
        auto kept = server->GetMonitors();
        std::set<uint32_t> had;
        for (const auto& monitor : kept)
            had.insert(static_cast<uint32_t>(monitor.Id));
        for (uint32_t id : monitors)
            if (!had.count(id))
                kept.push_back(TestMonitor(static_cast<int>(id), static_cast<int>(kept.size()), 64, 48,
                                           static_cast<int>(id) * 64, 0));
        if (kept.size() != had.size())
            server->UpdateMonitors(kept);
        auto connection = server->CreateConnection(boost::function<void()>());
        server->AddTransport(connection, viewer.Transport(), 10);
        Message message;
        EXPECT_TRUE(viewer.NextOf(MessageKind::Monitors, message));
        viewer.Send(SessionConfigMessage::Build(10, 0xFF, encoding, 0xFF, 0xFF, 0xFF, monitors));
        EXPECT_TRUE(viewer.NextOf(MessageKind::SessionConfig, message));
        return connection;
    }
    // Waits until every encode task and frame send is done.
    void Drain() {
        ASSERT_TRUE(kstest::Eventually(
            [&] { return server->QueuedEncodeTasks() == 0 && server->FrameSendsInFlight() == 0; }));
    }
    // The next frame update that is not an idle update.
    static bool NextFrame(Viewer& viewer, Message& message) {
        while (viewer.NextOf(MessageKind::FrameUpdate, message))
            if (message.rectangles.empty() || message.rectangles[0].first.Width != 0)
                return true;
        return false;
    }
    // A capture failure as a marker: what the viewer got before it is everything sent so far.
    void Mark(uint32_t monitor) { server->ProcessCaptureFail(TestMonitor(monitor, 0, 64, 48, 0, 0), 77); }
    // Idle updates are left out.
    static std::vector<MessageKind> UpToMark(Viewer& viewer) {
        std::vector<MessageKind> seen;
        Message message;
        while (viewer.Next(message)) {
            if (message.kind() == MessageKind::CaptureFail && message.header.Value == 77)
                return seen;
            if (message.kind() == MessageKind::FrameUpdate && message.rectangles.size() == 1 &&
                message.rectangles[0].first.Width == 0)
                continue;
            seen.push_back(message.kind());
        }
        ADD_FAILURE() << "no mark";
        return seen;
    }

    desktoptest::ScopedEnv env;
    kstest::TempDir tmp;
    ScopedCapture capture;
    std::shared_ptr<RDCServer> server = std::make_shared<RDCServer>();
};

TEST_F(SharingHandOffTest, LaunchStartsCapturePausedWithCallbacksByEncoding) {
    struct Case {
        EncodingType encoding;
        int frameRate;
        bool changedRectangles;
        long frameMs;
    };
    for (const Case& c : {Case{EncodingType::VP8, 10, false, 100}, Case{EncodingType::JPEG, 30, true, 33},
                          Case{EncodingType::H264, 0, false, 100}, Case{EncodingType::Raw, 10, true, 100}}) {
        SCOPED_TRACE("encoding " + std::to_string(c.encoding));
        auto launched = std::make_shared<RDCServer>();
        EXPECT_TRUE(launched->Launch(c.encoding, 60, false, c.frameRate));
        auto configuration = capture.last();
        ASSERT_TRUE(configuration);
        EXPECT_EQ(configuration->HasFrameChanged(), c.changedRectangles);
        EXPECT_TRUE(configuration->newFrame && configuration->captureFail && configuration->mouseChanged);
        EXPECT_TRUE(configuration->manager->paused);
        EXPECT_EQ(configuration->manager->frameMs, c.frameMs);
        EXPECT_EQ(configuration->manager->mouseMs, 33);
        // New viewers start with the launch settings.
        auto connection = launched->CreateConnection(boost::function<void()>());
        EXPECT_EQ(connection->Encoding, static_cast<int32_t>(c.encoding));
        EXPECT_EQ(connection->Quality, 60);
        EXPECT_EQ(connection->FrameRate, c.frameRate >= 1 ? c.frameRate : 10);
        EXPECT_FALSE(configuration->manager->paused);
        // A second Launch makes no second capture.
        launched->Launch(c.encoding, 60, false, c.frameRate);
        EXPECT_EQ(capture.last(), configuration);
        launched->Terminate();
    }
}

TEST_F(SharingHandOffTest, MonitorFilterAndMonitorListFollowTheViewers) {
    server->Launch(EncodingType::VP8, 70, false, 10);
    auto configuration = capture.last();
    Viewer viewer;
    Watch(viewer, {2});
    EXPECT_TRUE(configuration->filter(TestMonitor(2, 0, 640, 480, 0, 0)));
    EXPECT_FALSE(configuration->filter(TestMonitor(1, 0, 640, 480, 0, 0)));

    const auto a = TestMonitor(1, 0, 800, 600, 0, 0), b = TestMonitor(2, 1, 640, 480, 800, 0);
    auto changed = b;
    changed.FriendlyName[3] ^= 1;
    server->UpdateMonitors({a, b});
    Message message;
    ASSERT_TRUE(viewer.NextOf(MessageKind::Monitors, message));
    EXPECT_EQ(message.header.Count, 2);
    // The same records in another order are no change; one byte is.
    server->UpdateMonitors({b, a});
    server->UpdateMonitors({a, changed});
    ASSERT_TRUE(viewer.NextOf(MessageKind::Monitors, message));
    const auto expected = MonitorsMessage::Build({a, changed});
    EXPECT_EQ(message.payload, std::vector<uint8_t>(expected->begin() + 4, expected->end()));
    EXPECT_EQ(server->GetMonitors()[1], changed);
}

TEST_F(SharingHandOffTest, VideoViewersGetWholeFramesAndImageViewersChangedRectangles) {
    server->Launch(EncodingType::VP8, 70, false, 10);
    auto configuration = capture.last();
    Viewer video("video"), b("jpeg-b"), c("jpeg-c");
    Watch(video, {1});
    auto connectionB = Watch(b, {1}, EncodingType::JPEG);
    Watch(c, {1}, EncodingType::JPEG);
    // A viewer on JPEG brings the changed-rectangle callback in.
    ASSERT_TRUE(configuration->HasFrameChanged());
    const auto monitor = TestMonitor(1, 0, 64, 48, 0, 0);
    Picture red(64, 48, 0, 0, 255), green(64, 48, 0, 255, 0), square(16, 16, 255, 0, 0, 8, 8),
        corner(8, 8, 9, 9, 9);

    struct Expect {
        int width, height, x, y;
        uint32_t encoding;
    };
    auto check = [&](Viewer& viewer, const Expect& e) {
        Message message;
        ASSERT_TRUE(NextFrame(viewer, message));
        ASSERT_EQ(message.rectangles.size(), 1u);
        const auto& rect = message.rectangles[0].first;
        EXPECT_EQ(rect.Monitor, 1u);
        EXPECT_EQ(rect.Width, e.width);
        EXPECT_EQ(rect.Height, e.height);
        EXPECT_EQ(rect.X, e.x);
        EXPECT_EQ(rect.Y, e.y);
        EXPECT_EQ(rect.Encoding, e.encoding);
    };
    const Expect whole{64, 48, 0, 0, EncodingType::VP8}, wholeJpeg{64, 48, 0, 0, EncodingType::JPEG};

    // The monitor list asked everybody for a whole frame.
    configuration->newFrame(red.image, monitor, true);
    check(video, whole);
    check(b, wholeJpeg);
    check(c, wholeJpeg);

    // A repeated frame sends nothing, to anybody.
    configuration->newFrame(red.image, monitor, false);
    Drain();
    Mark(1);
    for (Viewer* v : {&video, &b, &c})
        EXPECT_EQ(UpToMark(*v), std::vector<MessageKind>());

    // Changed rectangles go to the JPEG viewers; the video viewer gets the next whole frame.
    configuration->frameChanged(square.image, monitor, true);
    configuration->newFrame(green.image, monitor, true);
    check(video, whole);
    // (Small rectangles travel raw: JPEG could be larger.)
    check(b, {16, 16, 8, 8, EncodingType::Raw});
    check(c, {16, 16, 8, 8, EncodingType::Raw});

    // A request gives that viewer a whole frame; the other's collected rectangle survives.
    b.Send(FrameUpdateRequestMessage::Build(0, 1, 0, 0, 0, 0));
    ASSERT_TRUE(b.Sync());
    EXPECT_TRUE(connectionB->FullFrameWanted[1]);
    configuration->frameChanged(corner.image, monitor, true);
    configuration->newFrame(green.image, monitor, true);
    check(video, whole);
    check(b, wholeJpeg);
    check(c, {8, 8, 0, 0, EncodingType::Raw});
}

TEST_F(SharingHandOffTest, ChangedTilesOfALargerFrameGoOutAsFromPackedPixels) {
    server->Launch(EncodingType::JPEG, 70, false, 10);
    auto configuration = capture.last();
    Viewer viewer;
    Watch(viewer, {1}, EncodingType::JPEG);
    const int fw = 160, fh = 120;
    const auto monitor = TestMonitor(1, 0, fw, fh, 0, 0);
    const rdctest::Bytes frame = rdctest::NoisePicture(fw, fh, 5);
    // The monitor list asked for a whole frame; the tiles come after it.
    configuration->newFrame(sc::CreateImage({0, 0, fw, fh}, fw * 4, frame.data()), monitor, true);
    Message message;
    ASSERT_TRUE(NextFrame(viewer, message));
    Drain();

    struct Case {
        int x, y, w, h;
        bool upwards;  // the capture's rows run from the bottom of memory to the top
        EncodingType encoding;
    } cases[] = {{40, 24, 96, 64, false, EncodingType::JPEG},
                 {fw - 10, fh - 10, 10, 10, false, EncodingType::Raw},
                 {8, 16, 96, 64, true, EncodingType::JPEG},
                 {0, 30, fw, 40, false, EncodingType::JPEG}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + (c.upwards ? " upwards" : ""));
        const int step = (c.upwards ? -1 : 1) * fw * 4;
        const unsigned char* top = frame.data() + (static_cast<size_t>(c.y) * fw + c.x) * 4;
        const unsigned char* first = c.upwards ? top + static_cast<size_t>(c.h - 1) * fw * 4 : top;
        sc::Image tile = sc::CreateImage({c.x, c.y, c.x + c.w, c.y + c.h}, step, first);
        tile.IsContiguous = c.w == fw && !c.upwards;
        std::vector<uint8_t> packed;
        for (int row = 0; row < c.h; ++row)
            packed.insert(packed.end(), first + row * step, first + row * step + c.w * 4);
        // What the viewer's codec makes of the packed pixels.
        std::vector<uint8_t> expected = packed;
        if (c.encoding == EncodingType::JPEG) {
            RDCJpegCodec codec(10, 70, false);
            expected.assign(packed.size() * 2 + 65536, 0);
            int w = c.w, h = c.h;
            size_t size = expected.size();
            ASSERT_TRUE(codec.Encode(w, h, packed.data(), packed.size(), expected.data(), size));
            expected.resize(size);
        }

        configuration->frameChanged(tile, monitor, true);
        configuration->newFrame(sc::CreateImage({0, 0, fw, fh}, fw * 4, frame.data()), monitor, true);
        ASSERT_TRUE(NextFrame(viewer, message));
        ASSERT_EQ(message.rectangles.size(), 1u);
        const auto& rect = message.rectangles[0];
        EXPECT_EQ(rect.first.X, c.x);
        EXPECT_EQ(rect.first.Y, c.y);
        EXPECT_EQ(rect.first.Width, c.w);
        EXPECT_EQ(rect.first.Height, c.h);
        EXPECT_EQ(rect.first.Encoding, c.encoding);
        ASSERT_TRUE(rect.second);
        EXPECT_TRUE(std::vector<uint8_t>(rect.second->begin(), rect.second->end()) == expected);
        Drain();
    }
}

TEST_F(SharingHandOffTest, WholeFrameWaitsForTheFirstCapturedFrame) {
    server->Launch(EncodingType::JPEG, 70, false, 10);
    auto configuration = capture.last();
    Viewer viewer;
    auto connection = Watch(viewer, {1}, EncodingType::JPEG);
    const auto monitor = TestMonitor(1, 0, 32, 32, 0, 0);
    // Pixels of another monitor do not count.
    Picture other(32, 32, 1, 2, 3);
    configuration->newFrame(other.image, TestMonitor(2, 1, 32, 32, 32, 0), true);
    Drain();
    EXPECT_TRUE(connection->FullFrameWanted[1]);
    configuration->newFrame(other.image, monitor, false);  // a repeat still fills an empty slot
    Message message;
    ASSERT_TRUE(NextFrame(viewer, message));
    EXPECT_EQ(message.rectangles.at(0).first.Width, 32);
    Drain();
    EXPECT_FALSE(connection->FullFrameWanted[1]);
}

TEST_F(SharingHandOffTest, QualityLoweredByRateControlIsEchoedToThatViewerOnly) {
    server->Launch(EncodingType::VP8, 70, false, 10);
    auto configuration = capture.last();
    Viewer video("video"), image("jpeg");
    auto connection = Watch(video, {1});
    Watch(image, {1}, EncodingType::JPEG);
    const auto monitor = TestMonitor(1, 0, 64, 48, 0, 0);
    // Frames that are never acknowledged make the VP8 codec lower its quality.
    std::vector<std::unique_ptr<Picture>> pictures;
    for (int i = 0; i < 10; ++i) {
        pictures.push_back(std::make_unique<Picture>(64, 48, static_cast<uint8_t>(i * 20), 0, 0));
        configuration->newFrame(pictures.back()->image, monitor, true);
        Drain();
    }
    Message options;
    ASSERT_TRUE(video.NextOf(MessageKind::SessionConfig, options));
    EXPECT_LT(options.header.Quality, 70);
    EXPECT_EQ(options.header.Count, 0xFFFF);
    EXPECT_EQ(options.header.SessionEncoding, EncodingType::VP8);
    EXPECT_EQ(connection->Quality, options.header.Quality);
    Mark(1);
    for (MessageKind kind : UpToMark(image))
        EXPECT_NE(kind, MessageKind::SessionConfig);
}

// A VP8 stand-in whose encodes wait at a gate, then write one byte.
class GatedCodec : public RDCICodec {
public:
    explicit GatedCodec(std::shared_ptr<rdctest::Gate> gate) : RDCICodec(10, 70), gate_(std::move(gate)) {}
    bool AdjustQuality(double) override { return false; }
    bool Encode(int&, int&, const unsigned char* src, size_t, unsigned char* dst, size_t& dstLen) override {
        if (!src || !dst)
            return false;
        gate_->Pass();
        dst[0] = 1;
        dstLen = 1;
        return true;
    }
    bool Decode(const unsigned char*, size_t, unsigned char*, size_t) override { return false; }
    EncodingType GetEncodingType() override { return EncodingType::VP8; }

private:
    std::shared_ptr<rdctest::Gate> gate_;
};

TEST_F(SharingHandOffTest, SlowEncoderDropsOnlyWaitingEncodeTasks) {
    server->Launch(EncodingType::VP8, 70, false, 10);
    auto configuration = capture.last();
    Viewer viewer;
    auto connection = Watch(viewer, {1, 2});
    const auto one = TestMonitor(1, 0, 64, 48, 0, 0), two = TestMonitor(2, 1, 64, 48, 64, 0);
    Picture picture(64, 48, 10, 20, 30);
    // Monitor 2 has its idle update due 1.5 s after this frame.
    configuration->newFrame(picture.image, two, true);
    Message message;
    ASSERT_TRUE(NextFrame(viewer, message));
    Drain();

    // Monitor 1's encodes wait at the gate while its frames pile up.
    auto gate = std::make_shared<rdctest::Gate>();
    {
        std::lock_guard<std::mutex> guard(connection->CodecLock);
        connection->Codecs[1][EncodingType::VP8] = std::make_shared<GatedCodec>(gate);
    }
    configuration->newFrame(picture.image, one, true);
    ASSERT_TRUE(gate->WaitForWaiting(1));
    for (int i = 0; i < 5; ++i) {
        configuration->newFrame(picture.image, one, true);
        EXPECT_LE(server->QueuedEncodeTasks(), RDCServer::kMaxQueuedEncodes);
    }
    gate->Open();
    Drain();
    EXPECT_EQ(server->QueuedEncodeTasks(), 0);
    // The one in progress and the last one.
    Mark(1);
    int frames = 0;
    for (MessageKind kind : UpToMark(viewer))
        frames += kind == MessageKind::FrameUpdate;
    EXPECT_EQ(frames, 2);

    // The dropped tasks took no idle update with them: monitor 2's still comes.
    bool idleOfTwo = false;
    while (!idleOfTwo && viewer.NextOf(MessageKind::FrameUpdate, message))
        idleOfTwo = message.rectangles.size() == 1 && message.rectangles[0].first.Monitor == 2 &&
                    message.rectangles[0].first.Width == 0;
    EXPECT_TRUE(idleOfTwo);
}

// Pixels of random colours, which no codec packs small.
struct Noise {
    Noise(int width, int height, uint32_t seed, int left = 0, int top = 0)
        : pixels(static_cast<size_t>(width) * height * 4) {
        std::mt19937 random(seed);
        for (auto& byte : pixels)
            byte = static_cast<unsigned char>(random());
        image = sc::CreateImage({left, top, left + width, top + height}, width * 4, pixels.data());
    }
    std::vector<unsigned char> pixels;
    sc::Image image;
};

// What a viewer shows of one monitor: the rectangles of its frame updates decoded in order.
struct Screen {
    Screen(int width, int height) : width(width), height(height), pixels(size_t(width) * height * 4) {}
    bool Apply(const Message& message) {
        for (const auto& entry : message.rectangles) {
            const RectangleHeader& rect = entry.first;
            if (!entry.second || rect.Width == 0)
                continue;
            std::vector<unsigned char> decoded(size_t(rect.Width) * rect.Height * 4);
            if (rect.Encoding == EncodingType::Raw) {
                if (entry.second->size() < decoded.size())
                    return false;
                std::memcpy(decoded.data(), entry.second->data(), decoded.size());
            } else {
                RDCICodec& codec = rect.Encoding == EncodingType::VP8 ? static_cast<RDCICodec&>(vp8)
                                                                      : static_cast<RDCICodec&>(jpeg);
                if (!codec.Decode(entry.second->data(), entry.second->size(), decoded.data(), decoded.size()))
                    return false;
            }
            for (uint32_t row = 0; row < rect.Height; ++row)
                std::memcpy(&pixels[((size_t(rect.Y) + row) * width + rect.X) * 4],
                            &decoded[size_t(row) * rect.Width * 4], size_t(rect.Width) * 4);
        }
        return true;
    }
    // Whether every pixel is within a few levels of that colour (blue, green, red).
    bool All(int blue, int green, int red) const {
        for (size_t i = 0; i < pixels.size(); i += 4)
            if (std::abs(pixels[i] - blue) > 12 || std::abs(pixels[i + 1] - green) > 12 ||
                std::abs(pixels[i + 2] - red) > 12)
                return false;
        return true;
    }
    int width, height;
    std::vector<unsigned char> pixels;
    RDCJpegCodec jpeg{0, 100, false};
    RDCVP8Codec vp8{10, 70};
};

TEST_F(SharingHandOffTest, ViewerThatStopsReadingHoldsOneMessageAndGetsTheLatestPictureAfter) {
    server->Launch(EncodingType::VP8, 70, false, 30);
    auto configuration = capture.last();
    constexpr int kWidth = 320, kHeight = 240;
    const auto monitor = TestMonitor(1, 0, kWidth, kHeight, 0, 0);
    Viewer video("video"), jpeg("jpeg");
    Watch(video, {1});
    Watch(jpeg, {1}, EncodingType::JPEG);
    Screen videoScreen(kWidth, kHeight), jpegScreen(kWidth, kHeight);

    std::vector<std::unique_ptr<Noise>> frames;
    for (uint32_t i = 0; i < 4; ++i)
        frames.emplace_back(new Noise(kWidth, kHeight, i));
    configuration->newFrame(frames[0]->image, monitor, true);
    // Both read at once: the frames of all viewers leave through one sender, in either order.
    Message message, jpegMessage;
    bool jpegFrame = false;
    std::thread first([&] { jpegFrame = NextFrame(jpeg, jpegMessage) && jpegScreen.Apply(jpegMessage); });
    const bool videoFrame = NextFrame(video, message) && videoScreen.Apply(message);
    first.join();
    ASSERT_TRUE(videoFrame);
    ASSERT_TRUE(jpegFrame);
    Drain();
    // From now on the sockets hold next to nothing: what a viewer reads after the pause is what
    // the sharer kept for it, not what the kernel did.
    for (Viewer* viewer : {&video, &jpeg}) {
        const int smallest = 1;
        ASSERT_EQ(setsockopt(viewer->channel.socket->Fd(), SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
    }

    // Neither viewer reads for 10 s while the screen changes 30 times a second, in whole frames
    // and in changed tiles.
    const uint64_t raw = uint64_t(kWidth) * kHeight * 4;
    uint64_t mostBytes = 0;
    int64_t mostSends = 0;
    std::mt19937 random(7);
    const auto start = std::chrono::steady_clock::now();
    for (int round = 1; std::chrono::steady_clock::now() - start < std::chrono::seconds(10); ++round) {
        Noise tile(64, 64, 100 + round, random() % (kWidth - 64), random() % (kHeight - 64));
        configuration->frameChanged(tile.image, monitor, true);
        configuration->newFrame(frames[round % frames.size()]->image, monitor, true);
        mostBytes = std::max(mostBytes, server->FrameBytesWaiting());
        mostSends = std::max(mostSends, server->FrameSendsInFlight());
        std::this_thread::sleep_for(std::chrono::milliseconds(33));  // the capture interval
    }
    // One message per viewer on its way, and at most a whole frame's worth collected beside it.
    EXPECT_LE(mostSends, 2);
    EXPECT_LT(mostBytes, 2 * (2 * raw));

    // The last picture: one colour, as a whole frame and as the changed rectangle of the screen.
    Picture last(kWidth, kHeight, 40, 200, 90);
    configuration->frameChanged(last.image, monitor, true);
    configuration->newFrame(last.image, monitor, true);
    // Once they read again, it comes after what was on its way when they stopped: no backlog.
    struct Reader {
        const char* name;
        Viewer& viewer;
        Screen& screen;
        int updates = 0;
        bool decoded = true;
        void Run() {
            Message message;
            while (!screen.All(40, 200, 90) && updates < 10 && NextFrame(viewer, message)) {
                ++updates;
                decoded = decoded && screen.Apply(message);
            }
        }
    };
    Reader readers[] = {{"video", video, videoScreen}, {"jpeg", jpeg, jpegScreen}};
    std::thread other([&] { readers[1].Run(); });
    readers[0].Run();
    other.join();
    for (const Reader& r : readers) {
        EXPECT_TRUE(r.decoded) << r.name;
        EXPECT_TRUE(r.screen.All(40, 200, 90)) << r.name;
        EXPECT_LE(r.updates, 3) << r.name;
    }
    Drain();
    EXPECT_EQ(server->FrameBytesWaiting(), 0u);
}

TEST_F(SharingHandOffTest, IdleMonitorGetsOneEmptyUpdateAfterItsLastFrame) {
    server->Launch(EncodingType::VP8, 70, false, 10);
    auto configuration = capture.last();
    Viewer viewer, other("other");
    Watch(viewer, {3});
    Watch(other, {4});
    Picture picture(32, 32, 5, 5, 5);
    configuration->newFrame(picture.image, TestMonitor(3, 0, 32, 32, 0, 0), true);
    const auto start = std::chrono::steady_clock::now();
    Message message;
    ASSERT_TRUE(NextFrame(viewer, message));
    ASSERT_TRUE(viewer.NextOf(MessageKind::FrameUpdate, message));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1450));
    ASSERT_EQ(message.rectangles.size(), 1u);
    const auto& rect = message.rectangles[0].first;
    EXPECT_EQ(rect.Monitor, 3u);
    EXPECT_EQ(rect.X + rect.Y + rect.Width + rect.Height + rect.BytesPerPixel + rect.Encoding + rect.Frame +
                  rect.Length,
              0u);
    // Only one, and only to the monitor's viewers.
    viewer.timeoutMs = 2000;
    EXPECT_FALSE(viewer.Next(message));
    Mark(4);
    EXPECT_EQ(UpToMark(other), std::vector<MessageKind>());
}

// The X11 capture hands over every round's frame as new, changed or not. In changed rectangles a
// screen that stands still sends nothing, so its viewers still get idle updates (without them
// they would take the monitor for stopped after 5 s).
TEST_F(SharingHandOffTest, StillScreenInChangedRectanglesStillGetsIdleUpdates) {
    server->Launch(EncodingType::JPEG, 70, false, 10);
    auto configuration = capture.last();
    Viewer viewer;
    Watch(viewer, {1}, EncodingType::JPEG);
    Picture picture(32, 32, 5, 5, 5);
    const auto monitor = TestMonitor(1, 0, 32, 32, 0, 0);
    configuration->newFrame(picture.image, monitor, true);
    Message message;
    ASSERT_TRUE(NextFrame(viewer, message));  // the whole frame the monitor list asked for
    // The same picture every round until the idle update came, as the capture delivers it: the
    // 100 ms between rounds is the capture's pace, part of the input, not a wait.
    std::atomic<bool> stop{false};
    std::thread rounds([&] {
        while (!stop) {
            configuration->newFrame(picture.image, monitor, true);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // Before a viewer would take the monitor for stopped (5 s).
    viewer.timeoutMs = 4500;
    const bool idle = viewer.NextOf(MessageKind::FrameUpdate, message) && message.rectangles.size() == 1 &&
                      message.rectangles[0].first.Width == 0 && message.rectangles[0].first.Monitor == 1;
    stop = true;
    rounds.join();
    EXPECT_TRUE(idle);
}

TEST_F(SharingHandOffTest, CursorAndCaptureFailureReachTheirViewers) {
    server->Launch(EncodingType::VP8, 70, false, 10);
    auto configuration = capture.last();
    Viewer watching("watching"), elsewhere("elsewhere");
    Watch(watching, {1});
    Watch(elsewhere, {2});
    configuration->captureFail(TestMonitor(1, 0, 10, 10, 0, 0), 110);
    Message message;
    ASSERT_TRUE(watching.NextOf(MessageKind::CaptureFail, message));
    EXPECT_EQ(message.header.Value, 110u);

    Picture cursor(4, 4, 1, 2, 3);
    configuration->mouseChanged(&cursor.image, {{30, 40}, {1, 2}});
    for (Viewer* v : {&watching, &elsewhere}) {
        std::vector<MessageKind> skipped;
        ASSERT_TRUE(v->NextOf(MessageKind::CursorPosition, message, &skipped));
        EXPECT_EQ(message.header.X, 30);
        EXPECT_EQ(message.header.Y, 40);
        ASSERT_TRUE(v->Next(message));
        EXPECT_EQ(message.kind(), MessageKind::CursorImage);
        EXPECT_EQ(message.header.HotSpotX, 1);
        for (MessageKind kind : skipped)
            EXPECT_NE(kind, MessageKind::CaptureFail);
    }
    // A new viewer gets the cursor image right after the monitor list.
    Viewer late("late");
    auto connection = server->CreateConnection(boost::function<void()>());
    server->AddTransport(connection, late.Transport(), 10);
    ASSERT_TRUE(late.Next(message));
    EXPECT_EQ(message.kind(), MessageKind::Monitors);
    ASSERT_TRUE(late.Next(message));
    EXPECT_EQ(message.kind(), MessageKind::CursorImage);
}

// A capture that is slow to resume for a joining viewer holds up neither the frames nor the
// options of a viewer already watching.
TEST_F(SharingHandOffTest, CaptureSlowToResumeHoldsUpNoOtherViewer) {
    server->Launch(EncodingType::VP8, 70, false, 10);
    auto configuration = capture.last();
    Viewer watching("watching");
    Watch(watching, {1});
    Gate gate;
    configuration->manager->resumeGate = &gate;
    std::thread joining, feeding;
    struct Release {
        Gate& gate;
        std::thread &joining, &feeding;
        FakeCaptureManager& manager;
        ~Release() {
            gate.Open();
            for (std::thread* t : {&joining, &feeding})
                if (t->joinable())
                    t->join();
            manager.resumeGate = nullptr;
        }
    } release{gate, joining, feeding, *configuration->manager};

    joining = std::thread([&] { server->CreateConnection(boost::function<void()>()); });
    ASSERT_TRUE(kstest::Eventually([&] { return gate.Reached(); }));
    const auto monitor = TestMonitor(1, 0, 64, 48, 0, 0);
    Picture red(64, 48, 0, 0, 255);
    feeding = std::thread([&] { configuration->newFrame(red.image, monitor, true); });
    Message message;
    ASSERT_TRUE(NextFrame(watching, message));
    EXPECT_EQ(message.rectangles.size(), 1u);
    EXPECT_TRUE(watching.Sync());
    gate.Open();
    joining.join();
    EXPECT_FALSE(configuration->manager->paused);
}

TEST_F(SharingHandOffTest, EndedViewerLeavesNothingBehind) {
    server->Launch(EncodingType::JPEG, 70, false, 10);
    auto configuration = capture.last();
    Viewer viewer;
    auto connection = Watch(viewer, {1}, EncodingType::JPEG);
    std::weak_ptr<RDCConnection> weak = connection;
    Picture square(8, 8, 1, 1, 1, 4, 4);
    configuration->frameChanged(square.image, TestMonitor(1, 0, 32, 32, 0, 0), true);
    server->TerminateConnection(connection);
    connection.reset();
    // Pending rectangles and flags no longer hold the connection.
    EXPECT_TRUE(kstest::Eventually([&] { return weak.expired(); }));
}

}  // namespace
