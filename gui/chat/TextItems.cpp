/*
 * Fills the timeline rows that show chat texts, a greeting and a date. Each SetMessage notes which
 * arguments were given, passes them to CChatItem to store, and then refreshes the labels those
 * arguments affect. The wording comes from virtual getters, so the bot and demo items reuse the
 * text row's layout and only turn message keys into translations. A text that looks like a link
 * becomes a clickable anchor, and its click comes back to OpenLink. Empty author, time or greeting
 * texts leave the label's previous content in place.
 */
#include "gui/chat/TextItems.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "chat/ChatHelpers.h"
#include "gui/chat/ChatAccess.h"
#include "gui/chat/ElidedLabel.h"

namespace orvandel {
namespace gui {
namespace chat {

namespace {

// Pairs a key as it arrives in the message text with the id of its translation.
struct TextId {
    const char* text;
    const char* id;
};

// The translated text for the message's text from a table; empty when it names none.
QString FromTable(const std::shared_ptr<Message>& message, const TextId* table, size_t count) {
    if (!message)
        return QString();
    for (size_t i = 0; i < count; ++i)
        if (message->text == table[i].text)
            return qtTrId(table[i].id);
    // An unknown key is not shown raw; the row's body is left empty.
    return QString();
}

// Puts text into label when it is not empty.
bool SetIfAny(QLabel* label, const QString& text) {
    // The result tells the caller whether the label changed, so that it can adjust sizes only
    // then.
    if (text.isEmpty())
        return false;
    label->setText(text);
    return true;
}

QLabel* PlainLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    // Names and other outside text are shown literally, never as markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

// ---- CTextMessageItem ----

CTextMessageItem::CTextMessageItem(QWidget* parent) : CChatItem(parent) {
    setObjectName("TextMessageItem");
    setStyleSheet(TransparentItemStyle(objectName()));

    avatar_ = new QLabel(this);
    avatar_->setFixedSize(40, 40);

    // Header and body share one widget, so that a derived item can give both a common background
    // while the avatar stays outside it.
    column_ = new QWidget(this);
    column_layout_ = new QVBoxLayout(column_);
    column_layout_->setContentsMargins(0, 0, 0, 0);
    column_layout_->setSpacing(0);

    auto* header = new QWidget(column_);
    auto* header_layout = new QHBoxLayout(header);
    header_layout->setContentsMargins(0, 0, 0, 0);
    header_layout->setSpacing(0);
    author_ = PlainLabel(header);
    author_->setStyleSheet("color: #2E2F30; font-weight: 600; font-size: 14px;");
    time_ = PlainLabel(header);
    time_->setStyleSheet("color: #696B6C; font: normal; font-size: 14px;");
    header_layout->addWidget(author_);
    header_layout->addSpacing(8);
    header_layout->addWidget(time_);
    header_layout->addStretch();

    body_ = new CElidedLabel(column_);
    body_->setStyleSheet("QLabel{color: #2E2F30; font: normal; font-size: 14px;}");
    body_->setWordWrap(true);
    body_->setTextInteractionFlags(Qt::NoTextInteraction);
    // The label does not open links itself; each click passes through the scheme check in
    // OpenLink.
    connect(body_, &QLabel::linkActivated, this, &CTextMessageItem::OpenLink);

    column_layout_->addWidget(header);
    column_layout_->addSpacing(2);
    column_layout_->addWidget(body_);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->setSpacing(0);
    layout->addSpacing(20);
    layout->addWidget(avatar_, 0, Qt::AlignTop);
    layout->addSpacing(12);
    layout->addWidget(column_, 0, Qt::AlignTop);
    layout->addSpacing(20);
}

CTextMessageItem::~CTextMessageItem() = default;

bool CTextMessageItem::IsLink(const QString& text) {
    const std::string bytes = ToStdString(text);
    // The whole message must be the link: "see a.b" fails because of the space. This test comes
    // first, so even a text with a known prefix is plain once it contains whitespace.
    if (bytes.find_first_of(" \t\r\n") != std::string::npos)
        return false;
    for (const char* prefix : {"http://", "https://", "mailto:"})
        if (text.startsWith(QLatin1String(prefix), Qt::CaseInsensitive))
            return true;
    // Without a prefix, one dot anywhere is enough, so "v1.2" is shown as a link as well. An empty
    // text has no dot and stays plain.
    return bytes.find('.') != std::string::npos;
}

void CTextMessageItem::OpenLink(const QString& link) {
    QUrl url(link, QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    // IsLink also accepts texts without a scheme; they are opened as web addresses.
    if (scheme.isEmpty())
        url = QUrl("http://" + link, QUrl::TolerantMode);
    else if (scheme != "http" && scheme != "https" && scheme != "mailto")
        return;
    // Schemes other than the three listed have already returned, so the desktop is asked to open
    // web and mail links only.
    if (url.isValid())
        QDesktopServices::openUrl(url);
}

void CTextMessageItem::SetMessage(std::shared_ptr<Message> message, std::shared_ptr<UserInfo> user) {
    // These flags must be taken before the moves below, which leave both parameters null. From
    // then on the code reads message_ and user_.
    const bool message_given = message != nullptr;
    const bool bot_given = message && message->kind == Bot;
    const bool user_given = user != nullptr;
    CChatItem::SetMessage(std::move(message), std::move(user));

    // A bot message refreshes the avatar even when no user comes with it; other messages wait for
    // a user.
    if (user_given || bot_given) {
        QPixmap avatar = GetAvatar();
        // The node icon is added only when the author has more than one node, where it tells which
        // of them wrote. It gets half the avatar's width and height as position: 20 and 20 for a
        // pixmap of 40 x 40.
        if (message_ && message_->kind == ClientText && !message_->nid.empty() &&
            ChatAccess::Get().GetNodeCount(message_->author_id) > 1)
            avatar =
                BadgedPixmap(avatar, NodeIcon(message_->nid, false), avatar.width() / 2, avatar.height() / 2);
        avatar_->setPixmap(avatar);
    }

    if (message_given) {
        const QString text = GetText();
        if (IsLink(text)) {
            // Escaping keeps quotes in the text from ending the href attribute and shows
            // characters such as & and < literally; "a.b?x&y" goes in as "a.b?x&amp;y".
            const QString escaped = text.toHtmlEscaped();
            // Both markers at once, so a "%2" in the text stays as it is.
            body_->setTextFormat(Qt::RichText);
            body_->setText(QString("<a href=\"%1\">%2</a>").arg(escaped, escaped));
            body_->setOpenExternalLinks(false);
            // Needed for the click: without mouse access to links, linkActivated is not emitted.
            body_->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
        } else {
            // Resets format and interaction as well as the text, so a row that showed a link
            // before does not keep its link behaviour.
            body_->setTextFormat(Qt::PlainText);
            body_->setText(text);
            body_->setOpenExternalLinks(false);
            body_->setTextInteractionFlags(Qt::NoTextInteraction);
        }
    }

    SetIfAny(time_, GetTime());
    SetIfAny(author_, GetAuthor());
}

void CTextMessageItem::resizeEvent(QResizeEvent* event) {
    CChatItem::resizeEvent(event);
    // The body's wrapped height depends on the width the layout gives it, so it is measured on the
    // next pass of the event loop. The call is dropped if the row is destroyed before that.
    QTimer::singleShot(0, this, [this] { body_->setMinimumHeight(body_->heightForWidth(body_->width())); });
}

// ---- CBotMessageItem ----

CBotMessageItem::CBotMessageItem(QWidget* parent) : CTextMessageItem(parent) {
    author_->setStyleSheet("color: #27C1B6; font-weight: 600; font-size: 14px;");
    // Padding between the edge of the tinted bubble and its text; the plain text row has none.
    column_layout_->setContentsMargins(8, 8, 8, 8);
    column_->setStyleSheet("background: #DFF6F4; border-radius: 10px;");
}

CBotMessageItem::~CBotMessageItem() = default;

QString CBotMessageItem::GetText() {
    static const TextId kTexts[] = {
        {"waiting_for_request", "IDS_DEMOBOT_WAITING_FOR_RQ"},
        {"request_granted", "IDS_DEMOBOT_RQ_GRANTED"},
        {"waiting_for_end_session", "IDS_DEMOBOT_WAITING_FOR_END"},
        {"demo_finished", "IDS_DEMOBOT_FINISHED"},
    };
    // The count is derived from the array, so a new key needs only a new table line.
    return FromTable(message_, kTexts, sizeof(kTexts) / sizeof(kTexts[0]));
}

// ---- CDemoClientMessageItem ----

CDemoClientMessageItem::CDemoClientMessageItem(QWidget* parent) : CTextMessageItem(parent) {}

CDemoClientMessageItem::~CDemoClientMessageItem() = default;

QString CDemoClientMessageItem::GetText() {
    static const TextId kTexts[] = {
        {"hello", "IDS_DEMOCLIENT_HELLO"},
        {"help", "IDS_DEMOCLIENT_HELP"},
        {"thanks", "IDS_DEMOCLIENT_THANKS"},
    };
    return FromTable(message_, kTexts, sizeof(kTexts) / sizeof(kTexts[0]));
}

// ---- CGreetingItem ----

CGreetingItem::CGreetingItem(QWidget* parent) : CChatItem(parent) {
    setObjectName("GreetingItem");
    setStyleSheet(TransparentItemStyle(objectName()));

    picture_ = new QLabel(this);
    picture_->setFixedSize(82, 82);
    picture_->setAlignment(Qt::AlignCenter);
    picture_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    company_ = PlainLabel(this);
    company_->setWordWrap(true);
    company_->setAlignment(Qt::AlignCenter);
    name_ = PlainLabel(this);
    name_->setWordWrap(true);
    name_->setAlignment(Qt::AlignCenter);
    time_ = PlainLabel(this);
    time_->setAlignment(Qt::AlignCenter);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addSpacing(15);
    layout->addWidget(picture_, 0, Qt::AlignCenter);
    layout->addSpacing(12);
    layout->addWidget(company_, 0, Qt::AlignHCenter);
    layout->addSpacing(2);
    layout->addWidget(name_, 0, Qt::AlignHCenter);
    layout->addSpacing(12);
    layout->addWidget(time_, 0, Qt::AlignHCenter);
    layout->addSpacing(15);
}

CGreetingItem::~CGreetingItem() = default;

QPixmap CGreetingItem::GetAvatar() {
    return AvatarPixmap(user_, true);
}

// The greeting reuses the author slot for the company name; the person's name is in GetText.
QString CGreetingItem::GetAuthor() {
    return user_ ? ToQString(user_->company_name) : QString();
}

QString CGreetingItem::GetText() {
    const QString name = UserName();
    // Returns nothing rather than a bare prefix when the name is unknown, which makes SetIfAny
    // leave the label alone.
    return name.isEmpty() ? QString() : qtTrId("IDS_OPERATOR_COMPANY_PREFIX") + name;
}

void CGreetingItem::SetMessage(std::shared_ptr<Message> message, std::shared_ptr<UserInfo> user) {
    const bool user_given = user != nullptr;
    CChatItem::SetMessage(std::move(message), std::move(user));
    // The picture depends on the user alone, so a call with only a message keeps the current one.
    if (user_given)
        picture_->setPixmap(GetAvatar());
    if (SetIfAny(company_, GetAuthor())) {
        // The label is sized before the row, because the row's size is worked out from its
        // children.
        company_->adjustSize();
        adjustSize();
    }
    if (SetIfAny(name_, GetText())) {
        name_->adjustSize();
        adjustSize();
    }
    SetIfAny(time_, GetTime());
    adjustSize();
}

// ---- CDateItem ----

CDateItem::CDateItem(QWidget* parent) : CChatItem(parent) {
    setObjectName("DateItem");
    setStyleSheet(TransparentItemStyle(objectName()));

    date_ = PlainLabel(this);
    date_->setStyleSheet("QLabel{color: #969798; font: normal; font-size: 14px;}");
    date_->setContentsMargins(8, 8, 8, 8);
    date_->setAlignment(Qt::AlignCenter);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(20, 8, 20, 8);
    layout->setSpacing(0);
    // Adds to the layout's margin of 20, so the date keeps 40 pixels from each side.
    layout->addSpacing(20);
    layout->addWidget(date_);
    layout->addSpacing(20);
}

CDateItem::~CDateItem() = default;

QString CDateItem::GetAuthor() {
    return "DATE";
}

QString CDateItem::GetText() {
    // The text is derived from the message's timestamp alone; the message text is not used.
    return message_ ? ToQString(FormatLocalDate(static_cast<time_t>(message_->ts))) : QString();
}

QString CDateItem::GetPlainText() {
    // Overridden so that the plain text of this row is just the date.
    return GetText();
}

void CDateItem::SetMessage(std::shared_ptr<Message> message, std::shared_ptr<UserInfo> user) {
    const bool message_given = message != nullptr;
    CChatItem::SetMessage(std::move(message), std::move(user));
    if (message_given) {
        date_->setText(GetText());
        date_->adjustSize();
        adjustSize();
    }
    // Also runs when only a user was given, in which case the date stays unchanged.
    adjustSize();
}

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
