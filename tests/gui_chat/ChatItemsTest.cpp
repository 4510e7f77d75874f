// The timeline items: the factory, the authors and texts of every kind, links, avatars and the
// instruction card, over real model records and a scripted chat session.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QUrl>

#include <fstream>
#include <string>
#include <typeinfo>

#include "chat/ChatHelpers.h"
#include "chat/SessionFlags.h"
#include "gui/chat/ChatItem.h"
#include "gui/chat/ElidedLabel.h"
#include "gui/chat/InstructionItem.h"
#include "gui/chat/Pictures.h"
#include "gui/chat/ServiceItems.h"
#include "gui/chat/TextItems.h"
#include "tests/gui/GuiTestEnv.h"
#include "tests/gui_chat/ChatMessages.h"
#include "tests/gui_chat/Recorders.h"

namespace {

using namespace orvandel::gui::chat;
using kstest::Event;
using kstest::kDay1;
using kstest::Make;
using kstest::Object;
using kstest::Text;
using kstest::User;

using ItemPtr = std::unique_ptr<CChatItem>;

// Ownership passes straight into the unique_ptr, so an item is destroyed when the test's scope
// ends. When the factory returns null, the result is an empty ItemPtr, which the callers test
// before they use it where that matters to the case.
ItemPtr Create(const std::shared_ptr<Message>& message, const std::shared_ptr<UserInfo>& user = nullptr) {
    return ItemPtr(CreateChatItem(message, user, nullptr));
}

// The label of an item whose style sheet contains the marker.
QLabel* LabelStyled(QWidget& item, const char* marker) {
    // The search covers all descendants and returns the first match in child order. It looks at
    // the style sheet set on the label itself, so a marker has to be a literal piece of that text,
    // blanks and letter case included.
    for (QLabel* label : item.findChildren<QLabel*>())
        if (label->styleSheet().contains(marker))
            return label;
    return nullptr;
}

// Recognised by its font weight: an item that changes this piece of its style sheet makes the
// helper return null, although the label is still there.
QLabel* Author(QWidget& item) {
    return LabelStyled(item, "font-weight: 600");
}
QLabel* Time(QWidget& item) {
    return LabelStyled(item, "#696B6C");
}
// The opening brace is part of the marker on purpose of precision: the steps label of an
// instruction card has the same text colour, but its sheet begins with a background colour and so
// does not match. The cast yields null both for no match and for a label of another class.
CElidedLabel* Body(QWidget& item) {
    return dynamic_cast<CElidedLabel*>(LabelStyled(item, "QLabel{color: #2E2F30; font: normal"));
}
// A label counts as the avatar when its minimum and maximum are both 40 by 40, which is what a
// fixed size sets. The limits are known before any layout has run, so this works on items that
// were not shown.
QLabel* Avatar(QWidget& item) {
    for (QLabel* label : item.findChildren<QLabel*>())
        if (label->minimumSize() == QSize(40, 40) && label->maximumSize() == QSize(40, 40))
            return label;
    return nullptr;
}

// QImage's comparison also takes the pixel format into account, so both sides of a comparison are
// brought to one format first. Otherwise equal pictures from different sources could compare as
// different.
QImage Image(const QPixmap& pixmap) {
    return pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
}

// Encodes a picture of one colour in memory, for use as a user's avatar. The buffer has to be open
// for writing before save() can use it, and PNG is lossless, so a test can look for the exact
// colour afterwards.
std::vector<uint8_t> PngBytes(const QColor& colour) {
    QImage image(40, 40, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// GoogleTest builds a new fixture for each test, so whatever a test scripts into chat is gone in
// the next one. The demo flag lives in a singleton outside the fixture and has to be reset
// separately.
class ChatItemsTest : public ::testing::Test {
protected:
    // Runs even when a failed ASSERT leaves the test body early, so a row that switched the demo
    // on cannot change the texts expected by later tests.
    void TearDown() override { SessionFlags::Instance().SetDemo(false); }

    // The scripted answers the items see: counts maps a user id to a number of nodes, infos maps a
    // node id to its user, name and system version. Tests fill them before creating an item,
    // because the texts and the avatar are checked right after creation.
    kstest::ChatRecorder chat;
    kstest::LocalNode local;
};

// The position of a row in the table is the expected kind, so rows cannot be reordered, and a new
// kind has to go at the end. Rows 1 and 2 differ in the author alone: 17 is the client, 5 the
// local operator.
TEST_F(ChatItemsTest, FactoryMakesTheItemOfEachKindAndNoneBeyond) {
    const auto view = Object({{"permit", "view"}, {"nid", "42"}});
    struct {
        std::shared_ptr<Message> message;
        // A reference, since type_info cannot be copied. The objects that typeid yields last until
        // the program ends, so it stays valid.
        const std::type_info& type;
        // The object name is not unique to a class: bot, demo and instruction rows share the text
        // message's name, and the service rows share InfoItem. That is why the type is checked as
        // well.
        const char* name;
    } cases[] = {
        {Make("greeting", "m0", "5", kDay1), typeid(CGreetingItem), "GreetingItem"},
        {Text("m1", "17", kDay1, "hi"), typeid(CTextMessageItem), "TextMessageItem"},
        {Text("m2", "5", kDay1, "hi"), typeid(CTextMessageItem), "TextMessageItem"},
        {Make("bot", "m3", "5", kDay1, "demo_finished", "17"), typeid(CBotMessageItem), "TextMessageItem"},
        {Make("demo_msg", "m4", "17", kDay1, "hello", "17"), typeid(CDemoClientMessageItem),
         "TextMessageItem"},
        {Event("instruction", "m5", "17", kDay1, view, "17"), typeid(CInstructionItem), "TextMessageItem"},
        {Event("permit", "m6", "17", kDay1, view), typeid(CPermitItem), "InfoItem"},
        {Make("whatever", "m7", "17", kDay1), typeid(CInfoItem), "InfoItem"},
        {Event("ra_granted", "m8", "17", kDay1, Object({{"req", "r1"}, {"nid", "42"}})), typeid(CRequestItem),
         "InfoItem"},
        {Event("rc_connect", "m9", "5", kDay1, Object({{"operator_nid", kstest::kLocalNode}}), "", "42"),
         typeid(CConnectionItem), "InfoItem"},
    };
    int kind = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(c.message) << kind;
        // Checks the model before the item: if a record was parsed into another kind, the test
        // stops here and does not blame the factory.
        ASSERT_EQ(c.message->kind, kind);
        ItemPtr item = Create(c.message);
        ASSERT_TRUE(item) << kind;
        // typeid on the dereferenced item gives its dynamic type and demands an exact match. A
        // dynamic_cast would also accept a class derived from the expected one.
        EXPECT_EQ(typeid(*item), c.type) << kind;
        EXPECT_EQ(item->objectName(), c.name) << kind;
        // The selector carries the object name, so the transparent background applies to the
        // item's own widget and is not inherited by rule matching in its child widgets. The first
        // two digits of the colour are the alpha, here 0.
        EXPECT_EQ(item->styleSheet(), QString("QWidget#%1{background-color: #00FFFFFF}").arg(c.name)) << kind;
        EXPECT_EQ(item->message(), c.message) << kind;
        ++kind;
    }
    // No record of the model has a kind beyond 9; one made by hand gets no row.
    auto beyond =
        std::make_shared<Message>("m10", kDay1, "x", "17", "17", static_cast<MessageKind>(10), 0, "", "");
    // A valid user is passed, so the null result can be put down to the kind alone.
    EXPECT_EQ(CreateChatItem(beyond, User("17"), nullptr), nullptr);
}

// An empty name is treated like a missing user for a client's message, and the operator's own
// message shows "You" even when a name is known. The demo client has a different fallback: without
// a user its author is empty, not "Client".
TEST_F(ChatItemsTest, AuthorFallsBackByKindAndShowsNamesAsPlainText) {
    struct {
        const char* what;
        std::shared_ptr<Message> message;
        std::shared_ptr<UserInfo> user;
        QString author;
    } cases[] = {
        {"client, unknown user", Text("m1", "17", kDay1, "hi"), nullptr, "Client"},
        {"client, empty name", Text("m1", "17", kDay1, "hi"), User("17"), "Client"},
        {"client, named", Text("m1", "17", kDay1, "hi"), User("17", "Ann"), "Ann"},
        {"client, markup in the name", Text("m1", "17", kDay1, "hi"), User("17", "<b>Ann</b>"), "<b>Ann</b>"},
        {"own, named", Text("m2", "5", kDay1, "hi"), User("5", "Olga"), "You"},
        {"bot, no user", Make("bot", "m3", "5", kDay1, "x", "17"), nullptr, "Hint"},
        {"demo client, named", Make("demo_msg", "m4", "17", kDay1, "hello", "17"), User("17", "Ann"), "Ann"},
        {"demo client, unknown", Make("demo_msg", "m4", "17", kDay1, "hello", "17"), nullptr, ""},
    };
    for (const auto& c : cases) {
        ItemPtr item = Create(c.message, c.user);
        // The getter and the label are checked separately, since the header could show something
        // other than what GetAuthor() returns.
        EXPECT_EQ(item->GetAuthor(), c.author) << c.what;
        QLabel* author = Author(*item);
        ASSERT_TRUE(author) << c.what;
        EXPECT_EQ(author->text(), c.author) << c.what;
        // QLabel's default format guesses, and would take "<b>Ann</b>" for rich text and show a
        // bold Ann. The explicit plain format keeps the name as typed.
        EXPECT_EQ(author->textFormat(), Qt::PlainText) << c.what;
        EXPECT_EQ(Time(*item)->text(), "10:05") << c.what;
    }

    // The bot's picture without any user.
    ItemPtr bot = Create(Make("bot", "m3", "5", kDay1, "x", "17"));
    EXPECT_EQ(Image(bot->GetAvatar()), Image(LogicalPixmap(":/res/chat/avatar_bot_100pct.png")));
    // The first check compares the getter with the resource, this one the label with the getter;
    // together they show that the resource's picture is what appears in the row.
    EXPECT_EQ(Image(Avatar(*bot)->pixmap(Qt::ReturnByValue)), Image(bot->GetAvatar()));
}

// A null argument to SetMessage() means "keep the stored one", so the user can be replaced without
// repeating the message.
TEST_F(ChatItemsTest, EmptyArgumentsKeepWhatIsStoredAndTextsJoinVerbatim) {
    auto message = Text("m1", "17", kDay1, "100%1 sure");
    ItemPtr item = Create(message, User("17", "Ann"));
    auto bob = User("17", "50%2 off");
    item->SetMessage(nullptr, bob);
    EXPECT_EQ(item->message(), message);
    EXPECT_EQ(item->user(), bob);
    // Markers inside names and texts are not filled in again.
    EXPECT_EQ(item->GetPlainText(), "<50%2 off> 10:05: 100%1 sure");

    // An item that never got a message or a user still has to answer its getters. Author, time and
    // text are then empty, and just the fixed punctuation of the pattern is left.
    CTextMessageItem empty;
    EXPECT_EQ(empty.GetPlainText(), "<> : ");
    EXPECT_EQ(empty.GetTime(), "");
}

// The address of the first link of a rich text, as the label reports it when clicked.
QString LinkOf(const QString& html, QString& shown) {
    // Parsing the text as a document undoes the HTML escaping, so the address and the visible text
    // can be compared with the raw message, for instance with "&" and not "&amp;". The visible
    // text is stored in shown even when no link is found and the result is empty.
    QTextDocument document;
    document.setHtml(html);
    shown = document.toPlainText();
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isAnchor())
                return it.fragment().charFormat().anchorHref();
    return QString();
}

TEST_F(ChatItemsTest, OneWordWithAFullStopOrAKnownSchemeIsALinkThatOpensOnlyWebAndMailAddresses) {
    kstest::BrowserStandIn browser{"http", "https", "mailto", "file", "ftp"};
    struct {
        const char* text;
        bool link;
        const char* opened;  // what reaches the desktop's handler on activation; empty: nothing
    } cases[] = {
        {"notes.txt", true, "http://notes.txt"},
        {"see notes.txt", false, ""},
        {"MAILTO:x", true, "mailto:x"},
        {"word", false, ""},
        {"1.5", true, "http://1.5"},
        {"https://example.com/a?b=1&c=2", true, "https://example.com/a?b=1&c=2"},
        {"a<b>.com", true, ""},
        {"file:///x.desktop", true, ""},
        {"ftp://a.b", true, ""},
        {"tab\tnotes.txt", false, ""},
    };
    for (const auto& c : cases) {
        // The record is kept across rows, so without clearing it the size check would count the
        // openings of earlier rows.
        browser.opened.clear();
        ItemPtr item = Create(Text("m1", "17", kDay1, c.text), User("17", "Ann"));
        CElidedLabel* body = Body(*item);
        ASSERT_TRUE(body) << c.text;
        EXPECT_EQ(CTextMessageItem::IsLink(c.text), c.link) << c.text;
        // With this property on, QLabel would open the address itself and not emit linkActivated,
        // which would bypass the item's choice of what may be opened.
        EXPECT_FALSE(body->openExternalLinks()) << c.text;
        // Ordinary text must be plain and without interaction, so nothing in it can be clicked or
        // read as markup.
        if (!c.link) {
            EXPECT_EQ(body->textFormat(), Qt::PlainText) << c.text;
            EXPECT_EQ(body->text(), c.text) << c.text;
            EXPECT_EQ(body->textInteractionFlags(), Qt::NoTextInteraction) << c.text;
            continue;
        }
        EXPECT_EQ(body->textFormat(), Qt::RichText) << c.text;
        EXPECT_EQ(body->textInteractionFlags(), Qt::LinksAccessibleByMouse) << c.text;
        QString shown;
        const QString href = LinkOf(body->text(), shown);
        EXPECT_EQ(shown, c.text) << c.text;
        EXPECT_EQ(href, c.text) << c.text;
        // Emits what the label emits when a link is clicked, so each row can be tested without
        // showing a window or aiming the mouse.
        emit body->linkActivated(href);
        if (*c.opened) {
            ASSERT_EQ(browser.opened.size(), 1) << c.text;
            // Compared as QUrl, which turns the scheme into lower case: "MAILTO:x" arrives as
            // "mailto:x".
            EXPECT_EQ(browser.opened[0], QUrl(c.opened)) << c.text;
        } else {
            // value(0) gives an empty address when the list has no entry, so building the failure
            // text does not index out of range.
            EXPECT_TRUE(browser.opened.isEmpty())
                << c.text << " " << browser.opened.value(0).toString().toStdString();
        }
    }

    // A real click on a shown link reaches the handler too.
    browser.opened.clear();
    ItemPtr item = Create(Text("m1", "17", kDay1, "notes.txt"), User("17", "Ann"));
    item->setFixedWidth(400);
    item->adjustSize();
    item->show();
    // The click needs a window on screen and a body that has its final geometry, so the test waits
    // for the exposure before it works out the position.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(item.get()));
    CElidedLabel* body = Body(*item);
    // Four pixels from the left edge at half the height falls on the first letters. The middle of
    // the label could lie beyond the short text and miss the link.
    QTest::mouseClick(body, Qt::LeftButton, Qt::NoModifier, QPoint(4, body->height() / 2));
    ASSERT_EQ(browser.opened.size(), 1);
    EXPECT_EQ(browser.opened[0], QUrl("http://notes.txt"));

    // Bot and demo texts hold blanks: their markup shows as typed.
    ItemPtr bot = Create(Make("bot", "m3", "5", kDay1, "waiting_for_end_session", "17"));
    EXPECT_EQ(Body(*bot)->text(), "<p>Click <b>End Session</b> to disconnect.</p>");
    EXPECT_EQ(Body(*bot)->textFormat(), Qt::PlainText);
}

// The message's text is a key, not what is shown. Keys are case-sensitive: "help" has an entry,
// "Help" has none, and an unknown key gives an empty text without an error.
TEST_F(ChatItemsTest, BotAndDemoTextsComeFromTheirTables) {
    struct {
        const char* kind;
        const char* text;
        QString shown;
    } cases[] = {
        {"bot", "request_granted",
         "Here you go. Remote access was allowed. Click <b>Connect</b> to remotely access the client's "
         "workstation and provide immediate assistance."},
        {"bot", "hello", ""},
        {"demo_msg", "help", "The support requests and status changes will come up on this timeline."},
        {"demo_msg", "Help", ""},
    };
    for (const auto& c : cases) {
        ItemPtr item = Create(Make(c.kind, "m", "17", kDay1, c.text, "17"), User("17"));
        EXPECT_EQ(item->GetText(), c.shown) << c.text;
        EXPECT_EQ(Body(*item)->text(), c.shown) << c.text;
    }
}

// The demo's conversation shows every hint of the bot and every canned line of the demonstration
// client: their texts are keys of the items' tables (any other text shows an empty bubble).
TEST_F(ChatItemsTest, DemoConversationShowsEveryBotAndDemoClientText) {
    // The directory macro expands to a string literal, which the compiler joins with the file
    // name. If the file cannot be opened, parsing fails and the assertion below stops the test.
    std::ifstream in(KS_TEST_SUPPORT_DIR "/demo_scenario.json");
    Json::Value scenario;
    Json::CharReaderBuilder reader;
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(reader, in, &scenario, &errors)) << errors;
    int rows = 0;
    for (const Json::Value& entry : scenario["history"]) {
        const std::string kind = entry["type"].asString();
        // Entries of other types do not take their text from these tables, so they are passed
        // over.
        if (kind != "bot" && kind != "demo_msg")
            continue;
        ++rows;
        ItemPtr item = Create(Make(kind, "m", "17", kDay1, entry["msg"].asString(), "17"), User("17"));
        EXPECT_FALSE(Body(*item)->text().isEmpty()) << kind << ": " << entry["msg"].asString();
    }
    // Without this check the test would pass with nothing tested if the history were missing or
    // its type names had changed.
    EXPECT_GT(rows, 0);
}

