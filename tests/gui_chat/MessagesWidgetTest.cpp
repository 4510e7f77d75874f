// The chat timeline over real model records: rows, date rows, widget reuse, users, following the
// bottom, the context menu and the delete confirmation.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

#include <malloc.h>

#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "gui/chat/ChatItem.h"
#include "gui/chat/InstructionItem.h"
#include "gui/chat/MessagesWidget.h"
#include "gui/chat/TextItems.h"
#include "tests/gui/GuiTestEnv.h"
#include "tests/gui_chat/ChatMessages.h"
#include "tests/gui_chat/Recorders.h"

namespace {

using namespace orvandel::gui::chat;
using kstest::kDay1;
using kstest::kDay1Later;
using kstest::kDay2;
using kstest::Make;
using kstest::Text;
using kstest::User;

using Messages = std::list<std::shared_ptr<Message>>;

CChatItem* Widget(CMessagesWidget& list, int row) {
    return qobject_cast<CChatItem*>(list.itemWidget(list.item(row)));
}

// The rows, top to bottom: "spacer", "date <id>" or "<kind> <id>".
QStringList Rows(CMessagesWidget& list) {
    QStringList rows;
    for (int i = 0; i < list.count(); ++i) {
        CChatItem* widget = Widget(list, i);
        if (!widget)
            rows << "spacer";
        else if (qobject_cast<CDateItem*>(widget))
            rows << "date " + QString::fromStdString(widget->message()->msg_id);
        else
            rows << QString("%1 %2")
                        .arg(widget->message()->kind)
                        .arg(QString::fromStdString(widget->message()->msg_id));
    }
    return rows;
}

// The message's own row (not its date row); -1 when there is none.
int RowOf(CMessagesWidget& list, const std::string& id) {
    for (int i = 0; i < list.count(); ++i) {
        CChatItem* widget = Widget(list, i);
        if (widget && !qobject_cast<CDateItem*>(widget) && widget->message()->msg_id == id)
            return i;
    }
    return -1;
}

// Drives the next context menu: records its texts and style, then triggers the action with the
// given text (none when empty) and closes it.
// A driver that goes out of scope drops its pending look-ups.
struct MenuDriver {
    QString choose;
    QStringList texts;
    QString style;
    bool shown = false;
    QObject context;

    void Arm(int tries = 400) {
        QTimer::singleShot(tries == 400 ? 0 : 5, &context, [this, tries] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu) {
                if (tries > 0)
                    Arm(tries - 1);
                return;
            }
            shown = true;
            style = menu->styleSheet();
            QAction* chosen = nullptr;
            for (QAction* action : menu->actions()) {
                texts << action->text();
                if (action->text() == choose)
                    chosen = action;
            }
            menu->hide();
            if (chosen)
                chosen->trigger();
        });
    }
};

class MessagesWidgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        QSettings().remove("confirmDeleteMessages");
        list.resize(400, 300);
        list.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    }
    void TearDown() override { QSettings().remove("confirmDeleteMessages"); }

    // Waits until the pending relayout has run.
    bool Settled() {
        auto* timer = list.findChild<QTimer*>();
        return kstest::ProcessEventsUntil([timer] { return !timer->isActive(); });
    }
    void Select(std::initializer_list<int> rows) {
        list.clearSelection();
        for (int row : rows)
            list.item(row)->setSelected(true);
    }
    // Asks for the context menu over the row.
    void MenuAt(int row) {
        emit list.customContextMenuRequested(list.visualItemRect(list.item(row)).center());
    }

    kstest::ChatRecorder chat;
    CMessagesWidget list;
};

TEST_F(MessagesWidgetTest, EmptyListHoldsOnlyTheSpacerOneLessThanTheHeight) {
    list.SetMessages({});
    ASSERT_EQ(list.count(), 1);
    EXPECT_EQ(list.item(0)->sizeHint(), QSize(0, 299));
    EXPECT_FALSE(list.item(0)->flags() & Qt::ItemIsSelectable);
    EXPECT_FALSE(list.item(0)->flags() & Qt::ItemIsEnabled);
    EXPECT_EQ(Widget(list, 0), nullptr);

    // Rebuilding leaves exactly one spacer.
    list.SetMessages({Text("m1", "17", kDay1, "a")});
    list.SetMessages({Text("m1", "17", kDay1, "a")});
    EXPECT_EQ(Rows(list), QStringList({"spacer", "date m1", "1 m1"}));
    const int rows = list.item(1)->sizeHint().height() + list.item(2)->sizeHint().height();
    EXPECT_EQ(list.item(0)->sizeHint(), QSize(0, 299 - rows));
}

