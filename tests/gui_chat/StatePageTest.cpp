// The state page over its fixed states and error codes, with the chat session and the main
// window replaced by recorders.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPushButton>

#include "chat/SessionFlags.h"
#include "gui/chat/ElidedLabel.h"
#include "gui/chat/StatePage.h"
#include "tests/gui/GuiTestEnv.h"
#include "tests/gui_chat/Recorders.h"

namespace {

using orvandel::gui::chat::CElidedLabel;
using orvandel::gui::chat::CStatePage;
using orvandel::gui::chat::CThrobber;
using orvandel::gui::chat::SessionFlags;

// The page's parts, found by their types.
struct Parts {
    // Keeps a reference to the page and plain pointers to its children, so it must not be used
    // once the page is gone. The two special label types are tested first; of the plain labels,
    // the one that wraps its words is the text and the other is the icon.
    explicit Parts(CStatePage& page) : page(page) {
        button = page.findChild<QPushButton*>();
        // The labels have no meta-objects of their own: told apart by their C++ types.
        for (QLabel* label : page.findChildren<QLabel*>()) {
            if (auto* elided = dynamic_cast<CElidedLabel*>(label))
                title = elided;
            else if (auto* busy = dynamic_cast<CThrobber*>(label))
                throbber = busy;
            else if (label->wordWrap())
                text = label;
            else
                icon = label;
        }
    }
    // Asks whether the widget would be visible if the page were shown. Most tests leave the page
    // unshown, where isVisible() would be false for every part.
    bool Shown(QWidget* w) const { return w->isVisibleTo(&page); }

    CStatePage& page;
    CElidedLabel* title = nullptr;
    CThrobber* throbber = nullptr;
    QPushButton* button = nullptr;
    QLabel* text = nullptr;
    QLabel* icon = nullptr;
};

class StatePageTest : public ::testing::Test {
protected:
    // The quick flag lives in a singleton that outlasts the test, so it is put back here even when
    // a test stops early with the flag on.
    void TearDown() override { SessionFlags::Instance().SetQuick(false); }

    // Both recorders belong to the fixture, so they exist before a test creates its page and are
    // still there after the page is destroyed.
    kstest::ChatRecorder chat;
    kstest::WindowRecorder window;
};

// The body of a translated text: everything after its first line, trimmed.
QString Body(const char* id) {
    // Without a line break indexOf gives -1, so mid(0) keeps the whole text. "Title\n\n  body \n"
    // gives "body".
    const QString text = qtTrId(id);
    return text.mid(text.indexOf('\n') + 1).trimmed();
}

TEST_F(StatePageTest, StartsEmptyWithoutIconIndicatorOrButton) {
    CStatePage page;
    Parts parts(page);
    // The parts are used without further null checks, so a missing one must end the test here.
    ASSERT_TRUE(parts.title && parts.throbber && parts.button && parts.text && parts.icon);
    EXPECT_EQ(page.objectName(), "StatePage");
    EXPECT_EQ(parts.title->text(), "");
    EXPECT_EQ(parts.text->text(), "");
    EXPECT_FALSE(parts.Shown(parts.icon));
    EXPECT_FALSE(parts.Shown(parts.throbber));
    EXPECT_FALSE(parts.Shown(parts.button));
    // Qt writes the alpha first: 00 followed by ffffff is fully transparent white.
    EXPECT_EQ(page.styleSheet(), "QWidget#StatePage{background-color: #00ffffff; border-radius: 0px;}");
    EXPECT_EQ(parts.title->styleSheet(), "QLabel{color: #ff2e2f30; font-size: 22px;}");
    EXPECT_EQ(parts.text->styleSheet(), "QLabel{color: #ff696b6c; font-size: 13px;}");
    EXPECT_EQ(parts.icon->size(), QSize(32, 32));
}

TEST_F(StatePageTest, FixedStates) {
    // A null `text` means that the wording is not compared, just that there is some. `busy` is the
    // expected visibility of the throbber, `icon` that of the icon.
    const struct {
        int state;
        const char* title;
        const char* text;
        bool busy;
        bool icon;
    } cases[] = {
        {1, "Connecting", "Operator will be with you shortly", true, false},
        {2, "Connecting to client", "Please wait...", true, false},
        {3, "Remote connection established", "Loading the remote image\u2026 ", true, false},
        {4, "Disconnected", "Disconnected from client ", false, false},
        {5, "Connection failed", nullptr, false, false},
        {6, "Waiting\u2026", nullptr, false, false},
        {7, "You've been disconnected", nullptr, false, false},
        {8, "Remote access requested",
         "Please wait for the client to grant remote access to their workstation.", true, false},
        {9, "Unknown error", "For further instructions, please get in touch with our Support Team. ", false,
         true},
    };
    CStatePage page;
    Parts parts(page);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        page.SetError("hub/offline");  // shows a button, which every state hides and enables again
        // Disabled by hand, so the check after SetState shows that the state itself enabled the
        // button, even though it is hidden.
        parts.button->setEnabled(false);
        page.SetState(c.state);
        EXPECT_EQ(parts.title->text(), QString::fromUtf8(c.title));
        if (c.text) {
            EXPECT_EQ(parts.text->text(), QString::fromUtf8(c.text));
        }
        EXPECT_FALSE(parts.text->text().isEmpty());
        EXPECT_EQ(parts.Shown(parts.throbber), c.busy);
        EXPECT_EQ(parts.Shown(parts.icon), c.icon);
        EXPECT_FALSE(parts.Shown(parts.button));
        EXPECT_TRUE(parts.button->isEnabled());
    }

