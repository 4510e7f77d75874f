// The sharing side on an Xvfb with two monitors: real input injection, real capture watched by
// our own viewing session, and the clipboard with xclip as the sharer's other program.
#include <gtest/gtest.h>
#include <unistd.h>

// Xlib's macros after gtest.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "common/IO/TransportImpl.h"
#include "common/Net/SSLSocket.h"
#include "common/SSL/Context.h"
#include "rdc/RDCFileTransfer.h"
#include "tests/desktop/Servers.h"
#include "tests/rdc/SessionSupport.h"
#include "tests/rdc/SharingSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/Loopback.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace {

using namespace sharingtest;
using corvane::rdc::protocol::CutTextMessage;
using corvane::rdc::protocol::EncodingType;
using corvane::rdc::protocol::KeyEventMessage;
using corvane::rdc::protocol::PointerEventMessage;
using corvane::rdc::protocol::SessionConfigMessage;

// Smooth colours over the whole screen: blue, green, red at a point.
void Colour(int x, int y, unsigned char bgr[3]) {
    // Multiplying before dividing keeps the integer steps: x runs over 0..1439 and lands on
    // 0..255, so x = 800, B's left edge, gives 204000 / 1439 = 141.
    bgr[0] = static_cast<unsigned char>(x * 255 / 1439);
    bgr[1] = static_cast<unsigned char>(y * 255 / 599);
    // The sine stays within -1..1, so red stays within 28..228 and the cast cannot wrap.
    bgr[2] = static_cast<unsigned char>(128 + 100 * std::sin((x + y) / 200.0));
}


// Peak signal-to-noise ratio of a received picture of a monitor against the drawn colours.
double Psnr(const corvane::rdc::utils::Image& image, int offsetX, int offsetY) {
    double error = 0;
    const uint8_t* p = image.Pixels.get();
    for (int y = 0; y < image.Height; ++y)
        for (int x = 0; x < image.Width; ++x) {
            unsigned char c[3];
            // The image's own X and Y place it inside its monitor, and the offsets place the
            // monitor on the root, so a partial picture is also compared with the right colours.
            Colour(offsetX + image.X + x, offsetY + image.Y + y, c);
            // Pixels are read as tightly packed rows of four bytes. Only the first three are
            // compared, in the order Colour fills them.
            const uint8_t* q = p + (static_cast<size_t>(y) * image.Width + x) * 4;
            for (int i = 0; i < 3; ++i)
                error += (double(q[i]) - c[i]) * (double(q[i]) - c[i]);
        }
    const double mse = error / (3.0 * image.Width * image.Height);
    // An exact match would divide by zero, so it is reported as 99. Otherwise a mean squared error
    // of about 20.6 gives 35 dB, an error of roughly 4.5 levels per channel.
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// An Xvfb with monitors A (800 x 600 at 0) and B (640 x 480 at 800), coloured; DISPLAY names it.
class SharingDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ok());
        env.Set("TMPDIR", tmp.str());
        // The monitors are set up before painting: together they span 800 + 640 = 1440 columns,
        // the width PaintRoot fills. A fatal failure here leaves SetUp early, and gtest then skips
        // the test body but still runs TearDown.
        ASSERT_TRUE(desktoptest::UseTwoMonitors(x, env, runtime));
        x.PaintRoot(1440, 600, Colour);
    }
    void TearDown() override { EXPECT_TRUE(EndServer(server)); }

    // Members are destroyed in reverse order, so the fixture lets go of the server first and of
    // the X server last. Keep x at the top.
    desktoptest::XServer x;
    desktoptest::ScopedEnv env;
    desktoptest::RuntimeDir runtime;
    kstest::TempDir tmp;
    std::shared_ptr<RDCServer> server = std::make_shared<RDCServer>();
};