TEST_F(MessagesWidgetTest, DateRowsWhereTheLocalDayChangesButNeverForTheGreeting) {
    auto greeting = Make("greeting", "g", "5", kDay1);
    list.SetMessages({greeting, Text("a", "17", kDay1, "a"), Text("b", "5", kDay1Later, "b"),
                      Make("whatever", "c", "17", kDay2), Make("greeting", "g2", "5", kDay2 + 60),
                      Text("d", "17", kDay2 + 120, "d")});
    EXPECT_EQ(Rows(list),
              QStringList({"spacer", "0 g", "date a", "1 a", "2 b", "date c", "7 c", "0 g2", "1 d"}));
    EXPECT_EQ(Widget(list, 2)->GetText(), "03/14/26");
    EXPECT_EQ(Widget(list, 5)->GetText(), "03/15/26");

    // A message from an author without a user record is shown with one carrying only the id.
    ASSERT_TRUE(Widget(list, 3)->user());
    EXPECT_EQ(Widget(list, 3)->user()->user_id, "17");
    EXPECT_EQ(Widget(list, 3)->GetAuthor(), "Client");
}

TEST_F(MessagesWidgetTest, RebuildKeepsTheWidgetOfAnUnchangedMessageOnly) {
    auto a = Text("a", "17", kDay1, "a");
    auto b = Text("b", "5", kDay1Later, "b");
    list.SetMessages({a, b});
    QPointer<CChatItem> widget_a = Widget(list, RowOf(list, "a"));
    QPointer<CChatItem> widget_b = Widget(list, RowOf(list, "b"));
    QPointer<CChatItem> date = Widget(list, 1);

    // The same messages again (fresh copies from the model) and one more.
    auto b_moved = Text("b", "5", kDay1Later + 1, "b");
    list.SetMessages({Text("a", "17", kDay1, "a"), b_moved, Text("c", "17", kDay1Later, "c")});
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(widget_a);
    EXPECT_EQ(Widget(list, RowOf(list, "a")), widget_a.data());
    EXPECT_FALSE(widget_b);  // another time stamp: a new widget, the old one gone
    EXPECT_NE(Widget(list, RowOf(list, "b")), nullptr);
    EXPECT_EQ(Widget(list, RowOf(list, "b"))->message(), b_moved);
    EXPECT_FALSE(date);  // date rows are made anew
    EXPECT_EQ(Rows(list), QStringList({"spacer", "date a", "1 a", "2 b", "1 c"}));
    EXPECT_EQ(list.findChildren<CChatItem*>().size(), 4);

    // A reused widget still reports its height changes.
    auto instruction = kstest::Event("instruction", "i", "17", kDay1Later,
                                     kstest::Object({{"permit", "view"}, {"nid", "42"}}), "17");
    list.SetMessages({instruction});
    list.SetMessages({instruction});
    auto* timer = list.findChild<QTimer*>();
    ASSERT_TRUE(Settled());
    emit Widget(list, RowOf(list, "i"))->itemChanged();
    EXPECT_TRUE(timer->isActive());
}