// The ball needs three things together: a client's message, a node id in it and more than one node
// for that user. User 5 has two nodes as well, so the missing ball on the own message comes from
// whose message it is and not from the count.
TEST_F(ChatItemsTest, ClientWithTwoNodesGetsTheNodeBallOnItsAvatar) {
    chat.counts = {{"17", 2}, {"5", 2}, {"18", 1}};
    auto user17 = User("17", "Ann");
    const QImage bare = Image(AvatarPixmap(user17, false));
    struct {
        const char* what;
        std::shared_ptr<Message> message;
        bool ball;
    } cases[] = {
        {"client with two nodes", Text("m1", "17", kDay1, "hi", "15"), true},
        {"no node id", Text("m1", "17", kDay1, "hi"), false},
        {"own message", Text("m2", "5", kDay1, "hi", "15"), false},
    };
    for (const auto& c : cases) {
        // The user's id is taken from the message, so that it agrees with the author whose node
        // count is scripted.
        auto user = User(c.message->author_id, "x");
        ItemPtr item = Create(c.message, user);
        const QImage shown = Image(Avatar(*item)->pixmap(Qt::ReturnByValue));
        const QImage plain = Image(AvatarPixmap(user, false));
        ASSERT_EQ(shown.size(), QSize(40, 40)) << c.what;
        // Two sample pixels tell the cases apart: the ball lies in the lower right quarter of the
        // 40 by 40 picture, so (10, 10) must stay equal to the bare avatar and (30, 30) differs
        // exactly when a ball is expected.
        EXPECT_EQ(shown.pixel(10, 10), plain.pixel(10, 10)) << c.what;  // upper left: the face
        EXPECT_EQ(shown.pixel(30, 30) != plain.pixel(30, 30), c.ball) << c.what;
        if (c.ball) {
            // Rebuilds the whole picture with the helpers for the avatar, the icon and the badge,
            // which also catches a wrong node's icon or a shifted position that the two pixels
            // would miss.
            const QImage expected =
                Image(BadgedPixmap(AvatarPixmap(user, false), NodeIcon("15", false), 20, 20));
            EXPECT_EQ(shown, expected) << c.what;
        }
    }
    // One node: the bare avatar.
    ItemPtr single = Create(Text("m1", "18", kDay1, "hi", "15"), User("18"));
    (void)bare;
    // User 18 has a node id in the message but a count of 1, which leaves the count as the reason
    // for the missing ball.
    EXPECT_EQ(Image(Avatar(*single)->pixmap(Qt::ReturnByValue)), Image(AvatarPixmap(User("18"), false)));
}