TEST_F(SharingDesktopTest, ViewerInputIsInjectedAtTheMonitorsOffsets) {
    // The window has to select key and button events before any input is sent, since
    // EventsUntilEscape later lists what arrived.
    ASSERT_NE(x.FocusedWindow(KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask), 0ul);

    // Without Launch the viewer still gets both monitors.
    Viewer viewer;
    auto connection = server->CreateConnection(boost::function<void()>());
    server->AddTransport(connection, viewer.Transport(), 10);
    Message monitors;
    ASSERT_TRUE(viewer.Next(monitors));
    ASSERT_EQ(monitors.kind(), MessageKind::Monitors);
    ASSERT_EQ(monitors.header.Count, 2);
    // B's record is read 148 bytes into the payload, after A's. The count is asserted first so
    // that a second record is known to be announced.
    const uint8_t* b = monitors.payload.data() + 148;
    EXPECT_EQ(corvane::rdc::protocol::Get16(b + 8), 800);  // B's left edge

    // A pointer on monitor B lands there.
    viewer.Send(PointerEventMessage::Build(800 + 15, 25, 0));
    // xdotool asks the X server directly, so without this wait the query could overtake the
    // injection.
    ASSERT_TRUE(viewer.Sync());
    std::string out;
    ASSERT_EQ(x.Run({"xdotool", "getmouselocation"}, &out), 0);
    EXPECT_EQ(out.substr(0, out.find(" screen")), "x:815 y:25");

    // Key 'a', two wheel steps down, then Escape to close the list.
    viewer.Send(KeyEventMessage::Build(0x04, true));
    viewer.Send(KeyEventMessage::Build(0x04, false));
    // With 0x8 the pair is a wheel movement and not a position: -2 becomes two press and release
    // pairs of button 5, X's wheel-down button. Were it taken as a position, the pointer would
    // leave 815, 25, which the last check would catch.
    viewer.Send(PointerEventMessage::Build(0, -2, 0x8));
    viewer.Send(KeyEventMessage::Build(0x29, true));
    viewer.Send(KeyEventMessage::Build(0x29, false));
    // Key 0x04 must arrive as X keycode 38. The closing Escape only ends the list and is not part
    // of it.
    EXPECT_EQ(x.EventsUntilEscape(),
              (std::vector<std::string>{"key+38", "key-38", "button+5", "button-5", "button+5", "button-5"}));
    // The wheel moved nothing.
    ASSERT_EQ(x.Run({"xdotool", "getmouselocation"}, &out), 0);
    EXPECT_EQ(out.substr(0, out.find(" screen")), "x:815 y:25");
}

// Our own viewing session with recording frontends.
class SharingSessionTest : public SharingDesktopTest {
protected:
    void SetUp() override {
        SharingDesktopTest::SetUp();
        // The factory is static and so outlives this fixture, while the lambda holds this. The
        // previous one is kept so that TearDown can put it back.
        previous_ = RDCClientBackend::SetFrontendFactory(
            [this](uint32_t id,
                   std::shared_ptr<RDCClientBackend> backend) -> std::shared_ptr<RDCClientFrontendBase> {
                // The journal is read through this at each call, so frontends created after a test
                // swaps the journal record into the new one.
                auto frontend = std::make_shared<rdctest::RecordingFrontend>(id, std::move(backend), journal);
                std::lock_guard<std::mutex> guard(lock_);
                frontends_[id] = frontend;
                return frontend;
            });
    }
    void TearDown() override {
        // The session ends before the server, and the factory is restored last, once neither is
        // still running with frontends that use this fixture.
        session->Terminate();
        SharingDesktopTest::TearDown();
        RDCClientBackend::SetFrontendFactory(previous_);
    }
    std::shared_ptr<rdctest::RecordingFrontend> Frontend(uint32_t id) {
        std::lock_guard<std::mutex> guard(lock_);
        // Looking up with count first returns null for an unknown id; operator[] alone would
        // insert an empty entry.
        return frontends_.count(id) ? frontends_[id] : nullptr;
    }
    // Lets go of an ended session's frontends here, so the next session's factory never drops
    // the last hold on the old session (whose end takes its own lock) while holding its own.
    void ForgetFrontends() {
        // Declared before the guard and so destroyed after it: the frontends are released once
        // lock_ is free again.
        std::map<uint32_t, std::shared_ptr<rdctest::RecordingFrontend>> ended;
        std::lock_guard<std::mutex> guard(lock_);
        ended.swap(frontends_);
    }
    RDCClientBackend::MonitorChanged Reports() {
        // Captures the journal itself and not this, so late reports of an ended session still go
        // to their own journal and never count for the next one.
        return [j = journal](const TQ::Screen_Capture::Monitor& m, void* view, unsigned value) {
            j->Add(rdctest::Event{"report", static_cast<uint32_t>(m.Id), value, m.OffsetX, m.OffsetY, m.Width,
                                  m.Height, view});
        };
    }