// A message that stays while rows around it go or move: its row shows it still once the
// widgets of the rows that went are deleted, and the view, laid out again, uses no widget of
// theirs. The block of rows that stay keeps its widgets.
TEST_F(MessagesWidgetTest, RowsThatGoLeaveEveryMessageThatStaysAWidget) {
    // "b'" is message b again with a time one second later, as a history loaded anew may give.
    const auto message = [](const std::string& id) {
        const std::string plain = id.substr(0, 1);
        return Text(plain, "17", kDay1 + 10 * (id[0] - 'a') + (id.size() > 1 ? 1 : 0), plain);
    };
    const struct {
        const char* what;
        std::vector<const char*> before, after;
        QStringList rows;
        std::vector<const char*> kept;  // messages whose widget stays the same
    } cases[] = {
        {"one in the middle deleted", {"a", "b", "c"}, {"a", "c"}, {"spacer", "date a", "1 a", "1 c"}, {"a"}},
        {"one in the middle at another time",
         {"a", "b", "c"},
         {"a", "b'", "c"},
         {"spacer", "date a", "1 a", "1 b", "1 c"},
         {"a"}},
        {"the first deleted", {"a", "b", "c"}, {"b", "c"}, {"spacer", "date b", "1 b", "1 c"}, {"b", "c"}},
        {"two apart deleted",
         {"a", "b", "c", "d", "e"},
         {"a", "c", "e"},
         {"spacer", "date a", "1 a", "1 c", "1 e"},
         {"a"}},
        {"one in front of them",
         {"b", "c"},
         {"a", "b", "c"},
         {"spacer", "date a", "1 a", "1 b", "1 c"},
         {"b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        list.SetMessages({});
        Messages before, after;
        for (const char* id : c.before)
            before.push_back(message(id));
        for (const char* id : c.after)
            after.push_back(message(id));
        list.SetMessages(before);
        std::map<std::string, QPointer<CChatItem>> old;
        for (const char* id : c.before)
            old[id] = Widget(list, RowOf(list, id));

        list.SetMessages(after);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_EQ(Rows(list), c.rows);
        EXPECT_EQ(list.findChildren<CChatItem*>().size(), static_cast<size_t>(c.rows.size() - 1));
        for (const char* id : c.kept)
            EXPECT_EQ(Widget(list, RowOf(list, id)), old[id].data()) << id;
        list.resize(420, 300);
        ASSERT_TRUE(Settled());
        list.resize(400, 300);
        ASSERT_TRUE(Settled());
    }
}

TEST_F(MessagesWidgetTest, SetUserRefreshesOnlyThatAuthorsRows) {
    list.SetMessages(
        {Text("a", "17", kDay1, "a"), Text("b", "5", kDay1Later, "b"), Text("c", "17", kDay2, "c")});
    const auto before_b = Widget(list, RowOf(list, "b"))->user();
    auto ann = User("17", "Ann");
    list.SetUser(ann);
    for (int row = 1; row < list.count(); ++row) {
        CChatItem* widget = Widget(list, row);
        if (widget->message()->author_id == "17")
            EXPECT_EQ(widget->user(), ann) << row;
        else
            EXPECT_EQ(widget->user(), before_b) << row;
    }
    EXPECT_EQ(Widget(list, RowOf(list, "a"))->GetAuthor(), "Ann");

    // Later rebuilds take the stored user.
    list.SetMessages({Text("d", "17", kDay2, "d")});
    EXPECT_EQ(Widget(list, RowOf(list, "d"))->user(), ann);
}

TEST_F(MessagesWidgetTest, ContextMenuOffersDeleteForOwnMessagesAndCopiesSelectedRows) {
    list.SetUser(User("17", "Ann"));
    list.SetMessages(
        {Text("a", "17", kDay1, "a"), Text("b", "5", kDay1Later, "b"), Text("c", "5", kDay1Later, "c")});
    ASSERT_EQ(Rows(list), QStringList({"spacer", "date a", "1 a", "2 b", "2 c"}));

    // Nothing selected, or no message under the pointer: no menu.
    {
        MenuDriver none;
        none.Arm();
        list.clearSelection();
        MenuAt(2);
        Select({2});
        emit list.customContextMenuRequested(QPoint(5, 5));  // the empty area above the rows
        EXPECT_FALSE(none.shown);
        EXPECT_TRUE(list.findChildren<QMenu*>().isEmpty());
    }

    struct {
        std::initializer_list<int> selected;
        int under;
        QStringList texts;
    } cases[] = {
        {{2}, 2, {"Copy", "Copy Text", "Deselect", "Select All"}},
        {{2, 3}, 2, {"Copy", "Copy Text", "Deselect", "Select All", "Delete My Message"}},
        {{3, 4}, 2, {"Copy", "Copy Text", "Select", "Select All", "Delete My Messages"}},
    };
    for (const auto& c : cases) {
        Select(c.selected);
        MenuDriver menu;
        menu.Arm();
        MenuAt(c.under);
        ASSERT_TRUE(menu.shown);
        EXPECT_EQ(menu.texts, c.texts);
        EXPECT_EQ(menu.style,
                  "QMenu::item { color: #000000; background-color: #FFFFFF; }QMenu::item:selected { color: "
                  "#FFFFFF; background-color: #308CC6; }QMenu::item:disabled { color: #9FA2B5; "
                  "background-color: #FFFFFF; }");
    }
    // Closed menus go away.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(list.findChildren<QMenu*>().isEmpty());

    struct {
        const char* action;
        QString clipboard;
    } copies[] = {
        {"Copy", "<Ann> 10:05: a\r\n<You> 10:06: b\r\n"},
        {"Copy Text", "a\r\nb\r\n"},
    };
    for (const auto& c : copies) {
        QApplication::clipboard()->clear();
        Select({2, 3});
        MenuDriver menu;
        menu.choose = c.action;
        menu.Arm();
        MenuAt(2);
        EXPECT_EQ(QApplication::clipboard()->text(), c.clipboard) << c.action;
    }

    // Deselect clears every selected row; Select All selects every message row.
    Select({2, 3});
    MenuDriver deselect;
    deselect.choose = "Deselect";
    deselect.Arm();
    MenuAt(3);
    EXPECT_TRUE(list.selectedItems().isEmpty());
    Select({2});
    MenuDriver all;
    all.choose = "Select All";
    all.Arm();
    MenuAt(2);
    EXPECT_EQ(list.selectedItems().size(), 4);
}

TEST_F(MessagesWidgetTest, DeleteAsksUnlessSwitchedOffAndSendsEachIdOnce) {
    QWidget window;
    window.resize(400, 300);
    list.setParent(&window);
    window.show();
    list.resize(400, 300);
    list.SetMessages(
        {Text("a", "5", kDay1, "a"), Text("b", "5", kDay1Later, "b"), Text("c", "17", kDay1Later, "c")});
    ASSERT_EQ(Rows(list), QStringList({"spacer", "date a", "2 a", "2 b", "1 c"}));

    const auto remove = [&](std::initializer_list<int> rows, kstest::BoxAnswer* answer) {
        Select(rows);
        if (answer)
            answer->Arm();
        MenuDriver menu;
        menu.choose = rows.size() > 1 ? "Delete My Messages" : "Delete My Message";
        menu.Arm();
        MenuAt(*rows.begin());
    };

    // The date row carries message a: one id, and the question for one message.
    kstest::BoxAnswer no;
    no.button = QMessageBox::No;
    no.tick = true;
    remove({1, 2}, &no);
    ASSERT_TRUE(no.seen);
    EXPECT_TRUE(no.text.startsWith("Delete message?\n\n"));
    EXPECT_EQ(no.parent, &window);
    EXPECT_TRUE(chat.deletions.empty());
    EXPECT_FALSE(QSettings().contains("confirmDeleteMessages"));

    kstest::BoxAnswer yes_untick;
    yes_untick.button = QMessageBox::Yes;
    remove({3, 2, 4}, &yes_untick);
    ASSERT_TRUE(yes_untick.seen);
    EXPECT_TRUE(yes_untick.text.startsWith("Delete messages?\n\n"));
    ASSERT_EQ(chat.deletions.size(), 1u);
    EXPECT_EQ(chat.deletions[0], (std::vector<std::string>{"b", "a"}));  // in the order selected
    EXPECT_FALSE(QSettings().value("confirmDeleteMessages", false).toBool());

    kstest::BoxAnswer yes_tick;
    yes_tick.button = QMessageBox::Yes;
    yes_tick.tick = true;
    remove({3}, &yes_tick);
    ASSERT_TRUE(yes_tick.seen);
    ASSERT_EQ(chat.deletions.size(), 2u);
    EXPECT_EQ(chat.deletions[1], (std::vector<std::string>{"b"}));
    EXPECT_TRUE(QSettings().value("confirmDeleteMessages").toBool());

    // Switched off: sent at once, no box.
    remove({1, 2, 3}, nullptr);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    ASSERT_EQ(chat.deletions.size(), 3u);
    EXPECT_EQ(chat.deletions[2], (std::vector<std::string>{"a", "b"}));
    list.setParent(nullptr);
}

TEST_F(MessagesWidgetTest, FollowsNewMessagesOnlyFromTheBottom) {
    Messages messages;
    for (int i = 0; i < 40; ++i)
        messages.push_back(
            Text("m" + std::to_string(i), i % 2 ? "5" : "17", kDay1 + i, "line " + std::to_string(i)));
    list.SetMessages(messages);
    ASSERT_TRUE(Settled());
    QScrollBar* bar = list.verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(list.item(0)->sizeHint(), QSize(0, 1));  // rows taller than the view

    // Scrolled up: a new message does not move the view.
    bar->setValue(0);
    messages.push_back(Text("n1", "17", kDay1 + 100, "new"));
    list.SetMessages(messages);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(bar->value(), 0);

    // At the bottom: the view follows to the new bottom.
    bar->setValue(bar->maximum());
    const int old_maximum = bar->maximum();
    messages.push_back(Text("n2", "17", kDay1 + 101, "newer"));
    list.SetMessages(messages);
    EXPECT_GT(bar->maximum(), old_maximum);
    EXPECT_EQ(bar->value(), bar->maximum());
    ASSERT_TRUE(Settled());
    EXPECT_EQ(bar->value(), bar->maximum());
}

// A chat reconnect: the window shows its state page (the timeline is hidden) while the model
// reports the statuses and then the history again, as new records of the same messages; the
// timeline comes back on its newest message.
TEST_F(MessagesWidgetTest, StaysOnTheNewestMessageThroughAReconnectWhileHidden) {
    auto history = [](int n) {
        Messages messages;
        for (int i = 0; i < n; ++i)
            messages.push_back(
                Text("m" + std::to_string(i), i % 2 ? "5" : "17", kDay1 + i, "line " + std::to_string(i)));
        return messages;
    };
    QStackedWidget pages;
    auto* state = new QWidget;
    list.setParent(nullptr);
    pages.addWidget(&list);
    pages.addWidget(state);
    pages.resize(400, 300);
    pages.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pages));
    list.SetMessages(history(40));
    ASSERT_TRUE(Settled());
    QScrollBar* bar = list.verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    ASSERT_EQ(bar->value(), bar->maximum());

    const struct {
        const char* what;
        Messages during;  // what the model holds while the chat is away
        int back;         // messages in the history that comes back
    } cases[] = {
        {"same history", history(40), 40},
        {"emptied, then the history", Messages(), 40},
        {"a longer history", history(40), 45},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pages.setCurrentWidget(state);
        list.SetMessages(c.during);  // offline
        list.SetMessages(c.during);  // connecting
        ASSERT_TRUE(Settled());
        list.SetMessages(history(c.back));  // ready, with the history
        ASSERT_TRUE(Settled());
        pages.setCurrentWidget(&list);
        ASSERT_TRUE(Settled());
        QCoreApplication::sendPostedEvents();
        EXPECT_GT(bar->maximum(), 0);
        EXPECT_EQ(bar->value(), bar->maximum());
    }

    // Scrolled up before the reconnect: the place is the operator's, not the newest message.
    bar->setValue(0);
    pages.setCurrentWidget(state);
    list.SetMessages(history(45));
    ASSERT_TRUE(Settled());
    pages.setCurrentWidget(&list);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(bar->value(), 0);
    list.setParent(nullptr);
}

}  // namespace