    // 0 and unknown states keep the texts but hide everything else.
    for (int state : {0, 10, -1}) {
        // State 8 supplies a known title and a running throbber. The next call then has something
        // to hide and something to leave alone.
        page.SetState(8);
        page.SetState(state);
        EXPECT_EQ(parts.title->text(), "Remote access requested");
        EXPECT_FALSE(parts.Shown(parts.throbber));
        EXPECT_FALSE(parts.Shown(parts.icon));
        EXPECT_FALSE(parts.Shown(parts.button));
    }
}

TEST_F(StatePageTest, ErrorCodes) {
    // Node 11 has the view permission and node 12 lacks it. Node 99, used in a row below, is not
    // entered, so it counts as unknown.
    chat.nodes["11"] = {true, false};
    chat.nodes["12"] = {false, true};
    // `selected` is the node chosen in the window and `quick` the session flag, both set before
    // the code is handed in. A null `id` skips the text comparison, and a null `button` means that
    // the button must be hidden.
    const struct {
        const char* code;
        const char* selected;
        bool quick;
        const char* title;
        const char* id;
        const char* button;
    } cases[] = {
        {"hub/offline", "", false, "No connection with the server", "IDS_ERROR_CLIENT_OFFLINE", "Retry"},
        {"backend/offline", "", false, "No connection with the server", "IDS_ERROR_CLIENT_OFFLINE", "Retry"},
        {"no_token", "", false, "Can\u2019t launch the Operator app", "IDS_ERROR_OP_INVALID_PARAM",
         "Open web account"},
        {"invalid_param", "", false, "Can\u2019t launch the Operator app", "IDS_ERROR_OP_INVALID_PARAM",
         "Open web account"},
        {"chat/protocol_unknown", "", false, "Update required", "IDS_ERROR_CLIENT_WRONG_PROTO", "Download"},
        {"hub/protocol_unknown", "", false, "Update required", "IDS_ERROR_CLIENT_WRONG_PROTO", "Download"},
        {"hub/build_outdated", "", false, "Update required", "IDS_ERROR_CLIENT_WRONG_PROTO", "Download"},
        // The error table.
        {"hub/node_offline", "", false, "Waiting to reconnect\u2026", "IDS_ERROR_OP_CLIENT_OFFLINE", nullptr},
        {"hub/connect_error", "", false, "Connection failed", "IDS_ERROR_OP_CLIENT_CONNECT", nullptr},
        {"hub/permission_denied", "", false, "You've been disconnected", "IDS_ERROR_OP_PERM_DENIED", nullptr},
        {"hub/user_inactive", "", false, "Application update required", "IDS_ERROR_CLIENT_USER_INACTIVE",
         nullptr},
        {"hub/key_inactive", "", false, "Application update required", "IDS_ERROR_CLIENT_USER_INACTIVE",
         nullptr},
        {"backend/reconnect", "", false, "No connection with the server", "IDS_ERROR_OP_OFFLINE", nullptr},
        {"capture_failed", "", false, "Waiting to reconnect\u2026", "IDS_ERROR_OP_CAPTURE_FAILED", nullptr},
        {"capture_timeout", "", false, "Waiting to reconnect\u2026", "IDS_ERROR_OP_CAPTURE_TIMEOUT", nullptr},
        {"forced_logout", "", false, "Session interrupted", "IDS_ERROR_CLIENT_FORCED_LOGOUT", nullptr},
        // Capture failures by the selected node's view permission: unknown, granted, missing.
        {"capture_failed", "99", false, "Waiting to reconnect\u2026", "IDS_ERROR_OP_CAPTURE_FAILED", nullptr},
        {"capture_failed", "11", false, "Waiting to reconnect\u2026", "IDS_ERROR_OP_CAPTURE_FAILED", nullptr},
        {"capture_failed", "12", false, "Client's permission required", "IDS_ERROR_OP_CAPTURE_FAILED_ON_MAC",
         nullptr},
        {"hub/node_offline", "", true, "Waiting to reconnect\u2026", "IDS_ERROR_OP_CLIENT_OFFLINE_QC",
         nullptr},
        // Case matters.
        {"HUB/OFFLINE", "", false, "Oops, something went wrong", nullptr, "Copy Message"},
    };
    CStatePage page;
    Parts parts(page);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " node " + c.selected + (c.quick ? " quick" : ""));
        window.selected = c.selected;
        SessionFlags::Instance().SetQuick(c.quick);
        // The list of asked nodes must start empty for each row, because it is compared as a whole
        // further down.
        chat.asked.clear();
        // State 1 shows the throbber and hides the icon and the button, so SetError has to change
        // all that the row expects.
        page.SetState(1);
        page.SetError(c.code);
        EXPECT_EQ(parts.title->text(), QString::fromUtf8(c.title));
        if (c.id) {
            // The expected text is read from the same translations by its id, while the titles are
            // spelled out in the table. A new wording of the body therefore needs no change here,
            // but a new title does.
            EXPECT_EQ(parts.text->text(), Body(c.id));
        }
        EXPECT_TRUE(parts.Shown(parts.icon));
        EXPECT_FALSE(parts.Shown(parts.throbber));
        EXPECT_EQ(parts.Shown(parts.button), c.button != nullptr);
        EXPECT_TRUE(parts.button->isEnabled());
        if (c.button) {
            EXPECT_EQ(parts.button->text(), c.button);
        }
        // The permission is asked exactly once and for the selected node, even when that is the
        // empty id. The std::string makes this a comparison of characters and not of pointers.
        if (std::string(c.code) == "capture_failed") {
            EXPECT_EQ(chat.asked, std::vector<std::string>{c.selected});
        }
    }
}