TEST_F(ChatItemsTest, NewUserRefreshesAvatarAndHeaderButNotTheBody) {
    ItemPtr item = Create(Text("m1", "17", kDay1, "hello"), User("17", "Ann"));
    auto bob = User("17", "Bob");
    // A single strong colour makes it plain that the new picture has replaced the old one.
    bob->avatar = PngBytes(QColor(255, 0, 0));
    // The body is changed behind the item's back, to see that a user refresh leaves it alone.
    Body(*item)->setText("kept");
    item->SetMessage(nullptr, bob);
    EXPECT_EQ(Author(*item)->text(), "Bob");
    // Reads the centre of the 40 by 40 avatar, away from its edges.
    EXPECT_EQ(QColor(Image(Avatar(*item)->pixmap(Qt::ReturnByValue)).pixel(20, 20)), QColor(255, 0, 0));
    EXPECT_EQ(Body(*item)->text(), "kept");
    // GetText() is worked out from the stored message and not read back from the label, so it
    // still gives the original text.
    EXPECT_EQ(item->GetText(), "hello");
}

// The operator's details come from the user alone. Without one the picture, company and name stay
// empty, but the time is shown, since it belongs to the message.
TEST_F(ChatItemsTest, GreetingShowsPictureCompanyAndNameOnlyWithAUser) {
    auto greeting = Make("greeting", "m0", "5", kDay1);
    ItemPtr bare = Create(greeting);
    // The labels are told apart by position, in the order in which findChildren() returns them.
    // Adding or moving a label in the greeting shifts the indices below, and the size check guards
    // the first use of them.
    auto labels = bare->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 4);
    // picture, company, name, time
    EXPECT_TRUE(labels[0]->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_EQ(labels[1]->text(), "");
    EXPECT_EQ(labels[2]->text(), "");
    EXPECT_EQ(labels[3]->text(), "10:05");
    EXPECT_EQ(bare->GetPlainText(), "<> 10:05: ");

    ItemPtr full = Create(greeting, User("5", "Olga <i>", "Acme & Co"));
    labels = full->findChildren<QLabel*>();
    EXPECT_FALSE(labels[0]->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_EQ(labels[1]->text(), "Acme & Co");
    EXPECT_EQ(labels[2]->text(), "Operator Olga <i>");
    // Starts at 1 because label 0 holds the picture and has no text to format.
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(labels[i]->textFormat(), Qt::PlainText) << i;
}

// The date row is made directly and not by the factory, from an ordinary message of which it uses
// just the time. Its plain text leaves out the "<author> time:" prefix that other rows have.
TEST_F(ChatItemsTest, DateRowShowsTheLocaleDateAlone) {
    CDateItem date;
    date.SetMessage(Text("m1", "17", kDay1, "hello"), User("17", "Ann"));
    EXPECT_EQ(date.GetText(), "03/14/26");  // "%x" in the C locale
    EXPECT_EQ(date.GetAuthor(), "DATE");
    EXPECT_EQ(date.GetPlainText(), "03/14/26");
    EXPECT_EQ(date.findChild<QLabel*>()->text(), "03/14/26");
    EXPECT_EQ(date.objectName(), "DateItem");
}

TEST_F(ChatItemsTest, ServicePillsByKindStateSessionNodeAndUser) {
    // Node 42 is the one known node. Rows with node 43 therefore keep the {node} placeholder, as
    // rows without a user name keep {client}.
    chat.infos = {{"42", {"17", "Mac mini", "13.1"}}};
    const auto permit = [](const char* what, const char* nid) {
        return Event("permit", "p", "17", kDay1, Object({{"permit", what}, {"nid", nid}}));
    };
    const auto request = [](const char* kind, const char* nid) {
        return Event(kind, "r", "17", kDay1, Object({{"req", "r1"}, {"nid", nid}}));
    };
    // Here the node is the last argument of the record, whereas permits and requests carry it as
    // nid in their data.
    const auto connection = [](const char* kind) {
        return Event(kind, "c", "5", kDay1, Object({{"operator_nid", kstest::kLocalNode}}), "", "42");
    };
    struct {
        std::shared_ptr<Message> message;
        bool demo;
        std::shared_ptr<UserInfo> user;
        // The text without the bullet and the time, which are added in the check. The apostrophes
        // are significant: "client’s" has a curly one in a normal session and a straight one in
        // the demo.
        QString text;
    } cases[] = {
        {Make("whatever", "o", "17", kDay1), false, nullptr, "whatever"},
        {permit("view", "42"), false, User("17", "Ann"),
         "Ann granted Kestrune permission to record the screen of their workstation Mac mini"},
        {permit("ctrl", "43"), false, User("17"),
         "{client} granted Kestrune permission to remotely control their workstation {node}"},
        {request("ra_request", "42"), false, User("17", "Ann"),
         "You requested access to client’s workstation 'Mac mini'"},
        {request("ra_granted", "43"), false, nullptr,
         "{client} granted you access to their workstation '{node}'"},
        {request("ra_granted", "42"), false, User("17", "Ann"),
         "Ann granted you access to their workstation 'Mac mini'"},
        {request("ra_denied", "42"), false, User("17", "Ann"),
         "Remote access permissions for 'Mac mini' weren't granted or were revoked by Ann"},
        {request("ra_request", "42"), true, User("17", "Ann"),
         "You requested access to client's workstation"},
        {request("ra_granted", "42"), true, User("17", "Ann"), "Client granted access to their workstation"},
        {request("ra_denied", "42"), true, User("17", "Ann"), ""},
        {connection("rc_connect"), false, nullptr, "Remote connection established"},
        {connection("rc_disconnect"), true, nullptr, "Remote connection ended"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.message);
        // Set for every row, because the flag keeps its value from the row before, and set before
        // Create() because the wording depends on it. The demo leaves out names: a granted request
        // starts with "Client" instead of "Ann", and a denied one has no text.
        SessionFlags::Instance().SetDemo(c.demo);
        ItemPtr item = Create(c.message, c.user);
        auto* pill = dynamic_cast<CElidedLabel*>(item->findChild<QLabel*>());
        ASSERT_TRUE(pill) << c.text.toStdString();
        // A row with an empty text still shows the bullet and the time.
        EXPECT_EQ(pill->text(), c.text + " \u2022 10:05");
        EXPECT_EQ(item->GetPlainText(), "<INFO> 10:05: " + c.text);
        // Just the connection rows get the green background; permits, requests and unknown events
        // share the grey one.
        const bool green = c.message->kind == RemoteControl;
        EXPECT_EQ(pill->styleSheet(),
                  QString("QLabel{background: %1; color: #606367; border-radius: 10px; font: normal; "
                          "font-size: 13px;}")
                      .arg(green ? "#E3F7F6" : "#F1F3F4"));
    }

    // A user that arrives later fills in the name.
    SessionFlags::Instance().SetDemo(false);
    // The first user has no name, so the pill starts with the placeholder. The second call passes
    // a null message, which shows that the text is built again from the stored one.
    ItemPtr late = Create(request("ra_granted", "42"), User("17"));
    late->SetMessage(nullptr, User("17", "Ann"));
    EXPECT_EQ(late->findChild<QLabel*>()->text(),
              "Ann granted you access to their workstation 'Mac mini' \u2022 10:05");
}

// The instruction texts of the two generations.
const QString kViewOld =
    "Kestrune needs permission to record the content of your screen, even while using other applications. "
    "Please allow Kestrune to do so in System Preferences:\r\n\r\n"
    "1) Navigate to System Preferences > Security & Privacy > Privacy > Screen Recording.\r\n\r\n"
    "2) Click the padlock icon in the bottom-left corner and enter your password to make changes.\n\n"
    "3) Check the box next to the application name. Use the + button to add the app if not on the "
    "list:\r\n\r\n"
    "4) Quit and reopen Kestrune.";
// Besides the new path, the padlock step is gone and the password comes after the switch. The
// mixture of "\r\n\r\n" and "\n\n" is part of the expected text, as the strings are compared
// exactly.
const QString kViewNew =
    "Kestrune needs permission to record the content of your screen, even while using other applications. "
    "Please allow Kestrune to do so in System Settings:\r\n\r\n"
    "1) Navigate to System Settings > Privacy & Security > Screen Recording.\r\n\r\n"
    "2) Turn permission on for the app in the list. Use the + button to add the app if not on the "
    "list:\r\n\r\n"
    "3) Enter your password and click Modify Settings.\n\n4) Quit and reopen Kestrune.";
// Unlike the screen recording texts, the remote control ones have no final step to quit and reopen
// the program.
const QString kCtrlOld =
    "Kestrune is requesting permission to control your computer remotely. To grant the permission, please do "
    "as follows:\r\n\r\n"
    "1) Navigate to System Preferences and choose Security & Privacy > Privacy > Accessibility.\r\n\r\n"
    "2) Click the padlock icon in the bottom-left corner and enter your password to make changes.\n\n"
    "3) Check the box next to the application name. Use the + button to add the app if not on the list:";
const QString kCtrlNew =
    "Kestrune is requesting permission to control your computer remotely. To grant the permission, please do "
    "as follows:\r\n\r\n"
    "1) Navigate to System Settings and choose Privacy & Security > Accessibility.\r\n\r\n"
    "2) Turn permission on for the app in the list. Use the + button to add the app if not on the "
    "list:\r\n\r\n"
    "3) If requested, enter your password and click Modify Settings.";

// Node 42 is the default because the tests describe that node in chat.infos. Another id gives an
// instruction for a node the session knows nothing about.
std::shared_ptr<Message> Instruction(const char* permit, const char* nid = "42") {
    return Event("instruction", "i", "17", kDay1, Object({{"permit", permit}, {"nid", nid}}), "17");
}

// The markers of the example window, left to right: true for the check mark, false for the switch.
QString ExampleOrder(QWidget& item) {
    auto* example = item.findChild<QWidget*>("InstructionExample");
    QString order;
    if (!example)
        return order;
    QList<QLabel*> labels = example->findChildren<QLabel*>();
    // Children come in the order of creation, which need not be the order on screen, so they are
    // sorted by position. The positions mean something only after a layout, so the card has to be
    // shown and expanded first.
    std::sort(labels.begin(), labels.end(), [](QLabel* a, QLabel* b) { return a->x() < b->x(); });
    for (QLabel* label : labels) {
        // The markers are known by their fixed sizes: 16 by 16 is the check mark, 32 by 18 the
        // switch, 29 by 29 the logo. Any other size is taken for the name.
        const QSize size = label->maximumSize();
        order += size == QSize(16, 16)   ? "check "
                 : size == QSize(32, 18) ? "switch "
                 : size == QSize(29, 29) ? "logo "
                                         : "name ";
    }
    // Each word was added with a blank after it; trimming removes the last one, giving for example
    // "check logo name".
    return order.trimmed();
}

// The rows fit a leading whole number from 1 to 12 meaning the older generation: "12.6" and " 12"
// are old, "13.1" is new. Versions that give no positive number, such as "", "abc", "0" and "-3",
// get the newer texts.
TEST_F(ChatItemsTest, InstructionTextFollowsPermissionAndSystemGeneration) {
    struct {
        const char* vnum;
        bool old;
    } versions[] = {{"12.6", true}, {"13.1", false}, {"0", false},  {"", false},
                    {"abc", false}, {"1", true},     {" 12", true}, {"-3", false}};
    for (const auto& v : versions) {
        chat.infos = {{"42", {"17", "Mac mini", v.vnum}}};
        for (const char* permit : {"view", "ctrl"}) {
            const bool view = std::string(permit) == "view";
            ItemPtr item = Create(Instruction(permit), User("17", "Ann"));
            const QString expected = view ? (v.old ? kViewOld : kViewNew) : (v.old ? kCtrlOld : kCtrlNew);
            EXPECT_EQ(item->GetText(), expected) << v.vnum << " " << permit;
            EXPECT_EQ(item->GetPlainText(), "<Ann> 10:05: " + expected) << v.vnum << " " << permit;
        }
    }
    // An unknown node: the newer generation, and the caption keeps its placeholder.
    chat.infos.clear();
    // Node 77 has no entry, so neither a version nor a name can be found for it.
    ItemPtr unknown = Create(Instruction("view", "77"), User("17"));
    EXPECT_EQ(unknown->GetText(), kViewNew);
    EXPECT_TRUE(LabelStyled(*unknown, "color: #FA5F55"));
    EXPECT_EQ(LabelStyled(*unknown, "color: #FA5F55")->text(), "Action required on {node}");
}

// The permission decides the colour and the name, the generation decides the marker: older systems
// have a check mark left of the logo, newer ones a switch right of the name.
TEST_F(ChatItemsTest, InstructionCardLooksByPermissionAndGeneration) {
    struct {
        const char* permit;
        const char* vnum;
        const char* colour;
        const char* name;
        const char* order;
    } cases[] = {
        {"view", "12.6", "FA5F55", "Screen Recording", "check logo name"},
        {"view", "13.1", "FA5F55", "Screen Recording", "logo name switch"},
        {"ctrl", "11", "1C88FF", "Remote Control", "check logo name"},
    };
    for (const auto& c : cases) {
        chat.infos = {{"42", {"17", "Mac mini", c.vnum}}};
        ItemPtr item = Create(Instruction(c.permit), User("17", "Ann"));
        item->setFixedWidth(480);
        item->show();
        // The card collapses by itself some time after it is shown. Clicking before that would not
        // start from the collapsed state, and the example would not be expanded as the checks
        // below need it.
        ASSERT_TRUE(kstest::ProcessEventsUntil(
            [&] { return static_cast<CInstructionItem&>(*item).collapsed() == 1; }));
        static_cast<CInstructionItem&>(*item).findChild<QPushButton*>()->click();
        // Lets the pending layout run, so that ExampleOrder() reads the final positions.
        QCoreApplication::processEvents();
        // The temporary byte array lives until the end of the full statement, so the pointer into
        // it is valid for the whole call.
        QLabel* caption = LabelStyled(*item, QString("color: #%1").arg(c.colour).toLatin1().constData());
        ASSERT_TRUE(caption) << c.permit;
        EXPECT_EQ(caption->text(), "Action required on Mac mini");
        EXPECT_TRUE(LabelStyled(*item, "font: bold"));
        EXPECT_EQ(LabelStyled(*item, "font: bold")->text(), c.name);
        auto* panel = item->findChild<QWidget*>("InstructionStepsPanel");
        ASSERT_TRUE(panel);
        // The gradient begins with the card's colour at alpha 1A, which is 26 of 255 or about a
        // tenth.
        EXPECT_TRUE(panel->styleSheet().contains(QString("stop: 0 #1A%1").arg(c.colour)));
        EXPECT_EQ(ExampleOrder(*item), c.order) << c.permit << " " << c.vnum;
    }
}

// collapsed() has three states: -1 before the card has settled, 1 collapsed and 0 expanded. Each
// change to 1 or 0 is announced by one itemChanged, so the signal count rises by one per step,
// from 1 to 3.
TEST_F(ChatItemsTest, InstructionCardStartsCollapsedExpandsOnClickAndCollapsesOnRebuild) {
    chat.infos = {{"42", {"17", "Mac mini", "13.1"}}};
    auto message = Instruction("view");
    ItemPtr owned = Create(message, User("17", "Ann"));
    auto& item = static_cast<CInstructionItem&>(*owned);
    item.setFixedWidth(480);
    item.show();
    // The spy is in place before the event loop runs again, so it catches the first collapse too.
    QSignalSpy changed(&item, &CChatItem::itemChanged);
    EXPECT_EQ(item.collapsed(), -1);

    auto card_of = [](CInstructionItem& i) {
        return i.findChild<QWidget*>("InstructionStepsPanel")->parentWidget();
    };
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return changed.count() == 1; }));
    EXPECT_EQ(item.collapsed(), 1);
    auto* example = item.findChild<QWidget*>("InstructionExample");
    auto* steps = LabelStyled(item, "QLabel{background-color: #00FFFFFF; color: #2E2F30; font: normal");
    ASSERT_TRUE(example && steps);
    // isVisibleTo() asks whether the example would be visible if the item were, so the answer
    // rests on the hiding inside the card and not on the state of the window.
    EXPECT_FALSE(example->isVisibleTo(&item));
    EXPECT_FALSE(steps->wordWrap());
    EXPECT_LE(card_of(item)->height(), 100);
    // The limit itself is checked as well as the height, since a short card could stay under 100
    // without one.
    EXPECT_EQ(card_of(item)->maximumHeight(), 100);
    const int collapsed_height = item.height();
    auto* button = item.findChild<QPushButton*>();
    // QIcon has no comparison, so both icons are drawn at the same size and their pixels compared.
    EXPECT_EQ(Image(button->icon().pixmap(20, 20)),
              Image(QIcon(LogicalPixmap(":/res/chat/instruction_expand_100pct.png")).pixmap(20, 20)));

    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return changed.count() == 2; }));
    EXPECT_EQ(item.collapsed(), 0);
    EXPECT_TRUE(example->isVisibleTo(&item));
    EXPECT_TRUE(steps->wordWrap());
    // QWIDGETSIZE_MAX is Qt's default maximum, so the limit of 100 has been lifted and not just
    // raised.
    EXPECT_EQ(card_of(item)->maximumHeight(), QWIDGETSIZE_MAX);
    EXPECT_GT(item.height(), collapsed_height);
    EXPECT_GT(item.GetSize().height(), 100);

    // A rebuild (the list keeps the widget for a fresh copy) collapses it again.
    item.SetMessage(message, nullptr);
    // Passing a message, even the same one, builds the card again and returns it to the unsettled
    // state; the null user keeps Ann.
    EXPECT_EQ(item.collapsed(), -1);
    ASSERT_TRUE(kstest::ProcessEventsUntil([&] { return changed.count() == 3; }));
    EXPECT_EQ(item.collapsed(), 1);
    // The example is looked up again, because after a rebuild the earlier pointer need not refer
    // to the current child.
    EXPECT_FALSE(item.findChild<QWidget*>("InstructionExample")->isVisibleTo(&item));
}

}  // namespace
