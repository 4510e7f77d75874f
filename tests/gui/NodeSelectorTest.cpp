/*
 * Checks the texts, tool tips, channel markers and menu behaviour of the node selector button and
 * its menu entries. The widgets are given only ids: the fixture's table installs itself as the
 * session's node access, and names, systems and display sizes come from there. The table must
 * therefore be filled before a widget is built. What a user would see is read back through the
 * rendered tool tip and a grabbed pixel.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QTextDocument>
#include <QTimer>

#include <memory>

#include "gui/NodeSelector.h"
#include "tests/gui/GuiTestEnv.h"
#include "tests/gui/NodeTable.h"

namespace {

const QString kBullet = QString::fromUtf8(" \u2022 ");

// The text a tool tip shows.
QString ShownToolTip(const QWidget& widget) {
    // Follows Qt's own choice between rich and plain text, so markup that was not escaped would
    // vanish from the result instead of matching by accident.
    QTextDocument document;
    if (Qt::mightBeRichText(widget.toolTip()))
        document.setHtml(widget.toolTip());
    else
        document.setPlainText(widget.toolTip());
    return document.toPlainText();
}

TEST(SelectorTexts, SubtitleNamesSystemAndShownMonitors) {
    struct Case {
        std::set<uint32_t> monitors;
        bool sizeKnown;
        QString expected;
    };
    // The size passed is 1920x1080 in each case, so only the number of monitors and sizeKnown
    // decide the text.
    const Case cases[] = {
        {{}, false, "Linux" + kBullet + "Screen N/A"},
        {{7}, true, "Linux" + kBullet + "1920x1080"},
        {{7}, false, "Linux"},  // the display's size is not known: no monitor text
        {{1, 2}, true, "Linux" + kBullet + "Multiple screens"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SelectorSubtitle("Linux", c.monitors, c.sizeKnown, 1920, 1080), c.expected);
}

TEST(SelectorTexts, MarkerNamesTheFastestChannelKind) {
    struct Case {
        std::set<std::string> kinds;
        QString expected;
    };
    // Taken together the cases fix the order direct-quic, direct, natt-quic, tunnel: with tunnel
    // and natt-quic both present the marker is "[NQ] ". A marker ends in a space so that a title
    // can follow it directly.
    const Case cases[] = {
        {{}, ""},
        {{"tunnel"}, "[T] "},
        {{"tunnel", "natt-quic"}, "[NQ] "},
        {{"tunnel", "direct"}, "[DT] "},
        {{"direct", "natt-quic", "tunnel"}, "[DT] "},
        {{"direct", "direct-quic", "tunnel"}, "[DQ] "},
        {{"something-else"}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChannelMarker(c.kinds), c.expected);
}

// The table outlives the widgets a test body creates as locals, since fixture members go only
// after the body has ended.
class SelectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        table.nodes["11"] = {"501", "Front desk", "Windows 11"};
        table.nodes["12"] = {"501", "<b>Lab</b> & co", "Ubuntu 24.04"};
        table.nodes["13"] = {"501", "Kiosk", ""};
        // The only display in the table: monitor 5 of node 11 and all monitors of node 13 have no
        // size.
        table.displays["11"][4] = {2560, 1440};
    }

    kstest::NodeTable table;
};

TEST_F(SelectorTest, WithoutANodeShowsThePlaceholders) {
    CSelectorMenuButton button("", nullptr, nullptr);
    EXPECT_EQ(button.Title(), "Workstation N/A");
    EXPECT_EQ(button.Subtitle(), "Unknown OS");
    EXPECT_TRUE(button.toolTip().isEmpty());
    EXPECT_FALSE(button.ArrowShown());
    EXPECT_EQ(button.height(), 46);

    // A node the session does not know keeps the texts too.
    CSelectorMenuButton unknown("99", nullptr, nullptr, {"direct"});
    EXPECT_EQ(unknown.Title(), "Workstation N/A");
    EXPECT_EQ(unknown.Subtitle(), "Unknown OS");
    EXPECT_TRUE(unknown.toolTip().isEmpty());
}

TEST_F(SelectorTest, NamesTheNodeItsSystemAndShownMonitors) {
    // One shown monitor: its size, asked for with the monitor id as display index.
    const std::set<uint32_t> one{4};
    CSelectorMenuButton single("11", &one, nullptr, {"tunnel", "direct"});
    EXPECT_EQ(single.Title(), "Front desk");
    EXPECT_EQ(single.Subtitle(), "Windows 11" + kBullet + "2560x1440");
    // Exactly one lookup so far. The table records failed lookups too, so this has to be checked
    // before further buttons are built.
    EXPECT_EQ(table.askedDisplays, std::vector<int>{4});
    EXPECT_EQ(ShownToolTip(single), "[DT] Front desk" + kBullet + "Windows 11" + kBullet + "2560x1440");

    // Monitor 5 has no display in the table, yet the text for several screens appears, as it needs
    // no size.
    const std::set<uint32_t> two{4, 5};
    CSelectorMenuButton multiple("11", &two, nullptr, {"direct-quic", "direct"});
    EXPECT_EQ(multiple.Subtitle(), "Windows 11" + kBullet + "Multiple screens");
    EXPECT_TRUE(ShownToolTip(multiple).startsWith("[DQ] Front desk"));

    CSelectorMenuButton none("11", nullptr, nullptr);
    EXPECT_EQ(none.Subtitle(), "Windows 11" + kBullet + "Screen N/A");
    EXPECT_EQ(ShownToolTip(none), "Front desk" + kBullet + "Windows 11" + kBullet + "Screen N/A");

    // No system string: an empty second line and no channel marker.
    CSelectorMenuButton bare("13", &one, nullptr, {"direct"});
    EXPECT_EQ(bare.Title(), "Kiosk");
    EXPECT_EQ(bare.Subtitle(), "");
    // Title and subtitle are joined even when the subtitle is empty, which leaves the bullet at
    // the end.
    EXPECT_EQ(ShownToolTip(bare), "Kiosk" + kBullet);
}

TEST_F(SelectorTest, MarkupInANodeNameShowsAsText) {
    CSelectorMenuButton button("12", nullptr, nullptr, {"tunnel"});
    EXPECT_EQ(button.Title(), "<b>Lab</b> & co");
    EXPECT_EQ(ShownToolTip(button),
              "[T] <b>Lab</b> & co" + kBullet + "Ubuntu 24.04" + kBullet + "Screen N/A");
}

TEST_F(SelectorTest, MenuOpensJustBelowAndTheSelectorLooksPressedMeanwhile) {
    QWidget window;
    window.setGeometry(100, 80, 400, 200);
    auto* button = new CSelectorMenuButton("11", nullptr, &window);
    button->move(20, 30);
    button->resize(button->sizeHint().width(), 46);
    window.show();
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return button->isVisible(); }));

    // Renders the button itself and samples a pixel near its left edge at half height, giving a
    // colour name such as "#f1f3f4".
    const auto background = [&] {
        const QImage image = button->grab().toImage();
        return QColor(image.pixel(2, image.height() / 2)).name();
    };
    EXPECT_EQ(background(), QString("#f1f3f4"));

    // Without a menu a click opens nothing.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    // A release without a press is enough to count as the click. sendEvent does not take the event
    // over, so the same object serves again below.
    QApplication::sendEvent(button, &release);

    auto* menu = new QMenu(button);
    menu->addAction("first");
    menu->addAction("second");
    button->SetMenu(menu);
    EXPECT_TRUE(button->ArrowShown());

    QPoint shownAt;
    bool popupWhileOpen = false;
    QString lookWhileOpen;
    // Opening the menu blocks inside sendEvent, so the open state can only be observed from a
    // timer that fires in the menu's own event loop. It has to be started before the click.
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (!menu->isVisible())
            return;
        probe.stop();
        shownAt = menu->pos();
        popupWhileOpen = button->property("popup").toBool();
        lookWhileOpen = background();
        // Ends the menu's loop; without it the sendEvent below would not return.
        menu->close();
    });
    probe.start(5);
    QApplication::sendEvent(button, &release);  // returns when the menu has closed

    // With a height of 46 the point is (0, 47) in the button, or (20, 77) in the window, which
    // leaves one pixel row free between button and menu.
    EXPECT_EQ(shownAt, button->mapToGlobal(QPoint(0, button->height() + 1)));
    EXPECT_TRUE(popupWhileOpen);
    EXPECT_EQ(lookWhileOpen, QString("#dee0e0"));
    EXPECT_FALSE(button->property("popup").toBool());
    EXPECT_EQ(background(), QString("#f1f3f4"));

    button->SetMenu(nullptr);
    EXPECT_FALSE(button->ArrowShown());
}

TEST_F(SelectorTest, MenuEntryShowsTheNodeAndItsCheckMark) {
    // Declared before the entries and so destroyed after them: a Qt parent that goes first deletes
    // its children, and these live on the stack.
    QWidget parent;
    CSelectorMenuItem item("501", "11", 0xFFFFFFFF, &parent);
    EXPECT_EQ(item.Title(), "Front desk");
    EXPECT_EQ(item.Subtitle(), "Windows 11");
    EXPECT_EQ(item.ClientId(), "501");
    EXPECT_EQ(item.NodeId(), "11");
    EXPECT_EQ(item.MonitorId(), 0xFFFFFFFFu);
    EXPECT_FALSE(item.CheckShown());

    // In Qt only a checkable item can be checked, so this comes first.
    item.setCheckable(true);
    item.setChecked(true);
    EXPECT_TRUE(item.CheckShown());
    EXPECT_TRUE(item.isChecked());
    item.setChecked(false);
    EXPECT_FALSE(item.CheckShown());
    EXPECT_FALSE(item.isChecked());

    // A node without system string keeps "Unknown OS"; an unknown node keeps both placeholders.
    CSelectorMenuItem bare("501", "13", 0xFFFFFFFF, &parent);
    // The button for this same node shows an empty subtitle instead; the two widgets differ here.
    EXPECT_EQ(bare.Title(), "Kiosk");
    EXPECT_EQ(bare.Subtitle(), "Unknown OS");
    CSelectorMenuItem unknown("501", "99", 0xFFFFFFFF, &parent);
    EXPECT_EQ(unknown.Title(), "Workstation N/A");
    EXPECT_EQ(unknown.Subtitle(), "Unknown OS");

    // Without a client the entry has no icon and no texts.
    CSelectorMenuItem empty("", "11", 0xFFFFFFFF, &parent);
    EXPECT_EQ(empty.Title(), "");
    EXPECT_EQ(empty.Subtitle(), "");
}

}  // namespace