TEST_F(StatePageTest, UnknownCodesShowTheGenericTextWithTheCodeAndCopyIt) {
    const QString body = Body("IDS_ERROR_CLIENT_GENERIC");
    // If the placeholder were missing, the replacement below would do nothing and the test could
    // pass without the code ever being shown.
    ASSERT_TRUE(body.endsWith("Error code: {error}"));
    CStatePage page;
    Parts parts(page);
    // An ordinary code, an empty one, and one with markup and a non-ASCII letter given as UTF-8
    // bytes.
    for (const char* code : {"abc", "", "<b>x</b> \xC3\xA9"}) {
        SCOPED_TRACE(code);
        page.SetError(code);
        EXPECT_EQ(parts.title->text(), "Oops, something went wrong");
        QString expected = body;
        expected.replace("{error}", QString::fromUtf8(code));
        EXPECT_EQ(parts.text->text(), expected);
        // Plain text makes the label show "<b>x</b>" literally; automatic detection could take it
        // for rich text and drop the tags from view.
        EXPECT_EQ(parts.text->textFormat(), Qt::PlainText);
        EXPECT_EQ(parts.button->text(), "Copy Message");
        // Emptied first, so the text copied in the previous round cannot satisfy the check.
        QApplication::clipboard()->clear();
        parts.button->click();
        // The button copies the body with the code filled in, without the title.
        EXPECT_EQ(QApplication::clipboard()->text(), expected);
    }
}

TEST_F(StatePageTest, RetryReprocessesTheLastUrlOnceAfterASecond) {
    CStatePage page;
    Parts parts(page);
    page.SetError("hub/offline");
    // The same error twice must still leave one action on the button. If the second call added
    // another, one click would reprocess twice.
    page.SetError("hub/offline");
    QElapsedTimer clock;
    clock.start();
    parts.button->click();
    EXPECT_FALSE(parts.button->isEnabled());
    parts.button->click();  // disabled: no second timer
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return !window.reprocessed.empty(); }));
    // The bound lies a little under a second, so a timer that fires slightly early does not fail
    // the test.
    EXPECT_GE(clock.elapsed(), 900);
    EXPECT_EQ(window.reprocessed, std::vector<std::string>{""});
    // Another second shows that no other timer was running.
    kstest::ProcessEventsUntil([] { return false; }, 1200);
    // The wait before this has a condition that stays false, so it runs its full 1200 ms, longer
    // than the delay of a second timer would be.
    EXPECT_EQ(window.reprocessed.size(), 1u);
    // The retry does not enable the button again; the next SetError does.
    EXPECT_FALSE(parts.button->isEnabled());
    page.SetError("hub/offline");
    EXPECT_TRUE(parts.button->isEnabled());
}

TEST_F(StatePageTest, RetryFiresAfterThePageHasGone) {
    // Made on the heap so that it can be deleted between the click and the timer.
    auto* page = new CStatePage;
    page->SetError("hub/offline");
    // The temporary Parts ends with this statement. It owns nothing, so the page is unaffected.
    Parts(*page).button->click();
    delete page;
    // The delayed call must not be tied to the page's lifetime: a Qt timer with the page as its
    // context object would be dropped along with it, and this wait would run out.
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return !window.reprocessed.empty(); }));
    EXPECT_EQ(window.reprocessed, std::vector<std::string>{""});
}

