/*
 * Checks the chat window's helpers in two groups. The text tests cover conversion, trimming, local
 * time and HTML entities, and need no Qt application. The picture tests run on the PictureTest
 * fixture, which provides one, and judge a pixmap by its size and a few probed pixels, where the
 * expected colour tells which picture was chosen.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "chat/ChatHelpers.h"

namespace orvandel {
namespace gui {
namespace chat {
namespace {

// Pictures need a GUI application; the offscreen platform needs no display.
class PictureTest : public ::testing::Test {
protected:
    // Runs once before the first picture test. Qt allows one application object per process, so an
    // existing one is kept. QGuiApplication holds on to argc and argv by reference, so they are
    // static and live as long as it does.
    static void SetUpTestSuite() {
        if (!QGuiApplication::instance()) {
            // Has to come before the constructor, which reads the variable to choose the platform.
            qputenv("QT_QPA_PLATFORM", "offscreen");
            static int argc = 1;
            static char name[] = "chat_tests";
            static char* argv[] = {name, nullptr};
            static QGuiApplication app(argc, argv);  // goes at process exit
        }
    }

    static QColor At(const QPixmap& pixmap, int x, int y) { return pixmap.toImage().pixelColor(x, y); }

    static QPixmap Solid(int w, int h, QColor color) {
        QPixmap p(w, h);
        p.fill(color);
        return p;
    }

    // Encodes a pixmap in memory to the byte vector that UserInfo::avatar takes, standing in for a
    // downloaded picture.
    static std::vector<uint8_t> Png(const QPixmap& pixmap) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        pixmap.save(&buffer, "PNG");
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }
};

TEST(TextHelpers, ConvertUtf8UpToTheFirstZero) {
    // The literal is split before "e" because a hex escape takes every hex digit that follows:
    // \x9Fe would be read as a single escape.
    EXPECT_EQ(ToQString("Gr\xC3\xBC\xC3\x9F"
                        "e \xE2\x9C\x93"),
              QString::fromUtf8("Grüße ✓"));
    EXPECT_EQ(ToStdString(QString::fromUtf8("Grüße ✓")),
              "Gr\xC3\xBC\xC3\x9F"
              "e \xE2\x9C\x93");
    // The length is passed because the constructor without it would itself stop at the zero byte,
    // and the helper would never see "cd".
    EXPECT_EQ(ToQString(std::string("ab\0cd", 5)), QString("ab"));
    QString withZero = QString("ab") + QChar(0) + QString("cd");
    EXPECT_EQ(ToStdString(withZero), "ab");
    EXPECT_EQ(ToQString(""), QString());
}

// Only the ends are trimmed, so the inner blank stays. The last row shows that bytes above 0x7F
// are not taken for white space, which would damage a UTF-8 character.
TEST(TextHelpers, TrimString) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {{"  a b \n", "a b"}, {"\t\r\n ", ""}, {"", ""}, {"x", "x"}, {"\xC3\xA9 ", "\xC3\xA9"}};
    for (const auto& c : cases)
        EXPECT_EQ(TrimString(c.in), c.out) << c.in;
}

TEST(TextHelpers, LocalDateAndTimeFollowTheTimeZone) {
    // Copied into a string because setenv below may invalidate the pointer getenv returned. TZ
    // belongs to the whole process, so it is put back at the end for the tests that follow.
    std::string saved = getenv("TZ") ? getenv("TZ") : "";
    struct {
        // POSIX zones count westward: "XYZ-5:30" is ahead of UTC, so time 0 reads 05:30, and
        // "XYZ+3" is behind, so it reads 21:00 on the day before.
        const char* zone;
        time_t time;
        const char* clock;
        const char* date;
    } cases[] = {
        {"UTC0", 0, "00:00", "01/01/70"},
        {"XYZ-5:30", 0, "05:30", "01/01/70"},
        {"XYZ+3", 0, "21:00", "12/31/69"},
        {"UTC0", 1700000000, "22:13", "11/14/23"},
        {"UTC0", 4102444800LL, "00:00", "01/01/00"},  // beyond 32-bit seconds
    };
    for (const auto& c : cases) {
        setenv("TZ", c.zone, 1);
        // Makes the C library take up the changed TZ; not every local time function rereads it by
        // itself.
        tzset();
        EXPECT_EQ(FormatLocalTime(c.time), c.clock) << c.zone << " " << c.time;
        EXPECT_EQ(FormatLocalDate(c.time), c.date) << c.zone << " " << c.time;
    }
    if (saved.empty())
        unsetenv("TZ");
    else
        setenv("TZ", saved.c_str(), 1);
    tzset();
}

// The order of replacement shows in the results: the apostrophe entity, then "&amp;", then "&lt;".
// "&amp;lt;" becomes "&lt;" and then "<", while "&amp;#039;" stops at "&#039;" because the
// apostrophe step is already over.
TEST(TextHelpers, UnescapeHtmlDecodesInTheServersOrder) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"&lt;b&gt;", "<b>"},
        {"&amp;&amp;", "&&"},
        {"&quot;x&quot;", "\"x\""},
        {"it&#039;s", "it's"},
        {"&amp;lt;", "<"},               // decoded twice: the server escapes once
        {"&amp;#039;", "&#039;"},        // the apostrophe entity goes first
        {"&amp;amp;", "&amp;"},          // the search goes on after the inserted character
        {"a & b &lt c", "a & b &lt c"},  // incomplete entities stay
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UnescapeHtml(c.in), c.out) << c.in;
}

// The number is the id modulo 7, plus 1, with the remainder kept non-negative: 15 gives 1 + 1 = 2,
// and -1 gives 6 + 1 = 7. 4294967296 leaves 4 and gives 5, where a 32-bit cut would leave 0 and
// give 1. Text that is no number counts as 0.
TEST_F(PictureTest, NodeIconNumbersNodesFromOneToSeven) {
    struct {
        const char* nid;
        int number;
    } cases[] = {
        {"15", 2},         {"7", 1}, {"6", 7}, {"0", 1}, {"-1", 7},  // never a negative number
        {"4294967296", 5},                                           // beyond int
        {"abc", 1},        {"", 1},                                  // not a number
    };
    for (const auto& c : cases) {
        for (bool large : {false, true}) {
            QPixmap icon = NodeIcon(c.nid, large);
            ASSERT_FALSE(icon.isNull()) << c.nid;
            EXPECT_EQ(icon.size(), large ? QSize(6, 5) : QSize(4, 4)) << c.nid;
            // Red carries the node number and green the size, so one pixel shows that the right
            // icon was picked.
            EXPECT_EQ(At(icon, 1, 1), QColor(10 * c.number, large ? 200 : 100, 0)) << c.nid << " " << large;
        }
    }
}

// The default is chosen by the id modulo 8, never negative: 10 gives 2 and -3 gives 5. Text
// without a number gives 0. The index is read back from the blue channel, 20 * index + 10, and
// green tells large from small.
TEST_F(PictureTest, AvatarWithoutPictureUsesTheDefaultOfTheUserId) {
    struct {
        const char* id;
        int index;
    } cases[] = {{"10", 2}, {"8", 0}, {"15", 7}, {"-3", 5}, {"x", 0}, {"", 0}};
    for (const auto& c : cases) {
        auto user = std::make_shared<UserInfo>();
        user->user_id = c.id;
        QPixmap small = AvatarPixmap(user, false);
        EXPECT_EQ(small.size(), QSize(40, 40)) << c.id;
        EXPECT_EQ(At(small, 20, 20), QColor(0, 0, 20 * c.index + 10)) << c.id;
        EXPECT_EQ(At(small, 0, 0).alpha(), 0) << c.id;  // outside the circle
        QPixmap large = AvatarPixmap(user, true);
        EXPECT_EQ(large.size(), QSize(12, 10)) << c.id;
        EXPECT_EQ(At(large, 6, 5), QColor(0, 100, 20 * c.index + 10)) << c.id;
    }
    // A missing user is allowed and still gets a picture of the usual size.
    EXPECT_EQ(AvatarPixmap(nullptr, false).size(), QSize(40, 40));
}

TEST_F(PictureTest, AvatarShowsTheDownloadedPictureOrNothing) {
    auto user = std::make_shared<UserInfo>();
    user->user_id = "10";
    user->avatar = Png(Solid(80, 60, QColor(1, 2, 3)));
    QPixmap small = AvatarPixmap(user, false);
    EXPECT_EQ(small.size(), QSize(40, 40));
    EXPECT_EQ(At(small, 20, 20), QColor(1, 2, 3));
    // The large form keeps the picture's own size; only the small one is fitted into the 40 by 40
    // circle.
    EXPECT_EQ(AvatarPixmap(user, true).size(), QSize(80, 60));

    // Bytes that are no PNG give a transparent circle, not the default picture.
    user->avatar = {'<', 'h', 't', 'm', 'l', '>'};
    QPixmap broken = AvatarPixmap(user, false);
    EXPECT_EQ(broken.size(), QSize(40, 40));
    EXPECT_EQ(At(broken, 20, 20).alpha(), 0);
    EXPECT_TRUE(AvatarPixmap(user, true).isNull());
}

TEST_F(PictureTest, EllipsePixmapSqueezesTheSourceIntoTheCircle) {
    QPixmap source(100, 50);
    source.fill(Qt::red);
    {
        // The inner scope ends the painter before the pixmap is used as a source.
        QPainter p(&source);
        p.fillRect(50, 0, 50, 50, Qt::blue);
    }
    QPixmap round = EllipsePixmap(source, 40, 40);
    EXPECT_EQ(round.size(), QSize(40, 40));
    // 100 pixels of width shrink to 40, so the colour border moves from x = 50 to x = 20, and the
    // probes at 10 and 30 lie on either side of it.
    EXPECT_EQ(At(round, 10, 20), QColor(Qt::red));
    EXPECT_EQ(At(round, 30, 20), QColor(Qt::blue));
    for (QPoint corner : {QPoint(0, 0), QPoint(39, 0), QPoint(0, 39), QPoint(39, 39)})
        EXPECT_EQ(At(round, corner.x(), corner.y()).alpha(), 0);
}

// The result keeps the size of the base picture. The probes fit a badge circle 20 pixels wide
// around (30, 30), with the ring showing in row 19 and column 19, just outside it.
TEST_F(PictureTest, BadgedPixmapDrawsTheBadgeInAWhiteRing) {
    QPixmap badged = BadgedPixmap(Solid(40, 40, Qt::green), Solid(10, 10, Qt::blue), 20, 20);
    EXPECT_EQ(badged.size(), QSize(40, 40));
    EXPECT_EQ(At(badged, 5, 5), QColor(Qt::green));
    EXPECT_EQ(At(badged, 30, 30), QColor(Qt::blue));
    EXPECT_EQ(At(badged, 29, 19), QColor(Qt::white));  // top of the ring
    EXPECT_EQ(At(badged, 19, 29), QColor(Qt::white));  // left of the ring
}

}  // namespace
}  // namespace chat
}  // namespace gui
}  // namespace orvandel