namespace {

// Bytes in use on the GUI thread's heap (glibc's main arena), once the events posted meanwhile
// have been handled and deferred deletions done.
long HeapInUse() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return static_cast<long>(mallinfo2().uordblks);
}

}  // namespace

// Messages arriving for as long as a session lasts: each costs its rows, however many came
// before, and a timeline of one length (a history page that moves on) keeps one size.
TEST_F(MessagesWidgetTest, MemoryPerMessageStaysTheSameHoweverManyCameBefore) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator takes the place of glibc's, whose heap counts then stay 0";
#endif
    // Hidden: nothing is painted, so no picture or glyph cache of the program fills meanwhile.
    list.hide();
    const auto text = [](int i) {
        return Text("m" + std::to_string(i), i % 2 ? "5" : "17", kDay1 + i, "line " + std::to_string(i));
    };
    {
        SCOPED_TRACE("appended one at a time");
        Messages messages;
        std::vector<long> heap;  // after 100, 200, ... messages
        for (int i = 0; i < 500; ++i) {
            messages.push_back(text(i));
            list.SetMessages(messages);
            if (i % 100 == 99)
                heap.push_back(HeapInUse());
        }
        const long first = heap[1] - heap[0], last = heap[4] - heap[3];
        EXPECT_LT(last, first + first / 4)
            << "bytes for messages 101-200: " << first << ", 401-500: " << last;
    }
    {
        SCOPED_TRACE("the last 60 of them, moving on by one");
        Messages messages;
        for (int i = 0; i < 60; ++i)
            messages.push_back(text(i));
        const auto round = [&](int i) {
            messages.pop_front();
            messages.push_back(text(60 + i));
            list.SetMessages(messages);
        };
        for (int i = 0; i < 100; ++i)
            round(i);
        const long settled = HeapInUse();
        for (int i = 100; i < 400; ++i)
            round(i);
        EXPECT_LT(HeapInUse() - settled, 512 * 1024) << "bytes more after 300 more rounds";
    }
}