TEST_F(StatePageTest, AccountAndDownloadButtonsCallTheWindow) {
    CStatePage page;
    Parts parts(page);
    page.SetError("invalid_param");
    parts.button->click();
    EXPECT_EQ(window.account_pages, 1);
    EXPECT_EQ(window.builds_pages, 0);

    page.SetError("hub/build_outdated");
    parts.button->click();
    // Still 1: the new error replaced the button's action. Had the old one stayed connected, this
    // click would have opened the account page again.
    EXPECT_EQ(window.account_pages, 1);
    EXPECT_EQ(window.builds_pages, 1);
    // No builds page here: the page stays as it was.
    EXPECT_EQ(parts.title->text(), "Update required");
    EXPECT_TRUE(parts.Shown(parts.button));
}

// SplitTitle returns the part before the first line break and leaves the trimmed rest in its
// argument. "Title\n\n  body \n" breaks at index 5, giving "Title" and "body". Without a break the
// title is empty and the text stays whole, and later breaks, as in "A\nB\nC", remain in the rest.
TEST_F(StatePageTest, SplitTitle) {
    const struct {
        QString in;
        QString title;
        QString rest;
    } cases[] = {
        {"Title\n\n  body \n", "Title", "body"},
        {"no break", "", "no break"},
        {"\nbody", "", "body"},
        {"A\nB\nC", "A", "B\nC"},
    };
    for (const auto& c : cases) {
        // A copy, because the call changes its argument and the table is const.
        QString text = c.in;
        EXPECT_EQ(CStatePage::SplitTitle(text), c.title);
        EXPECT_EQ(text, c.rest);
    }
}

// Takes x and y in the widget's logical units and scales them to the grabbed image. At a ratio of
// 2, the point (8, 100) is read from pixel (16, 200).
QRgb Sample(QWidget& w, int x, int y) {
    const QImage image = w.grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    return image.pixel(qRound(x * ratio), qRound(y * ratio));
}

TEST_F(StatePageTest, FrameOnlyWithAValidColourScale) {
    CStatePage page;
    // The sample points below depend on this size: 100 is half the height, 150 half the width, and
    // 300 - 8 mirrors the left point on the right.
    page.resize(300, 200);
    page.show();
    // An invalid second colour means no frame, so the point 8 units in shows the background.
    page.SetColors(QColor("#FFFFFF"), QColor(), 0);
    EXPECT_EQ(page.styleSheet(), "QWidget#StatePage{background-color: #ffffffff; border-radius: 0px;}");
    EXPECT_EQ(QColor(Sample(page, 8, 100)), QColor("#FFFFFF"));

    // With a valid colour the frame runs 8 units inside the edge, here checked at the left, the
    // right and the top. The points at 3 and 14 keep the background, so the line is thin and lies
    // between them. The last argument appears as the corner radius.
    page.SetColors(QColor("#FFFFFF"), QColor("#FA5F55"), 6);
    EXPECT_EQ(page.styleSheet(), "QWidget#StatePage{background-color: #ffffffff; border-radius: 6px;}");
    EXPECT_EQ(QColor(Sample(page, 8, 100)), QColor("#FA5F55"));
    EXPECT_EQ(QColor(Sample(page, 300 - 8, 100)), QColor("#FA5F55"));
    EXPECT_EQ(QColor(Sample(page, 150, 8)), QColor("#FA5F55"));
    EXPECT_EQ(QColor(Sample(page, 3, 100)), QColor("#FFFFFF"));
    EXPECT_EQ(QColor(Sample(page, 14, 100)), QColor("#FFFFFF"));

    // A scale of 2 without a valid colour changes the radius but draws no frame, and the one from
    // the call before must be gone. The alpha 0x80 comes first in the style text.
    page.SetColors(QColor(0, 0, 0, 0x80), QColor(), 2);
    EXPECT_EQ(page.styleSheet(), "QWidget#StatePage{background-color: #80000000; border-radius: 2px;}");
    EXPECT_NE(QColor(Sample(page, 8, 100)), QColor("#FA5F55"));
    // QColor takes the alpha last and the style text puts it first, so (1, 2, 3, 4) becomes
    // #04010203. The font sizes stay as they were.
    page.SetTextColors(QColor("#123456"), QColor(1, 2, 3, 4));
    Parts parts(page);
    EXPECT_EQ(parts.title->styleSheet(), "QLabel{color: #ff123456; font-size: 22px;}");
    EXPECT_EQ(parts.text->styleSheet(), "QLabel{color: #04010203; font-size: 13px;}");
}

}  // namespace
