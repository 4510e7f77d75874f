#include <gtest/gtest.h>

#include <functional>

#include <QApplication>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>

#include "desktop/ScreenCapture.h"
#include "rdc/RDCClientFrontend.h"
#include "rdc/RDCVP8Codec.h"
#include "rdc/RDCWindow.h"
#include "tests/rdc/Pictures.h"
#include "tests/rdc_gui/GuiSupport.h"

namespace rdcgui {
namespace {

constexpr QRgb kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF, kYellow = 0xFFFFFF00,
               kGrey = 0xFF404040, kBackground = 0xFF817D81;

// A 1920x1080 test pattern: a coloured 240x240 block in each corner on grey; the fourth byte
// of every pixel is 0, as in captured pictures.
QImage Pattern() {
    QImage image(1920, 1080, QImage::Format_ARGB32);
    image.fill(kGrey & 0x00FFFFFF);
    auto block = [&](int x, int y, QRgb colour) {
        for (int row = y; row < y + 240; ++row)
            for (int col = x; col < x + 240; ++col)
                image.setPixel(col, row, colour & 0x00FFFFFF);
    };
    block(0, 0, kRed);
    block(1680, 0, kGreen);
    block(0, 840, kBlue);
    block(1680, 840, kYellow);
    return image;
}

// A window of a 1920x1080 monitor with the pattern drawn in, shown with a 1000x700 viewport.
class ScaleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RunOnDisplay({"xdotool", "mousemove", "1900", "1060"}), 0);
        frontend->OnMonitorChanged(Screen(1, 1920, 1080));
        window = static_cast<RDCWindow*>(frontend->GetView());
        ASSERT_NE(window, nullptr);
        window->RenderWidget()->DrawImage(Pattern(), QPoint(0, 0));
        const int frame = 2 * window->ScrollArea()->frameWidth();
        window->resize(1000 + frame, 700 + frame);
        window->show();
        ASSERT_TRUE(SpinUntil([&] {
            return window->isVisible() && window->ScrollArea()->viewport()->size() == QSize(1000, 700) &&
                   window->RenderWidget()->width() == 1000;
        }));
    }
    void TearDown() override { frontend->CloseWindow(); }

    std::shared_ptr<RDCClientFrontend> frontend = std::make_shared<RDCClientFrontend>(1, nullptr);
    RDCWindow* window = nullptr;
};

TEST_F(ScaleTest, ModesSizeThePictureAndShowItsCorners) {
    const int e = QApplication::style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    const double aspect = 1920.0 / 1080.0;
    struct Case {
        int mode;
        QSize size;
        bool scrollBars;
    };
    const Case cases[] = {
        {3, QSize(1000, 562), false},
        {1, QSize(1000, 562), false},
        {2, QSize(static_cast<int>((700 - e) * aspect), 700 - e), true},
        {0, QSize(1920, 1080), true},
    };
    for (const auto& c : cases) {
        window->SetScaleMode(c.mode);
        RDCRenderWidget* render = window->RenderWidget();
        EXPECT_TRUE(SpinUntil([&] { return render->size() == c.size; }))
            << "mode " << c.mode << ": " << render->width() << "x" << render->height();
        EXPECT_TRUE(SpinUntil([&] {
            return window->ScrollArea()->horizontalScrollBar()->isVisible() == c.scrollBars;
        })) << "mode "
            << c.mode;

        // The whole picture, scaled to the widget: each corner shows its block.
        const QImage shot = render->grabFramebuffer();
        ASSERT_EQ(shot.size(), c.size) << "mode " << c.mode;
        const int w = shot.width(), h = shot.height(), in = 20;
        EXPECT_EQ(shot.pixel(in, in), kRed) << "mode " << c.mode;
        EXPECT_EQ(shot.pixel(w - in, in), kGreen) << "mode " << c.mode;
        EXPECT_EQ(shot.pixel(in, h - in), kBlue) << "mode " << c.mode;
        EXPECT_EQ(shot.pixel(w - in, h - in), kYellow) << "mode " << c.mode;
        EXPECT_EQ(shot.pixel(w / 2, h / 2), kGrey) << "mode " << c.mode;

        if (c.mode == 3) {
            // As the operator sees it: the picture centred on the window's background.
            const QPoint at = render->mapTo(window, QPoint(0, 0));
            EXPECT_EQ(at.y(), window->ScrollArea()->frameWidth() + (700 - 562) / 2);
            QImage seen;
            EXPECT_TRUE(SpinUntil([&] {
                seen = window->screen()->grabWindow(window->winId()).toImage();
                return seen.pixel(at + QPoint(10, 10)) == kRed;
            }));
            EXPECT_EQ(seen.pixel(at + QPoint(990, 552)), kYellow);
            EXPECT_EQ(seen.pixel(500, at.y() / 2), kBackground);
        }
    }
}

