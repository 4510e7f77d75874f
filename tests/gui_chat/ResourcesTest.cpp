// The embedded texts and pictures, as the program loads them.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QRegularExpression>
#include <QSet>
#include <QXmlStreamReader>

#include "gui/chat/Pictures.h"
#include "tests/gui/GuiTestEnv.h"

namespace {

using orvandel::gui::chat::LogicalPixmap;
using orvandel::gui::chat::LogicalSize;

// Every id of the translation source, read independently of lrelease.
QStringList SourceIds() {
    QFile file(KS_LOCALE_TS);
    // A function that returns a value can't use ASSERT_TRUE, so a failed open is recorded and the
    // reading goes on. The list then comes back empty, and the count check in the test fails too.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&file);
    QStringList ids;
    while (!xml.atEnd()) {
        // Counting start tags alone takes a message once, not again at its end tag. A message
        // without an id adds an empty string.
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("message"))
            ids << xml.attributes().value("id").toString();
    }
    // atEnd() is also true after a parse error, so without this check a damaged file would look
    // like a short one.
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return ids;
}

TEST(Translations, EveryIdResolvesThroughTheEmbeddedFile) {
    const QStringList ids = SourceIds();
    EXPECT_EQ(ids.size(), 124);
    // The set drops duplicates, so equal sizes mean that no id occurs twice.
    EXPECT_EQ(QSet<QString>(ids.begin(), ids.end()).size(), ids.size());
    for (const QString& id : ids) {
        const QByteArray key = id.toLatin1();
        // qtTrId returns the id itself when it finds no translation, so getting the id back means
        // a missing entry. An entry that exists but is empty is caught by the next check.
        EXPECT_NE(qtTrId(key.constData()), id) << key.constData();
        EXPECT_FALSE(qtTrId(key.constData()).isEmpty()) << key.constData();
    }
    EXPECT_TRUE(QFile::exists(":/locale/ks2-native_en.qm"));
    // The product name and the form's texts have no entry.
    EXPECT_EQ(qtTrId("Kestrune"), "Kestrune");
}

TEST(Translations, TrickyTextsStandLetterForLetter) {
    // The texts are compared exactly, including trailing spaces, double spaces and blank lines, so
    // tidying them up in the source breaks this test. The doubled ampersand is Qt's way to show a
    // single one where & marks a shortcut.
    const struct {
        const char* id;
        QString text;
    } cases[] = {
        {"IDS_MENU_FRAME_RATE_MED", "Medium Quality && Connection"},
        {"IDS_STATUS_TEXT_PENDING", QString::fromUtf8("Loading the remote image\u2026 ")},
        {"IDS_STATUS_TITLE_IDLE", QString::fromUtf8("Waiting\u2026")},
        {"IDS_STATUS_TEXT_DISCONNECTED", "Disconnected from client "},
        {"IDS_INSTRUCTION_STEP_LAST_MONTERREY_CTRL", " "},
        {"IDS_OPERATOR_COMPANY_PREFIX", "Operator "},
        {"IDS_STATUS_TEXT_IDLE",
         "Waiting for connection with the remote client.\n\nIf the connection is not established in a few "
         "minutes, please restart the application and try again.\n\n\n"},
        {"IDS_ERROR_OP_INVALID_PARAM",
         QString::fromUtf8(
             "Can\u2019t launch the Operator app\n\nTo be able to connect to a remote workstation, "
             "please launch the Kestrune Operator application from your web account.")},
        {"IDS_DEMOCLIENT_THANKS",
         QString::fromUtf8(
             "Awesome, thanks! Looks like you solved the problem and everything works fine now! "
             "\U0001F44D")},
        // The "с" of "сlient's" is Cyrillic.
        {"IDS_DEMOBOT_WAITING_FOR_RQ",
         QString::fromUtf8("Click <b>Request Access</b> on the \u0441lient's remote screen icon to ask for "
                           "permission to connect to their workstation.")},
        {"IDS_ERROR_OP_CLIENT_CONNECT",
         "Connection failed\n\nUnable to connect to the remote workstation. \n\nPlease ask your client to "
         "start "
         "the Kestrune application and make sure their workstation is connected to the Internet.  \n\nIf the "
         "problem still persists, please contact our Support Team. \n\n"},
        {"IDS_DEMOBOT_WAITING_FOR_END", "<p>Click <b>End Session</b> to disconnect.</p>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qtTrId(c.id), c.text) << c.id;
    // Compares the two entries with each other instead of a literal. A missing entry would come
    // back as its own id, so the check can't pass by both being absent.
    EXPECT_EQ(qtTrId("IDS_ERROR_OP_CLIENT_OFFLINE_QC"), qtTrId("IDS_ERROR_OP_CLIENT_OFFLINE"));
}

// Every picture listed in the committed resource list, with its twin.
QStringList ListedPictures() {
    QFile file(KS_RES_DIR "/images.qrc");
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&file);
    QStringList files;
    while (!xml.atEnd()) {
        // readElementText also moves the reader on to the closing tag, so the loop continues after
        // the element.
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("file"))
            files << xml.readElementText();
    }
    return files;
}

// Sizes are those of the plain picture, in pixels, with the path relative to the resource folder;
// the twin's size follows from the doubling check.
struct Expected {
    const char* path;
    int w;
    int h;
};

