// The permission strip: texts, colours and the help link, with the browser replaced by a recorder.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <QUrl>

#include "gui/chat/PermissionsWidget.h"
#include "tests/gui/GuiTestEnv.h"

namespace {

using orvandel::gui::chat::CPermissionsWidget;
using orvandel::gui::chat::CPermissionWidget;

// One row's labels: the colour bar, the icon, the caption and the state, in layout order.
struct Row {
    // Sorts the labels by how they look, not by object name: a width of 3 marks the bar, a
    // non-null pixmap the icon, and of the plain text labels the first found becomes the caption
    // and a later one the state. A part that isn't found stays nullptr, so the test asserts all
    // four before it uses them.
    explicit Row(CPermissionWidget* row) : row(row) {
        for (QLabel* label : row->findChildren<QLabel*>()) {
            // The maximum width is checked too, since it can be 3 before a layout has given the
            // label its real width.
            if (label->width() == 3 || label->maximumWidth() == 3)
                bar = label;
            else if (!label->pixmap(Qt::ReturnByValue).isNull())
                icon = label;
            else if (!caption)
                caption = label;
            else
                state = label;
        }
    }
    // Takes x and y in w's own logical coordinates. The whole window is grabbed, so backgrounds
    // painted by parents behind w count too. The image holds device pixels, hence the ratio: at
    // scale 2, window point (1, 10) is read at pixel (2, 20).
    QColor At(QWidget* w, int x, int y) const {
        const QImage image = row->window()->grab().toImage();
        const QPoint p = w->mapTo(row->window(), QPoint(x, y)) * image.devicePixelRatio();
        return QColor(image.pixel(p));
    }
    CPermissionWidget* row;
    QLabel* bar = nullptr;
    QLabel* icon = nullptr;
    QLabel* caption = nullptr;
    QLabel* state = nullptr;
};

QColor Strip(CPermissionsWidget& strip, int x, int y) {
    const QImage image = strip.grab().toImage();
    return QColor(image.pixel(QPoint(x, y) * image.devicePixelRatio()));
}

TEST(PermissionStrip, StartsRequiredWithoutColoursAndColoursByGrant) {
    CPermissionsWidget strip;
    strip.resize(420, 140);
    strip.show();
    QList<CPermissionWidget*> rows;
    // The cast sorts the rows out from the other descendants. Their order matters below: rows[0]
    // is taken as screen recording and rows[1] as remote control, which the caption checks
    // confirm.
    for (QWidget* w : strip.findChildren<QWidget*>()) {
        if (auto* row = dynamic_cast<CPermissionWidget*>(w))
            rows << row;
    }
    ASSERT_EQ(rows.size(), 2);
    Row view(rows[0]), ctrl(rows[1]);
    for (const Row* r : {&view, &ctrl}) {
        ASSERT_TRUE(r->bar && r->icon && r->caption && r->state);
        EXPECT_EQ(r->row->height(), 44);
        EXPECT_EQ(r->icon->size(), QSize(26, 26));
        EXPECT_EQ(r->state->text(), "Required");
        EXPECT_EQ(r->bar->styleSheet(), "");
        EXPECT_EQ(r->caption->styleSheet(), "");
        EXPECT_EQ(r->state->styleSheet(), "");
    }
    EXPECT_EQ(view.caption->text(), "Screen recording permission");
    EXPECT_EQ(ctrl.caption->text(), "Remote control permission");
    EXPECT_EQ(strip.styleSheet(), "background-color: #F1F3F4;");
    EXPECT_EQ(Strip(strip, 5, 5), QColor("#F1F3F4"));
    // Before the first SetPermissions the bar has no colour of its own, so the strip's background
    // shows through.
    EXPECT_EQ(view.At(view.bar, 1, 10), QColor("#F1F3F4"));

    strip.SetPermissions(true, false);
    const struct {
        const Row& row;
        const char* state;
        const char* bar;
        const char* body;
        const char* text;
    } cases[] = {
        {view, "Granted", "#27C1B6", "#D2E6E5", "#007B70"},
        {ctrl, "Required", "#FA5F55", "#F8E5E5", "#B4190F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        EXPECT_EQ(c.row.state->text(), c.state);
        // x = 1 is the middle column of the 3 wide bar, away from its edges.
        EXPECT_EQ(c.row.At(c.row.bar, 1, 10), QColor(c.bar));
        // The body's tint shows right of the state text.
        EXPECT_EQ(c.row.At(c.row.state, c.row.state->width() - 1, 1), QColor(c.body));
        EXPECT_EQ(c.row.caption->styleSheet(),
                  QString("color: %1; font: normal; font-size: 14px;").arg(c.text));
        EXPECT_EQ(c.row.state->styleSheet(), c.row.caption->styleSheet());
    }

    // Swapping both grants shows that a granted row goes back to the required look as well as the
    // other way round.
    strip.SetPermissions(false, true);
    EXPECT_EQ(view.state->text(), "Required");
    EXPECT_EQ(ctrl.state->text(), "Granted");
    EXPECT_EQ(view.At(view.bar, 1, 10), QColor("#FA5F55"));
    EXPECT_EQ(ctrl.At(ctrl.bar, 1, 10), QColor("#27C1B6"));
}

TEST(PermissionStrip, HelpLinkOpensTheHelpPageInTheBrowser) {
    kstest::BrowserStandIn browser;
    CPermissionsWidget strip;
    strip.resize(420, 140);
    strip.show();
    QLabel* help = nullptr;
    // The rows' labels sit deeper, inside the row widgets, so a search of direct children skips
    // them and leaves the help label.
    for (QLabel* label : strip.findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly))
        help = label;
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(help->text().contains(">Need help?</a>"));
    EXPECT_TRUE(help->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(help->openExternalLinks());

    // Half the width of "Need" lands inside the first word of the link, provided the text starts
    // at the label's left edge. The label's centre could miss the link if the label is wider than
    // its text.
    const QPoint onLink(help->fontMetrics().horizontalAdvance("Need") / 2, help->height() / 2);
    QTest::mouseClick(help, Qt::LeftButton, Qt::NoModifier, onLink);
    ASSERT_EQ(browser.opened.size(), 1);
    EXPECT_EQ(browser.opened[0].scheme(), "https");
    EXPECT_EQ(browser.opened[0].path(), "/grant-macos-permissions/");
    EXPECT_FALSE(browser.opened[0].host().isEmpty());
}

}  // namespace
