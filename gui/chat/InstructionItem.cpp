/*
 * Shows the row that explains how to grant a macOS permission, either screen recording or
 * accessibility, on the node named by the message. The message's text only selects the permission,
 * and the node's system version selects between two wordings. SetMessage builds a new card from
 * these choices whenever it is given a message or a user. A new card receives one click from the
 * event loop that collapses it, and further clicks toggle it.
 */
#include "gui/chat/InstructionItem.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cerrno>
#include <cstdlib>

#include "chat/ChatHelpers.h"
#include "gui/chat/ChatAccess.h"
#include "gui/chat/ElidedLabel.h"
#include "gui/chat/Pictures.h"

namespace orvandel {
namespace gui {
namespace chat {

namespace {

// What differs between the screen-recording and the remote-control instruction.
struct Permission {
    const char* bot;
    const char* caption;   // RRGGBB
    const char* gradient;  // AARRGGBB
    const char* icon;
    // A translation id, which qtTrId turns into the text shown.
    const char* name;
};

// The gradient is the caption colour behind an alpha byte: 1A is 26 of 255, about a tenth, so
// FA5F55 becomes a faint tint. Changing one colour means changing both.
const Permission kView = {":/res/chat/bot_red_100pct.png", "FA5F55", "1AFA5F55",
                          ":/res/chat/screenrecording_100pct.png", "IDS_INSTRUCTION_LABEL_SCREENRECORDING"};
const Permission kControl = {":/res/chat/bot_blue_100pct.png", "1C88FF", "1A1C88FF",
                             ":/res/chat/accessibility_100pct.png", "IDS_INSTRUCTION_LABEL_ACCESSIBILITY"};

// A label showing a resource picture at its own size.
QLabel* PictureLabel(const char* path, QWidget* parent = nullptr) {
    auto* label = new QLabel(parent);
    const QPixmap picture = LogicalPixmap(QString::fromLatin1(path));
    label->setPixmap(picture);
    label->setFixedSize(LogicalSize(picture));
    return label;
}

// A version number text read the way the C library reads an int: leading blanks and a sign,
// digits up to the first other character; 0 when there is no number or it does not fit.
long VersionNumber(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a leftover ERANGE would
    // turn a valid number into 0.
    errno = 0;
    const long n = std::strtol(begin, &end, 10);
    // "12.6" yields 12, since reading stops at the dot. For "beta" nothing is read, end stays at
    // begin and the result is 0.
    if (end == begin || errno == ERANGE)
        return 0;
    return n;
}

}  // namespace

CInstructionItem::CInstructionItem(QWidget* parent) : CTextMessageItem(parent) {
    // The card built by SetMessage shows the text in place of the base class's body.
    body_->hide();
}

CInstructionItem::~CInstructionItem() = default;

// "12.6" counts as old and "13.0" does not. An unknown node, an empty version or one that reads as
// 0 also counts as not old, so the newer wording is the default.
bool CInstructionItem::IsOldSystem(const std::string& nid) {
    std::string ver, os, vnum;
    if (!ChatAccess::Get().GetNodeSystem(nid, ver, os, vnum) || vnum.empty())
        return false;
    const long n = VersionNumber(vnum);
    return n >= 1 && n <= 12;
}

QString CInstructionItem::GetText() {
    if (!message_)
        return QString();
    // The match is exact: a text other than "view", even an empty one, selects the remote-control
    // wording.
    const bool view = message_->text == "view";
    const bool old = IsOldSystem(message_->nid);

    QString text = qtTrId(view ? "IDS_INSTRUCTION_MESSAGE_VIEW" : "IDS_INSTRUCTION_MESSAGE_CTRL");
    text.replace("{settings}", qtTrId(old ? "IDS_SYSTEM_SETTINGS_MONTERREY" : "IDS_SYSTEM_SETTINGS_VENTURA"));
    const char* first = old ? (view ? "IDS_INSTRUCTION_STEP_FIRST_OPERATOR_MONTERREY_VIEW"
                                    : "IDS_INSTRUCTION_STEP_FIRST_OPERATOR_MONTERREY_CTRL")
                            : (view ? "IDS_INSTRUCTION_STEP_FIRST_OPERATOR_VENTURA_VIEW"
                                    : "IDS_INSTRUCTION_STEP_FIRST_OPERATOR_VENTURA_CTRL");
    const char* next = old ? "IDS_INSTRUCTION_STEP_NEXT_MONTERREY" : "IDS_INSTRUCTION_STEP_NEXT_VENTURA";
    const char* last =
        old ? (view ? "IDS_INSTRUCTION_STEP_LAST_MONTERREY_VIEW" : "IDS_INSTRUCTION_STEP_LAST_MONTERREY_CTRL")
            : (view ? "IDS_INSTRUCTION_STEP_LAST_VENTURA_VIEW" : "IDS_INSTRUCTION_STEP_LAST_VENTURA_CTRL");
    text += "\r\n\r\n" + qtTrId(first) + "\r\n\r\n" + qtTrId(next);
    const QString last_step = qtTrId(last);
    // A translation may leave the last step blank, and skipping it avoids empty lines at the end
    // of the text.
    if (!last_step.trimmed().isEmpty())
        text += "\r\n\r\n" + last_step;
    return text;
}

void CInstructionItem::SetMessage(std::shared_ptr<Message> message, std::shared_ptr<UserInfo> user) {
    // Has to be worked out before the moves below, which leave both pointers empty.
    const bool given = message || user;
    CTextMessageItem::SetMessage(std::move(message), std::move(user));
    // With nothing new to show, the existing card and its collapsed or expanded state are kept.
    if (!given) {
        adjustSize();
        return;
    }

    // message_ can still be null when only a user has arrived; the card then takes the
    // remote-control look and the newer layout.
    const bool view = message_ && message_->text == "view";
    const bool old = message_ && IsOldSystem(message_->nid);
    const Permission& permission = view ? kView : kControl;

    // Deleting the card also deletes its button, steps_ and example_, so the two pointers must be
    // cleared with it. Setting collapsed_ to -1 marks the next card as not yet toggled, so a
    // rebuilt card starts collapsed even if the old one was expanded.
    if (card_) {
        column_layout_->removeWidget(card_);
        delete card_;
        card_ = nullptr;
        steps_ = nullptr;
        example_ = nullptr;
        collapsed_ = -1;
    }

    card_ = new QWidget(this);

    // Header: bot icon and "Action required on {node}".
    auto* header = new QWidget;
    // Widgets created here without a parent get one when a layout takes them in, so each has to be
    // added to a layout that ends up inside card_ to be deleted with it.
    auto* header_layout = new QHBoxLayout(header);
    header_layout->setContentsMargins(0, 0, 0, 0);
    header_layout->setSpacing(4);
    header_layout->addWidget(PictureLabel(permission.bot));
    auto* caption = new CElidedLabel;
    // The caption takes in the node's name, and plain text keeps markup characters in that name
    // from being rendered.
    caption->setTextFormat(Qt::PlainText);
    caption->setStyleSheet(
        QString("color: #%1; font: normal; font-size: 14px;").arg(QLatin1String(permission.caption)));
    QString caption_text = qtTrId("IDS_INSTRUCTION_CAPTION");
    std::string owner, node, sys;
    if (message_ && ChatAccess::Get().GetNodeInfo(message_->nid, owner, node, sys) && !node.empty())
        caption_text.replace("{node}", ToQString(node));
    caption->setText(caption_text);
    header_layout->addWidget(caption);

    QLabel* icon = PictureLabel(permission.icon);

    auto* name = new QLabel;
    name->setTextFormat(Qt::PlainText);
    name->setStyleSheet("QLabel{background-color: #00FFFFFF; color: #2E2F30; font: bold; font-size: 14px;}");
    name->setText(qtTrId(permission.name));
    // The name takes up the spare width, which pushes the button to the right edge.
    name->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    auto* button = new QPushButton;
    connect(button, &QPushButton::clicked, this, &CInstructionItem::buttonCollapseClicked);

    auto* title = new QWidget;
    title->setAttribute(Qt::WA_TranslucentBackground);
    auto* title_layout = new QHBoxLayout(title);
    title_layout->setContentsMargins(0, 0, 0, 0);
    title_layout->setSpacing(0);
    title_layout->addWidget(name);
    title_layout->addWidget(button);

    steps_ = new CElidedLabel;
    steps_->setTextFormat(Qt::PlainText);
    steps_->setStyleSheet(
        "QLabel{background-color: #00FFFFFF; color: #2E2F30; font: normal; font-size: 14px;}");
    steps_->setWordWrap(true);
    steps_->setText(GetText());

    // A picture of the entry in the system's permission list.
    example_ = new QWidget;
    // The border rule names this object, so the picture and labels inside get the background but
    // no border.
    example_->setObjectName("InstructionExample");
    example_->setStyleSheet(
        "QWidget{background-color: #ECEAEE;} QWidget#InstructionExample{border: 1px solid #E6E6E6; "
        "border-radius: 10px;}");
    example_->setFixedHeight(48);
    auto* example_layout = new QHBoxLayout(example_);
    example_layout->setContentsMargins(12, 0, 12, 0);
    example_layout->setSpacing(12);
    auto* product = new QLabel;
    product->setTextFormat(Qt::PlainText);
    product->setStyleSheet("color: #000000; font: normal; font-size: 14px;");
    product->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    product->setText(qtTrId("Kestrune"));
    // The older layout puts a check box before the logo and name, the newer one a switch after
    // them. The marker is therefore added either first or last, and the expanding product label
    // keeps the switch at the right edge.
    QLabel* marker = PictureLabel(old ? ":/res/chat/check_100pct.png" : ":/res/chat/switch_100pct.png");
    marker->setStyleSheet("QLabel{background-color: #00FFFFFF}");
    if (old)
        example_layout->addWidget(marker);
    example_layout->addWidget(PictureLabel(":/res/chat/ks2_logo_small_100pct.png"));
    example_layout->addWidget(product);
    if (!old)
        example_layout->addWidget(marker);

    auto* steps_column = new QWidget;
    steps_column->setAttribute(Qt::WA_TranslucentBackground);
    auto* steps_column_layout = new QVBoxLayout(steps_column);
    steps_column_layout->setContentsMargins(0, 0, 0, 0);
    steps_column_layout->setSpacing(4);
    steps_column_layout->addWidget(title);
    steps_column_layout->addWidget(steps_);
    steps_column_layout->addWidget(example_);

    auto* panel = new QWidget;
    panel->setObjectName("InstructionStepsPanel");
    // The tint starts at the top edge and fades to white a third of the way down.
    panel->setStyleSheet(
        QString("QWidget#InstructionStepsPanel{border: 1px solid #E6E6E6; border-radius: "
                "10px;background-color: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop: 0 #%1, "
                "stop: 0.33 #FFFFFF);}")
            .arg(QLatin1String(permission.gradient)));
    auto* panel_layout = new QHBoxLayout(panel);
    panel_layout->setContentsMargins(12, 12, 12, 12);
    panel_layout->setSpacing(12);
    // Aligned to the top, so the icon stays beside the title when the steps expand.
    panel_layout->addWidget(icon, 0, Qt::AlignTop);
    panel_layout->addWidget(steps_column);

    auto* card_layout = new QVBoxLayout(card_);
    card_layout->setContentsMargins(0, 0, 0, 0);
    card_layout->setSpacing(12);
    card_layout->addWidget(header);
    card_layout->addWidget(panel);

    column_layout_->addWidget(card_);

    // The first toggle collapses the new card; the click is dropped with the card.
    if (collapsed_ == -1)
        QTimer::singleShot(0, button, &QPushButton::click);
    adjustSize();
}

void CInstructionItem::buttonCollapseClicked() {
    // A new card goes from -1 to 1, collapsed; later clicks alternate between 0, expanded, and 1.
    collapsed_ = collapsed_ == 1 ? 0 : 1;
    const bool expanded = collapsed_ == 0;

    // The button is not kept in a member, so it is found as the sender of the click. Called
    // directly, without a signal, this slot would still toggle the card but leave the button's
    // picture as it was.
    if (auto* button = qobject_cast<QPushButton*>(sender())) {
        const QPixmap picture = LogicalPixmap(expanded ? ":/res/chat/instruction_collapse_100pct.png"
                                                       : ":/res/chat/instruction_expand_100pct.png");
        const QSize size = LogicalSize(picture);
        button->setIcon(QIcon(picture));
        button->setStyleSheet("QPushButton{background-color: #00FFFFFF}");
        button->setIconSize(size);
        button->setFixedSize(size);
    }
    if (card_) {
        // With wrapping off, CElidedLabel paints its shortened text in place of the full steps.
        // steps_ and example_ are set and cleared together with card_, so the check on card_
        // covers them too.
        steps_->setWordWrap(expanded);
        example_->setVisible(expanded);
        if (expanded) {
            card_->setMinimumHeight(0);
            // QWIDGETSIZE_MAX is Qt's value for no maximum; it lifts the limit of 100 set on
            // collapsing.
            card_->setMaximumHeight(QWIDGETSIZE_MAX);
        } else {
            card_->setMaximumHeight(100);
        }
    }
    // Waiting for the next pass of the event loop lets the layouts take in the changed wrapping
    // and visibility before the size is computed and announced. Passing this as context drops the
    // call if the item is destroyed first.
    QTimer::singleShot(0, this, [this] {
        adjustSize();
        emit itemChanged();
    });
}

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