namespace {

// Every kind of row, collapsed and expanded, is as high as its item's content: the height the
// item's layout gives for the list's width, and never less than the layout needs. Items whose
// body stays empty (a bot or demonstration text outside their tables) have no word-wrapping text
// to size them by.
TEST_F(MessagesWidgetTest, EveryRowIsAsHighAsItsItemsContent) {
    kstest::LocalNode local;
    const auto view = kstest::Object({{"permit", "view"}, {"nid", "42"}});
    const struct {
        const char* what;
        std::shared_ptr<Message> message;
        bool expand;  // the instruction card opened by its button
    } cases[] = {
        {"greeting", Make("greeting", "m", "5", kDay1), false},
        {"client text", Text("m", "17", kDay1, "hi"), false},
        {"own text over lines",
         Text("m", "5", kDay1,
              "a longer text that takes more than one line in a list four hundred pixels wide"),
         false},
        {"bot text of its table", Make("bot", "m", "5", kDay1, "request_granted", "17"), false},
        {"bot text outside its table",
         Make("bot", "m", "5", kDay1, "Tip: grant access from the tray icon.", "17"), false},
        {"demonstration text", Make("demo_msg", "m", "17", kDay1, "help", "17"), false},
        {"demonstration text outside its table", Make("demo_msg", "m", "17", kDay1, "what", "17"), false},
        {"instruction, collapsed", kstest::Event("instruction", "m", "17", kDay1, view, "17"), false},
        {"instruction, expanded", kstest::Event("instruction", "m", "17", kDay1, view, "17"), true},
        {"permit", kstest::Event("permit", "m", "17", kDay1, view), false},
        {"other", Make("whatever", "m", "17", kDay1), false},
        {"request",
         kstest::Event("ra_granted", "m", "17", kDay1, kstest::Object({{"req", "r1"}, {"nid", "42"}})),
         false},
        {"connection",
         kstest::Event("rc_connect", "m", "5", kDay1, kstest::Object({{"operator_nid", kstest::kLocalNode}}),
                       "", "42"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.message);
        list.SetMessages({});
        list.SetMessages({c.message});
        const int row = RowOf(list, "m");
        ASSERT_GT(row, 0);
        CChatItem* item = Widget(list, row);
        QSignalSpy changed(item, &CChatItem::itemChanged);
        if (auto* instruction = qobject_cast<CInstructionItem*>(item)) {
            // The card sets itself up collapsed, then opens on a click; each change is reported.
            ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return changed.count() == 1; }));
            ASSERT_EQ(instruction->collapsed(), 1);
            if (c.expand) {
                instruction->findChild<QPushButton*>()->click();
                ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return changed.count() == 2; }));
                ASSERT_EQ(instruction->collapsed(), 0);
            }
        }
        ASSERT_TRUE(Settled());
        const int height = list.visualItemRect(list.item(row)).height();
        const int for_width = item->heightForWidth(list.width());
        if (for_width > 0) {
            EXPECT_EQ(height, for_width);
        }
        EXPECT_GE(height, item->minimumSizeHint().height());
        EXPECT_EQ(item->height(), height);
    }
}

}  // namespace