    std::shared_ptr<rdctest::Journal> journal = std::make_shared<rdctest::Journal>();
    std::shared_ptr<RDCClientBackend> session = std::make_shared<RDCClientBackend>();

private:
    RDCClientBackend::FrontendFactory previous_;
    std::mutex lock_;
    std::map<uint32_t, std::shared_ptr<rdctest::RecordingFrontend>> frontends_;
};

TEST_F(SharingSessionTest, ViewingSessionSeesBothMonitorsAndTheCapturedPictures) {
    struct Case {
        EncodingType encoding;
        bool tls;
    };
    for (const Case& c : {Case{EncodingType::JPEG, false}, Case{EncodingType::VP8, true}}) {
        SCOPED_TRACE(std::string("encoding ") + std::to_string(c.encoding) + (c.tls ? " over TLS" : ""));
        ASSERT_TRUE(server->Launch(c.encoding, 70, false, 10));
        auto connection = server->CreateConnection(boost::function<void()>());
        // Both live outside the branches so that the link in use lasts until the end of the round.
        std::unique_ptr<rdctest::Channel<>> pair;
        std::unique_ptr<TlsAcceptor> acceptor;
        if (c.tls) {
            acceptor = std::make_unique<TlsAcceptor>("7001", server, connection);
            ASSERT_TRUE(session->Launch("127.0.0.1", std::to_string(acceptor->listener.port), 7001,
                                        EncodingType::JPEG, 70, false, 10, Reports(), [] {}));
        } else {
            pair = std::make_unique<rdctest::Channel<>>("pair");
            server->AddTransport(connection, pair->MakeTransport(), 10);
            ASSERT_TRUE(session->Launch(EncodingType::JPEG, 70, false, 10, Reports(), [] {}));
            session->AddTransport(orvandel::IO::TransportImpl::Create(pair->peer), 10);
        }
        // Both reports are awaited before the frontends are fetched, because Frontend returns null
        // for a monitor that has none yet.
        ASSERT_TRUE(journal->WaitFor("report", 2, 120000));
        auto a = Frontend(0), b = Frontend(1);
        ASSERT_TRUE(a && b);
        RDCRect rect;
        b->GetMonitorRect(rect);
        EXPECT_EQ(rect.x, 800);
        EXPECT_EQ(rect.width, 640);

        const std::set<uint32_t> both = {0, 1};
        ASSERT_TRUE(session->SetOptions(~0u, ~0u, ~0u, ~0u, ~0u, &both));
        for (auto& frontend : {a, b}) {
            RDCRect monitor;
            frontend->GetMonitorRect(monitor);
            ASSERT_TRUE(kstest::Eventually(
                [&] {
                    // Waits for a frame covering the whole monitor, so that the comparison below
                    // judges every pixel. The root picture does not change, so a newer frame
                    // serves equally well.
                    auto image = frontend->LastFrame();
                    return image.Width == monitor.width && image.Height == monitor.height;
                },
                120000));
            EXPECT_GT(Psnr(frontend->LastFrame(), monitor.x, monitor.y), 35.0);
        }
        if (c.encoding == EncodingType::VP8) {
            // Acknowledged frames keep the quality up while the stream goes on.
            auto codec = connection->GetCodec(0);
            ASSERT_TRUE(kstest::Eventually([&] { return codec->GetCurrentFrame() >= 15; }, 120000));
            // Only where acknowledgements come back as fast as in a plain build: a sanitizer's
            // slower encoder and receiver make them late, and late ones rightly lower it.
            if (kstest::kSlowdown == 1)
                EXPECT_EQ(connection->Quality, 70);
        }
        session->Terminate();
        server->Terminate();
        ForgetFrontends();
        // A fresh session and journal let the next round count its two reports from zero. After
        // the last round, TearDown terminates this unused session.
        session = std::make_shared<RDCClientBackend>();
        journal = std::make_shared<rdctest::Journal>();
    }
}

TEST_F(SharingDesktopTest, ViewerThatNeverAcknowledgesLowersTheVideoQuality) {
    ASSERT_TRUE(server->Launch(EncodingType::VP8, 70, false, 10));
    Viewer viewer;
    auto connection = server->CreateConnection(boost::function<void()>());
    server->AddTransport(connection, viewer.Transport(), 10);
    viewer.Send(SessionConfigMessage::Build(10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, std::set<uint32_t>{1}));
    Message options;
    // The order matters: the first notice still shows the launch quality of 70, and only the next
    // one shows it lowered. This viewer sends nothing after its configuration.
    ASSERT_TRUE(viewer.NextOf(MessageKind::SessionConfig, options));
    EXPECT_EQ(options.header.Quality, 70);
    ASSERT_TRUE(viewer.NextOf(MessageKind::SessionConfig, options));
    EXPECT_LT(options.header.Quality, 70);
    EXPECT_EQ(options.header.Count, 0xFFFF);
}

