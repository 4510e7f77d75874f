// The ready page: its parts, and a populated pane with every kind of row painted at the
// program's scale (the scale2 run repeats it at twice the density) and kept as a test artefact.
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdlib>

#include "gui/chat/ChatItem.h"
#include "gui/chat/ElidedLabel.h"
#include "gui/chat/InstructionItem.h"
#include "gui/chat/MessagesWidget.h"
#include "gui/chat/ReadyPage.h"
#include "gui/chat/SendWidget.h"
#include "tests/gui/GuiTestEnv.h"
#include "tests/gui_chat/ChatMessages.h"
#include "tests/gui_chat/Recorders.h"

namespace {

using namespace orvandel::gui::chat;
using kstest::Event;
using kstest::kDay1;
using kstest::kDay2;
using kstest::Make;
using kstest::Object;
using kstest::Text;
using kstest::User;

TEST(ReadyPage, StatusFocusesTheInputAndTheHeaderKeepsItsTitle) {
    kstest::ChatRecorder chat;
    CReadyPage page;
    auto* header = page.findChild<QWidget*>("OperatorHeaderWidget");
    ASSERT_TRUE(header);
    auto* title = header->findChild<QLabel*>();
    EXPECT_EQ(title->text(), "Timeline");
    auto* edit = page.findChild<CCustomTextEdit*>();
    ASSERT_TRUE(edit);

    page.SetStatus(3);  // hidden: no focus
    EXPECT_EQ(page.focusWidget(), nullptr);

    page.resize(400, 600);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    // The messages go in before the user is known, so the name checked below has to reach a row
    // that already exists.
    page.SetMessages({Text("a", "17", kDay1, "a"), Text("b", "5", kDay1 + 60, "b")});
    page.SetUser(User("17", "Ann"));
    page.SetStatus(5);
    EXPECT_EQ(page.focusWidget(), edit);
    EXPECT_EQ(title->text(), "Timeline");
    auto* list = page.findChild<CMessagesWidget*>();
    ASSERT_TRUE(list);
    // The two messages are 60 seconds apart on one day and share a date row: 1 + 1 + 2 = 4. The
    // first message is therefore at index 2.
    EXPECT_EQ(list->count(), 4);  // spacer, date, two messages
    EXPECT_EQ(qobject_cast<CChatItem*>(list->itemWidget(list->item(2)))->GetAuthor(), "Ann");

    // Header, list and input stacked without gaps, the list taking the rest.
    EXPECT_EQ(header->geometry().bottom() + 1, list->geometry().top());
    auto* send = page.findChild<CSendWidget*>();
    EXPECT_EQ(list->geometry().bottom() + 1, send->geometry().top());
    // QRect::bottom() is top + height - 1, so in a page 600 high the last row of pixels is 599.
    // The same rule explains the + 1 in the checks above.
    EXPECT_EQ(send->geometry().bottom(), page.height() - 1);
}

TEST(ReadyPage, PopulatedPaneAtScaleLaysOutEveryRowWithoutOverlap) {
    // Installs itself as the chat access when constructed and removes itself when destroyed.
    // Declared before the page, it outlives it, so the page can still ask it questions while being
    // torn down.
    kstest::ChatRecorder chat;
    kstest::LocalNode local;
    // Both nodes belong to user 17, which agrees with the count of 2 given for that user.
    chat.infos = {{"42", {"17", "Ann's MacBook Pro", "13.4"}}, {"43", {"17", "Studio", "12.7"}}};
    chat.counts = {{"17", 2}};
    const std::string longText =
        "The printer in the second room stops after every page and shows an error about the paper tray, "
        "although the tray is full and the paper is the usual kind; restarting did not help either.";
    // The three access events share request r1 and node 42 and differ in kind, message id and
    // time.
    const auto request = [](const char* kind, const char* id, int64_t ts) {
        return Event(kind, id, "17", ts, Object({{"req", "r1"}, {"nid", "42"}}));
    };
    // Sorted by time, with eleven messages on the first day and five on the second, which gives
    // the two date rows counted below.
    std::list<std::shared_ptr<Message>> messages = {
        Make("greeting", "g", "5", kDay1 - 60),
        Text("t1", "17", kDay1, "Hello, can you help me?", "42"),
        Text("t2", "5", kDay1 + 30, "Sure. " + longText),
        Text("t3", "17", kDay1 + 60, "https://example.com/printer-manual.pdf", "43"),
        Make("bot", "b", "5", kDay1 + 90, "request_granted", "17"),
        Make("demo_msg", "d", "17", kDay1 + 120, "thanks", "17"),
        request("ra_request", "r0", kDay1 + 150),
        request("ra_granted", "r1", kDay1 + 180),
        Event("permit", "p", "17", kDay1 + 200, Object({{"permit", "view"}, {"nid", "42"}})),
        Event("instruction", "i", "17", kDay1 + 210, Object({{"permit", "view"}, {"nid", "42"}}), "17"),
        Event("instruction", "i2", "17", kDay1 + 220, Object({{"permit", "ctrl"}, {"nid", "43"}}), "17"),
        Event("rc_connect", "c", "5", kDay2, Object({{"operator_nid", kstest::kLocalNode}}), "", "42"),
        Make("custom_event", "o", "17", kDay2 + 30),
        Text("t4", "17", kDay2 + 60, longText + " " + longText),
        request("ra_denied", "r2", kDay2 + 90),
        Event("rc_disconnect", "c2", "5", kDay2 + 120, Object({{"operator_nid", kstest::kLocalNode}}), "",
              "42"),
    };
    // Stops here if a helper returned null, before the page is handed the list.
    for (const auto& m : messages)
        ASSERT_TRUE(m);

    CReadyPage page;
    page.resize(480, 3000);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    // Unlike in the test above, the users are known before their messages arrive.
    page.SetUser(User("5", "Olga", "Kestrune Support"));
    page.SetUser(User("17", "Ann Client"));
    page.SetMessages(messages);
    page.SetStatus(3);

    auto* list = page.findChild<CMessagesWidget*>();
    auto* timer = list->findChild<QTimer*>();
    CInstructionItem* card = nullptr;
    // The card is looked up by message id because its row index depends on the date rows, and i2
    // is an instruction card as well.
    for (int i = 0; i < list->count(); ++i)
        if (auto* item = qobject_cast<CInstructionItem*>(list->itemWidget(list->item(i))))
            if (item->message()->msg_id == "i")
                card = item;
    ASSERT_TRUE(card);
    // The card has to report itself collapsed before the click. Otherwise the wait for 0 after the
    // click could be met by the state the card had at the start.
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return card->collapsed() == 1; }));
    QTest::mouseClick(card->findChild<QPushButton*>(), Qt::LeftButton);
    // An idle timer is taken as the sign that the list has finished its layout, so the geometry
    // read below is final.
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return card->collapsed() == 0 && !timer->isActive(); }));
    // Posted minimum heights may start one more relayout.
    QTest::qWait(0);
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return !timer->isActive(); }));

    const int scale = kstest::ScaleFactor();
    const QImage picture = page.grab().toImage();
    // The grab is in device pixels: 480 at scale 1, 960 at scale 2.
    EXPECT_EQ(picture.width(), 480 * scale);
    const char* tmp = std::getenv("KS_TEST_TMP");
    const QString folder = (tmp ? QString::fromLocal8Bit(tmp) : QDir::tempPath()) + "/artefacts";
    QDir().mkpath(folder);
    EXPECT_TRUE(picture.save(folder + QString("/chat_pane_scale%1.png").arg(scale)));

    // With 16 messages this makes 19 rows.
    ASSERT_EQ(list->count(), 1 + 2 + static_cast<int>(messages.size()));  // spacer, two dates
    // Starts at 1 because row 0 is the spacer, which isn't checked as a chat item.
    for (int i = 1; i < list->count(); ++i) {
        auto* item = qobject_cast<CChatItem*>(list->itemWidget(list->item(i)));
        ASSERT_TRUE(item) << i;
        const QRect row = list->visualItemRect(list->item(i));
        EXPECT_EQ(row.height(), item->GetSize().height()) << i;
        EXPECT_EQ(item->geometry(), row) << i;
        // The last row has no successor to compare with. For the others, a row with top 100 and
        // height 40 has bottom 139, so the next must start at 140.
        if (i + 1 < list->count()) {
            EXPECT_EQ(row.bottom() + 1, list->visualItemRect(list->item(i + 1)).top()) << i;
        }
        for (QLabel* label : item->findChildren<QLabel*>()) {
            // isVisibleTo leaves out labels hidden within the item, such as those of a collapsed
            // part, whose geometry may be stale.
            if (!label->isVisibleTo(item) || !label->wordWrap())
                continue;
            // heightForWidth is the height the wrapped text needs at the label's present width; a
            // lower label would cut off its last lines.
            EXPECT_GE(label->height(), label->heightForWidth(label->width()))
                << i << " " << label->text().left(30).toStdString();
            // The mapped point lies just below the label, so equality means that it ends exactly
            // at the item's bottom edge.
            EXPECT_LE(label->mapTo(item, QPoint(0, label->height())).y(), item->height()) << i;
        }
    }
    EXPECT_GT(card->height(), 200);
}

}  // namespace