TEST(RenderWidget, MakeGreyDimsWithLighterRowPairs) {
    RDCRenderWidget render;
    render.MakeGrey();  // nothing to grey yet
    EXPECT_TRUE(render.Image().isNull());
    render.SetImageSize(2, 4);
    QImage picture(2, 4, QImage::Format_ARGB32);
    for (int y = 0; y < 4; ++y) {
        picture.setPixel(0, y, 0x00FFFFFF);
        picture.setPixel(1, y, 0x00000000);
    }
    render.DrawImage(picture, QPoint(0, 0));
    render.MakeGrey();
    struct Case {
        int x, y;
        QRgb expected;
    };
    const Case cases[] = {
        {0, 0, 0xFFA5A5A5}, {0, 1, 0xFFA5A5A5}, {0, 2, 0xFF999999}, {0, 3, 0xFF999999},
        {1, 0, 0xFF1E1E1E}, {1, 1, 0xFF1E1E1E}, {1, 2, 0xFF000000}, {1, 3, 0xFF000000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(render.Image().pixel(c.x, c.y), c.expected) << c.x << "," << c.y;
}

TEST_F(ScaleTest, CaptureFailureGreysOncePerStop) {
    RDCRenderWidget* render = window->RenderWidget();
    const auto isGrey = [&](int x, int y) {
        const QRgb p = render->Image().pixel(x, y);
        return qRed(p) == qGreen(p) && qGreen(p) == qBlue(p);
    };
    QImage cyan(8, 8, QImage::Format_ARGB32);
    cyan.fill(0x0000FFFF);

    window->SetCaptureFailed(110);
    EXPECT_TRUE(isGrey(10, 10));                            // the red block
    EXPECT_EQ(render->Image().pixel(10, 10), 0xFF343434u);  // red: (11 * 255) >> 5 = 87, * 0.6, row 10
    render->DrawImage(cyan, QPoint(0, 0));
    window->SetCaptureFailed(110);  // already stopped: not greyed again
    EXPECT_EQ(render->Image().pixel(0, 0), 0xFF00FFFFu);
    EXPECT_EQ(window->CaptureFailure(), 110u);

    // On screen within the 100 ms of the repaint timer.
    EXPECT_TRUE(SpinUntil([&] { return render->grabFramebuffer().pixel(500, 300) != kGrey; }));

    window->SetCaptureFailed(0);
    window->SetCaptureFailed(110);
    EXPECT_TRUE(isGrey(0, 0));
}

TEST_F(ScaleTest, DrawImageCopiesWhatFitsAndDropsTheRest) {
    RDCRenderWidget* render = window->RenderWidget();
    QImage rect(100, 50, QImage::Format_ARGB32);
    rect.fill(0x0000FF00);  // fourth byte 0, as a 24-bit capture delivers it
    render->DrawImage(rect, QPoint(900, 500));
    EXPECT_EQ(render->Image().pixel(950, 520), kGreen);
    EXPECT_TRUE(SpinUntil([&] {
        const QImage shot = render->grabFramebuffer();
        return shot.pixel(950 * shot.width() / 1920, 520 * shot.height() / 1080) == kGreen;
    }));

    QImage blue(100, 50, QImage::Format_ARGB32);
    blue.fill(0xFF0000FF);
    const QPoint outside[] = {{1821, 0}, {0, 1031}, {-1, 0}, {0, -1}, {5000, 5000}};
    for (const QPoint& at : outside) {
        const QImage before = render->Image().copy();
        render->DrawImage(blue, at);
        EXPECT_EQ(render->Image(), before) << at.x() << "," << at.y();
    }
    render->DrawImage(blue, QPoint(1820, 1030));  // exactly fits
    EXPECT_EQ(render->Image().pixel(1919, 1079), kBlue);

    RDCRenderWidget empty;
    empty.DrawImage(blue, QPoint(0, 0));  // no backing picture yet
    EXPECT_TRUE(empty.Image().isNull());
}

// A named picture drawn again is known to be there only while nothing else changed that part
// of the backing picture: after greying, a picture drawn over part of it, or a new size, the
// same name draws it again.
TEST(RenderWidget, APictureNamedAsTheLastOneIsDrawnAgainWhenSomethingChangedIt) {
    QImage still(64, 48, QImage::Format_ARGB32);
    still.fill(0xFF3060C0);
    QImage patch(8, 8, QImage::Format_ARGB32);
    patch.fill(0xFFFFFF00);
    struct Case {
        const char* name;
        std::function<void(RDCRenderWidget&)> between;
    } cases[] = {
        {"greyed", [](RDCRenderWidget& r) { r.MakeGrey(); }},
        {"unnamed picture over part", [&](RDCRenderWidget& r) { r.DrawImage(patch, QPoint(10, 10)); }},
        {"another named picture over part", [&](RDCRenderWidget& r) { r.DrawImage(patch, QPoint(10, 10), 0, 8); }},
        {"same name elsewhere", [&](RDCRenderWidget& r) { r.DrawImage(patch, QPoint(10, 10), 0, 7); }},
        {"new size", [](RDCRenderWidget& r) { r.SetImageSize(80, 60); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RDCRenderWidget render;
        render.SetImageSize(64, 48);
        render.DrawImage(still, QPoint(0, 0), 0, 7);
        ASSERT_EQ(render.Image().pixel(20, 20), 0xFF3060C0u);
        c.between(render);
        ASSERT_NE(render.Image().copy(0, 0, 64, 48), still.convertToFormat(QImage::Format_RGB32));
        render.DrawImage(still, QPoint(0, 0), 0, 7);
        EXPECT_EQ(render.Image().copy(0, 0, 64, 48), still.convertToFormat(QImage::Format_RGB32));
    }
}

// A 640x480 monitor's window whose render widget shows the picture at 1:1 (no scaling).
class UploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RunOnDisplay({"xdotool", "mousemove", "1900", "1060"}), 0);
        frontend->OnMonitorChanged(Screen(1, 640, 480));
        window = static_cast<RDCWindow*>(frontend->GetView());
        ASSERT_NE(window, nullptr);
        render = window->RenderWidget();
        QImage grey(640, 480, QImage::Format_ARGB32);
        grey.fill(kGrey & 0x00FFFFFF);
        render->DrawImage(grey, QPoint(0, 0));
        ASSERT_TRUE(ShowFitted(window, QSize(640, 480)));
        ASSERT_TRUE(Shows(QPoint(320, 240), kGrey));
    }
    void TearDown() override { frontend->CloseWindow(); }

    // Whether the widget's framebuffer shows the colour at that point, once painted.
    bool Shows(QPoint at, QRgb colour) {
        return SpinUntil([&] { return render->grabFramebuffer().pixel(at) == colour; });
    }
    static QImage Block(int side, QRgb colour) {
        QImage block(side, side, QImage::Format_ARGB32);
        block.fill(colour & 0x00FFFFFF);
        return block;
    }

    std::shared_ptr<RDCClientFrontend> frontend = std::make_shared<RDCClientFrontend>(1, nullptr);
    RDCWindow* window = nullptr;
    RDCRenderWidget* render = nullptr;
};

TEST_F(UploadTest, AChangeUploadsOnlyItsPixelsAndTheRestStaysOnScreen) {
    // 1:1: every pixel of the change and around it exactly as drawn.
    uint64_t before = render->UploadedPixels();
    render->DrawImage(Block(64, kRed), QPoint(100, 100));
    ASSERT_TRUE(Shows(QPoint(130, 130), kRed));
    EXPECT_EQ(render->UploadedPixels() - before, 64u * 64u);
    const QImage shot = render->grabFramebuffer();
    for (const QPoint at : {QPoint(100, 100), QPoint(163, 100), QPoint(100, 163), QPoint(163, 163)})
        EXPECT_EQ(shot.pixel(at), kRed) << at.x() << "," << at.y();
    for (const QPoint at : {QPoint(99, 99), QPoint(164, 100), QPoint(100, 164), QPoint(5, 5), QPoint(635, 475)})
        EXPECT_EQ(shot.pixel(at), kGrey) << at.x() << "," << at.y();

    // Two changes before one paint: both, and nothing else.
    before = render->UploadedPixels();
    render->DrawImage(Block(32, kBlue), QPoint(0, 0));
    render->DrawImage(Block(16, kGreen), QPoint(600, 400));
    ASSERT_TRUE(Shows(QPoint(608, 408), kGreen));
    EXPECT_TRUE(Shows(QPoint(16, 16), kBlue));
    EXPECT_EQ(render->UploadedPixels() - before, 32u * 32u + 16u * 16u);
    EXPECT_TRUE(Shows(QPoint(130, 130), kRed));

    // Scaled to twice the size: the whole picture again (the framebuffer is new), then one
    // change uploads only itself and lands where the scaled picture has it.
    const int frame = 2 * window->ScrollArea()->frameWidth();
    window->resize(1280 + frame, 960 + frame);
    ASSERT_TRUE(SpinUntil([&] { return render->size() == QSize(1280, 960); }));
    EXPECT_TRUE(Shows(QPoint(260, 260), kRed));
    EXPECT_TRUE(Shows(QPoint(30, 30), kBlue));
    EXPECT_TRUE(Shows(QPoint(800, 100), kGrey));
    before = render->UploadedPixels();
    render->DrawImage(Block(64, kYellow), QPoint(320, 240));
    ASSERT_TRUE(Shows(QPoint(704, 544), kYellow));
    EXPECT_EQ(render->UploadedPixels() - before, 64u * 64u);
    EXPECT_TRUE(Shows(QPoint(260, 260), kRed));
}

TEST_F(UploadTest, TheStoppedPictureGoesUpWhole) {
    render->DrawImage(Block(64, kRed), QPoint(100, 100));
    ASSERT_TRUE(Shows(QPoint(130, 130), kRed));
    const uint64_t before = render->UploadedPixels();
    window->SetCaptureFailed(110);
    // Red: (11 * 255) >> 5 = 87, * 0.6 = 52 in row 130 (130 % 4 == 2).
    EXPECT_TRUE(Shows(QPoint(130, 130), 0xFF343434));
    EXPECT_EQ(render->UploadedPixels() - before, 640u * 480u);
    // A rectangle after the stop is in colour over the grey picture.
    render->DrawImage(Block(8, kGreen), QPoint(0, 0));
    EXPECT_TRUE(Shows(QPoint(4, 4), kGreen));
    EXPECT_TRUE(Shows(QPoint(130, 130), 0xFF343434));
}

// The console takes a monitor's window out of its page and puts it into a new one when the
// pages are rebuilt, which hides it and shows it again. A picture drawn just before, whose
// paint had not come yet, is on screen once the window is back: the screen is read, because
// reading the framebuffer would paint it.
TEST_F(UploadTest, APictureDrawnJustBeforeThePageIsRebuiltIsShownAfter) {
    QWidget page;
    page.resize(700, 540);
    auto* first = new QWidget(&page);
    first->setGeometry(0, 0, 700, 540);
    window->setParent(first);
    window->move(10, 10);
    page.show();
    window->show();
    const auto onScreen = [&](QPoint at, QRgb colour) {
        return SpinUntil([&] {
            const QPoint global = render->mapToGlobal(at);
            return render->isVisible() &&
                   window->screen()->grabWindow(0, global.x(), global.y(), 1, 1).toImage().pixel(0, 0) == colour;
        });
    };
    ASSERT_TRUE(onScreen(QPoint(320, 240), kGrey));

    render->DrawImage(Block(64, kRed), QPoint(100, 100));
    auto* second = new QWidget(&page);
    second->setGeometry(0, 0, 700, 540);
    first->hide();
    window->hide();
    window->setParent(second);
    window->move(10, 10);
    second->show();
    window->show();
    EXPECT_TRUE(onScreen(QPoint(130, 130), kRed));
    EXPECT_TRUE(onScreen(QPoint(320, 240), kGrey));
    window->hide();
    window->setParent(nullptr);
}

// Pixels (blue, green and red) in which the two pictures of one size differ.
int Differences(const QImage& a, const QImage& b) {
    if (a.size() != b.size())
        return a.width() * a.height() + 1;
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            n += ((a.pixel(x, y) ^ b.pixel(x, y)) & 0xFFFFFF) != 0;
    return n;
}

// A video decoder hands over the whole picture every frame, most of it as it was: only the
// 256x256 tiles whose pixels differ go up to the texture and are painted again, and the screen
// shows each picture exactly (1:1).
TEST_F(UploadTest, AWholePictureGoesUpAndIsPaintedOnlyWhereItsTilesChanged) {
    QImage base(640, 480, QImage::Format_RGB32);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            base.setPixel(x, y, qRgb(x * 255 / 639, y * 255 / 479, (x + y) % 256));
    const auto frame = [&](std::vector<QPoint> squares) {
        QImage picture = base.copy();
        QPainter painter(&picture);
        for (const QPoint& at : squares)
            painter.fillRect(QRect(at, QSize(16, 16)), QColor(kRed));
        return picture;
    };
    struct Step {
        const char* what;
        std::vector<QPoint> squares;
        uint64_t uploaded;  // the changed tiles' pixels
        uint64_t painted;   // at most: the tiles with a border of one pixel
    };
    const Step steps[] = {
        {"a new picture", {}, 640 * 480, 640 * 480},
        {"the same picture", {}, 0, 0},
        {"a square inside one tile", {{300, 300}}, 256 * 224, 258 * 225},
        {"the same picture again", {{300, 300}}, 0, 0},
        {"the square gone, another in a narrower tile", {{600, 10}}, 256 * 224 + 128 * 256, 258 * 225 + 129 * 257},
        {"back to the plain picture", {}, 128 * 256, 129 * 257},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const QImage picture = frame(step.squares);
        const uint64_t uploaded = render->UploadedPixels(), painted = render->PaintedPixels();
        render->DrawImage(picture, QPoint(0, 0));
        const QImage shot = render->grabFramebuffer();  // paints what is due
        EXPECT_EQ(Differences(shot, picture), 0);
        EXPECT_EQ(Differences(render->Image(), picture), 0);
        EXPECT_EQ(render->UploadedPixels() - uploaded, step.uploaded);
        EXPECT_LE(render->PaintedPixels() - painted, step.painted);
    }
    // Nothing due any more: a later paint draws nothing and uploads nothing.
    const uint64_t uploaded = render->UploadedPixels(), painted = render->PaintedPixels();
    render->grabFramebuffer();
    EXPECT_EQ(render->UploadedPixels(), uploaded);
    EXPECT_EQ(render->PaintedPixels(), painted);
}

// Encoded frame of a picture, as a sharer's codec makes it and has it acknowledged.
std::vector<uint8_t> Vp8Frame(RDCVP8Codec& codec, const std::vector<uint8_t>& picture, int width, int height) {
    std::vector<uint8_t> out(picture.size());
    int w = width, h = height;
    size_t size = out.size();
    EXPECT_TRUE(codec.Encode(w, h, picture.data(), picture.size(), out.data(), size));
    codec.OnFrameAck(codec.GetCurrentFrame());
    out.resize(size);
    return out;
}

// A still picture in VP8 comes whole every frame: once the viewer shows it, repeated frames
// and a frame with one small square changed send up only the tiles whose decoded pixels
// changed, and the screen shows exactly what the decoder made.
TEST(VideoPicture, AStillStreamUpdatesOnlyTheTilesItsFramesChange) {
    ViewedSession viewed;
    viewed.Connect();
    const auto views = viewed.Announce({Screen(1, 640, 480)});
    ASSERT_EQ(views.size(), 1u);
    auto* window = static_cast<RDCWindow*>(views[0]);
    ASSERT_TRUE(ShowFitted(window, QSize(640, 480)));
    RDCRenderWidget* render = window->RenderWidget();

    // The sharer's encoder, and a decoder beside the viewer's that sees the same stream.
    RDCVP8Codec encoder(10, 70), mirror(10, 70);
    const std::vector<uint8_t> still = rdctest::DesktopPicture(640, 480, 1);
    std::vector<uint8_t> moved = still;
    for (int y = 200; y < 232; ++y)
        for (int x = 300; x < 332; ++x)
            std::memcpy(&moved[(size_t(y) * 640 + x) * 4], "\x20\x40\xE0\xFF", 4);
    std::vector<QImage> decoded;  // by frame number - 1
    uint32_t frame = 0;
    const auto send = [&](const std::vector<uint8_t>& picture) {
        const auto data = Vp8Frame(encoder, picture, 640, 480);
        QImage out(640, 480, QImage::Format_RGB32);
        EXPECT_TRUE(mirror.Decode(data.data(), data.size(), out.bits(), size_t(out.sizeInBytes())));
        decoded.push_back(out);
        auto update = corvane::rdc::protocol::FrameUpdateMessage::Build();
        rdctest::AppendRect(update, 1, 0, 0, 640, 480, corvane::rdc::protocol::EncodingType::VP8, ++frame, data);
        viewed.sharer.Send(update);
    };
    const auto shows = [&](const QImage& picture) {
        return SpinUntil([&] { return Differences(render->grabFramebuffer(), picture) == 0; });
    };

    // The key frame and the frames that refine it, until the decoded picture stands still.
    for (int i = 0; i < 30; ++i)
        send(still);
    ASSERT_TRUE(shows(decoded.back()));
    ASSERT_EQ(Differences(decoded[decoded.size() - 2], decoded.back()), 0) << "the stream did not settle";
    const QImage settled = decoded.back();
    const uint64_t uploaded = render->UploadedPixels(), painted = render->PaintedPixels();

    for (int i = 0; i < 5; ++i)
        send(still);
    send(moved);
    ASSERT_TRUE(shows(decoded.back()));
    for (size_t i = decoded.size() - 6; i < decoded.size() - 1; ++i)
        ASSERT_EQ(Differences(decoded[i], settled), 0) << "frame " << i + 1 << " did not decode as before";
    // The tiles in which the last picture differs from the settled one, and nothing more.
    const auto view = [](const QImage& image) {
        auto v = TQ::Screen_Capture::CreateImage({0, 0, image.width(), image.height()}, image.bytesPerLine(),
                                                 image.constBits());
        return v;
    };
    uint64_t tiles = 0;
    for (const auto& r : TQ::Screen_Capture::ComputeDirtyRects(view(settled), view(decoded.back())))
        tiles += uint64_t(r.right - r.left) * uint64_t(r.bottom - r.top);
    ASSERT_GT(tiles, 0u);
    ASSERT_LE(tiles, 640u * 480u / 4) << "the square changed more than its tiles";
    EXPECT_EQ(render->UploadedPixels() - uploaded, tiles);
    EXPECT_LE(render->PaintedPixels() - painted, 640u * 480u / 2);
    EXPECT_EQ(Differences(render->Image(), decoded.back()), 0);

    // A picture greyed as stopped comes back with the next frame, though that frame decodes to
    // the picture the view was given last.
    for (int i = 0; i < 30 && Differences(decoded[decoded.size() - 2], decoded.back()) != 0; ++i)
        send(moved);
    ASSERT_TRUE(shows(decoded.back()));
    window->SetCaptureFailed(110);
    ASSERT_NE(Differences(render->Image(), decoded.back()), 0);
    send(moved);
    ASSERT_EQ(Differences(decoded[decoded.size() - 2], decoded.back()), 0) << "the frame changed the picture";
    EXPECT_TRUE(SpinUntil([&] { return Differences(render->Image(), decoded.back()) == 0; }));
    EXPECT_TRUE(shows(decoded.back()));
}

TEST(RenderWidget, RefusesPictureSizesBeyondTheLargestSide) {
    const int most = RDCRenderWidget::kMaxImageSide;
    struct Case {
        int width, height;
        bool kept;
    };
    const Case cases[] = {
        {most + 1, 16, false}, {16, most + 1, false}, {most + 1, most + 1, false}, {100000, 100000, false},
        {0, 10, false},        {10, -1, false},       {most, 1, true},             {1, most, true},
    };
    QImage dot(1, 1, QImage::Format_ARGB32);
    dot.fill(0x00FF0000);
    for (const auto& c : cases) {
        RDCRenderWidget render;
        render.SetImageSize(64, 64);
        render.SetImageSize(c.width, c.height);
        EXPECT_EQ(!render.Image().isNull(), c.kept) << c.width << "x" << c.height;
        if (c.kept) {
            EXPECT_EQ(render.Image().size(), QSize(c.width, c.height));
            continue;
        }
        // No picture: rectangles are dropped, greying does nothing, and a sound size later
        // brings the picture back.
        render.DrawImage(dot, QPoint(0, 0));
        render.MakeGrey();
        EXPECT_TRUE(render.Image().isNull());
        render.SetImageSize(32, 16);
        EXPECT_EQ(render.Image().size(), QSize(32, 16));
    }
}

}  // namespace
}  // namespace rdcgui