// Sizes that the screens rely on.
const Expected kSizes[] = {
    {"chat/balls/ball1_100pct.png", 20, 20},
    {"chat/balls/ball7_100pct.png", 20, 20},
    {"chat/faces/ChatYellow_100pct.png", 40, 40},
    {"chat/faces/ChatGrayLarge_100pct.png", 82, 82},
    {"chat/avatar_bot_100pct.png", 40, 40},
    {"chat/bot_red_100pct.png", 16, 16},
    {"chat/check_100pct.png", 16, 16},
    {"chat/switch_100pct.png", 32, 18},
    {"chat/ks2_logo_small_100pct.png", 29, 29},
    {"chat/accessibility_100pct.png", 26, 26},
    {"chat/screenrecording_100pct.png", 26, 26},
    {"chat/instruction_expand_100pct.png", 20, 20},
    {"chat/instruction_collapse_100pct.png", 20, 20},
    {"qc/quick_connect_header_100pct.png", 311, 140},
    {"qc/reload_normal_100pct.png", 18, 15},
    {"qc/reload_hover_100pct.png", 18, 15},
    {"qc/reload_pressed_100pct.png", 18, 15},
    {"qc/quick_connect_ended_100pct.png", 74, 67},
    {"qc/quick_connect_denied_100pct.png", 74, 67},
    {"ks-operator.png", 256, 256},
};

TEST(Resources, EveryPictureLoadsAtItsSizeUnderBothSpellings) {
    const QStringList listed = ListedPictures();
    QStringList plain;
    // What remains is the plain pictures; their twins are looked up by name in the loop below.
    for (const QString& file : listed) {
        if (!file.endsWith("@2x.png"))
            plain << file;
    }
    // chat 13, balls 7, faces 16, throbber 8, qc 6, rc 31, nodes 7, icon 1.
    ASSERT_EQ(plain.size(), 89);
    // 178 entries less 89 plain ones leave 89 twins, as many as the loop below asks for.
    ASSERT_EQ(listed.size(), 2 * 89);

    const int scale = kstest::ScaleFactor();
    for (const QString& file : plain) {
        SCOPED_TRACE(file.toStdString());
        const QString twin = file.left(file.size() - 4) + "@2x.png";
        ASSERT_TRUE(listed.contains(twin));
        const QImage image(":/res/" + file);
        const QImage doubled(":/res/" + twin);
        ASSERT_FALSE(image.isNull());
        // Exact doubling, odd sizes included: a 29 x 29 logo needs a twin of 58 x 58.
        EXPECT_EQ(doubled.size(), image.size() * 2);
        EXPECT_EQ(QImage(":res/" + file).size(), image.size());
        // The path is tried with and without the slash after the colon; both have to reach the
        // same resource.
        for (const QString& spelling : {":/res/" + file, ":res/" + file}) {
            const QPixmap label = LogicalPixmap(spelling);
            // The logical size stays that of the plain picture at any scale, while size() counts
            // device pixels. At scale 2 a 40 x 40 face has 80 x 80 pixels but still takes up 40 x
            // 40 on screen.
            EXPECT_EQ(LogicalSize(label), image.size());
            // On a dense screen the label's picture is the twin, not the plain one scaled up.
            EXPECT_EQ(label.size(), image.size() * scale);
            if (scale == 2) {
                // Compared as pictures: the pixmap keeps its pixels premultiplied, so taking them
                // back out as plain ARGB may round a translucent pixel's colour by one.
                EXPECT_TRUE(kstest::SamePicture(label.toImage(), doubled));
                // The counter-check: an enlarged plain picture must not pass for the twin, or the
                // comparison above would prove nothing.
                EXPECT_FALSE(kstest::SamePicture(
                    label.toImage(),
                    image.scaled(doubled.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation), 1));
            }
        }
    }
    for (const Expected& e : kSizes) {
        SCOPED_TRACE(e.path);
        // Ties the table to the resource list, so a renamed picture fails here by name and not
        // just as a wrong size.
        EXPECT_TRUE(plain.contains(e.path));
        EXPECT_EQ(QImageReader(QString(":/res/") + e.path).size(), QSize(e.w, e.h));
    }
    // The throbber frames are numbered from 1 to 8 without a gap and carry no _100pct suffix.
    for (int i = 1; i <= 8; ++i)
        EXPECT_TRUE(plain.contains(QString("chat/throbber/loading%1.png").arg(i)));
    EXPECT_TRUE(plain.contains("chat/error_icon.png"));
    EXPECT_TRUE(plain.contains("chat/btn_chat_send_normal.png"));
    EXPECT_TRUE(plain.contains("chat/btn_chat_send_disabled.png"));
}

TEST(Resources, NothingElseLiesUnderRes) {
    const QStringList listed = ListedPictures();
    QStringList found;
    QDirIterator it(":/res", QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next().mid(QString(":/res/").size());
    // The iterator's order need not be that of the resource list, so both sides are sorted before
    // they are compared.
    found.sort();
    QStringList expected = listed;
    expected.sort();
    // Compared as lists and not as sets, so a picture listed twice fails as well.
    EXPECT_EQ(found, expected);
    EXPECT_FALSE(QFile::exists(":/res/demo.png"));
    // Every committed picture is in the list, so none is left out of the program.
    QStringList on_disk;
    // The filter keeps images.qrc, which lies in the same folder, out of the comparison.
    QDirIterator files(KS_RES_DIR, {"*.png"}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext())
        on_disk << files.next().mid(QString(KS_RES_DIR "/").size());
    // The folder prefix was cut off above, so these names are relative like those in the list and
    // can be compared directly.
    on_disk.sort();
    EXPECT_EQ(on_disk, expected);
    // Every name keeps to the pattern the screens use.
    const QRegularExpression name(R"(^[A-Za-z0-9_/-]+(_100pct)?(@2x)?\.png$)");
    // The @ is allowed just once, as part of @2x right before .png, and a space or an extra dot in
    // a name fails.
    for (const QString& file : found)
        EXPECT_TRUE(name.match(file).hasMatch()) << file.toStdString();
}

}  // namespace