TEST_F(SharingDesktopTest, ClipboardTextTravelsBothWays) {
    ASSERT_TRUE(server->Launch(EncodingType::VP8, 70, false, 10));
    Viewer viewer;
    auto connection = server->CreateConnection(boost::function<void()>());
    server->AddTransport(connection, viewer.Transport(), 10);

    viewer.Send(CutTextMessage::Build(6, "from the viewer"));
    const std::string out = tmp / "out";
    // Retried because the clipboard is taken over asynchronously. The shell truncates the output
    // file on each try, so an earlier attempt leaves nothing behind.
    EXPECT_TRUE(kstest::Eventually([&] {
        return x.Run({"sh", "-c", "xclip -selection clipboard -o > '" + out + "'"}) == 0 &&
               kstest::ReadFile(out) == "from the viewer";
    }));

    const std::string in = tmp / "in";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before xclip opens it.
    std::ofstream(in) << "from the sharer";
    // An X selection lasts only as long as its owner. With -quiet xclip stays in the foreground,
    // so this object holds the process that serves the text until the test ends.
    kstest::Process xclip(
        {"env", "DISPLAY=" + x.name(), "xclip", "-selection", "clipboard", "-quiet", "-i", in});
    Message text;
    ASSERT_TRUE(viewer.NextOf(MessageKind::CutText, text));
    EXPECT_EQ(std::string(text.payload.begin(), text.payload.end()), "from the sharer");
}

TEST_F(SharingDesktopTest, ViewerPicturesReachTheClipboardAsBitmaps) {
    ASSERT_TRUE(server->Launch(EncodingType::VP8, 70, false, 10));
    Viewer viewer;
    auto connection = server->CreateConnection(boost::function<void()>());
    server->AddTransport(connection, viewer.Transport(), 10);
    // A picture as JPEG, and one raw.
    for (const int side : {64, 2}) {
        SCOPED_TRACE(side);
        TQ::Clipboard_Lite::Image picture;
        picture.Width = side;
        picture.Height = side / 2;
        picture.PixelStride = 4;
        // 64 x 32 pixels make 8192 bytes, and 2 x 1 pixels make 8.
        const size_t size = size_t(side) * (side / 2) * 4;
        picture.Data = std::shared_ptr<unsigned char[]>(new unsigned char[size]);
        // Every fourth byte is 255 and the others 100, a uniform opaque grey.
        for (size_t i = 0; i < size; ++i)
            picture.Data[i] = static_cast<unsigned char>(i % 4 == 3 ? 255 : 100);
        auto message = corvane::rdc::protocol::ClipboardImageMessage::Build(7, picture);
        if (side == 2) {
            // The raw form: the pixels themselves.
            message->resize(20 + size);
            // The first 12 bytes stay as Build wrote them. The encoding goes at 12, the length at
            // 16 and the pixels from 20 on, 28 bytes in all for the 2 x 1 picture.
            corvane::rdc::protocol::Put32(message->data() + 12, EncodingType::Raw);
            corvane::rdc::protocol::Put32(message->data() + 16, static_cast<uint32_t>(size));
            std::memcpy(message->data() + 20, picture.Data.get(), size);
        }
        viewer.Send(message);
        const std::string out = tmp / "picture.bmp";
        std::string bmp;
        EXPECT_TRUE(kstest::Eventually([&] {
            if (x.Run({"sh", "-c", "xclip -selection clipboard -o -t image/bmp > '" + out + "'"}) != 0)
                return false;
            bmp = kstest::ReadFile(out);
            // The size check comes first so that the four width bytes at offset 18 of the BMP
            // header exist. The width also tells the rounds apart: until the second picture
            // arrives, the clipboard may still hold the one 64 pixels wide.
            return bmp.size() > 26 && bmp.compare(0, 2, "BM") == 0 &&
                   corvane::rdc::protocol::Get32(reinterpret_cast<const uint8_t*>(bmp.data()) + 18) ==
                       static_cast<uint32_t>(side);
        }));
    }
}

}  // namespace
