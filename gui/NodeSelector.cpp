/*
 * Builds a selector button and the rows of the menu it opens. Both read a node's name and system
 * from ChatAccess once, in their constructors, over placeholder texts that stay when the lookup
 * fails, so changed node data needs a new widget. SetMenu() ties a menu to the button: a mouse
 * release runs it, and its show and hide signals switch the button's "popup" style. The helpers at
 * the top give both classes the same labels and row height.
 */
#include "gui/NodeSelector.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QStyle>
#include <QVBoxLayout>

#include "chat/ChatHelpers.h"
#include "gui/chat/ChatAccess.h"
#include "gui/chat/ElidedLabel.h"
#include "gui/chat/Pictures.h"

using orvandel::gui::chat::CElidedLabel;
using orvandel::gui::chat::ChatAccess;
using orvandel::gui::chat::LogicalPixmap;
using orvandel::gui::chat::LogicalSize;
using orvandel::gui::chat::NodeIcon;
using orvandel::gui::chat::ToQString;

namespace {

// Qt reads eight hex digits as alpha first, so the leading 00 makes this fully transparent. The
// row styles below reach child widgets too; a label's own sheet wins over them and lets the row's
// colour show through.
const char kPictureStyle[] = "QLabel{background-color: #00FFFFFF}";
const char kTitleStyle[] =
    "QLabel{background-color: #00FFFFFF; color: #242525; font: normal; font-size: 14px;}";
const char kSubtitleStyle[] =
    "QLabel{background-color: #00FFFFFF; color: #78797A; font: normal; font-size: 11px;}";
const char kButtonStyle[] =
    "QWidget{background-color: #F1F3F4} QWidget[popup=true]{background-color: #DEE0E0; border-radius: 6px;}";
const char kItemStyle[] =
    "QWidget{background-color: #D6D9DB;} QWidget:hover{background-color: #C8CBD1; border-radius: 3px;}";
const char kSeparator[] = " \u2022 ";
const int kRowHeight = 46;

// A label showing a picture at its own size, fixed to it.
QLabel* PictureLabel(const QPixmap& picture, QWidget* parent, bool translucent = false) {
    auto* label = new QLabel(parent);
    if (translucent)
        label->setAttribute(Qt::WA_TranslucentBackground);
    else
        label->setStyleSheet(kPictureStyle);
    label->setPixmap(picture);
    label->setFixedSize(LogicalSize(picture));
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return label;
}

// A label that keeps its space while hidden.
void KeepSpaceWhenHidden(QWidget* widget) {
    // Changes a copy of the present policy, so its fixed directions stay. It must run after
    // PictureLabel(), whose setSizePolicy() call replaces the whole policy and would drop the
    // flag.
    QSizePolicy policy = widget->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    widget->setSizePolicy(policy);
}

CElidedLabel* TextLabel(const char* style, QWidget* parent) {
    auto* label = new CElidedLabel(parent);
    label->setStyleSheet(style);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    return label;
}

// Title above subtitle in a transparent column.
QWidget* TextColumn(QWidget* parent, CElidedLabel*& title, CElidedLabel*& subtitle) {
    auto* column = new QWidget(parent);
    column->setStyleSheet("QWidget{background-color: #00FFFFFF}");
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    title = TextLabel(kTitleStyle, column);
    subtitle = TextLabel(kSubtitleStyle, column);
    layout->addWidget(title);
    layout->addWidget(subtitle);
    return column;
}

}  // namespace

// The table is in order of preference and the first kind found wins: {"tunnel", "direct"} gives
// "[DT] ", since "direct" is tested before "tunnel". Kinds that aren't in the table are ignored.
QString ChannelMarker(const std::set<std::string>& kinds) {
    static const char* const order[][2] = {
        {"direct-quic", "[DQ] "}, {"direct", "[DT] "}, {"natt-quic", "[NQ] "}, {"tunnel", "[T] "}};
    for (const auto& entry : order)
        if (kinds.count(entry[0]))
            return QString::fromLatin1(entry[1]);
    return QString();
}

QString SelectorSubtitle(const std::string& system, const std::set<uint32_t>& monitors, bool sizeKnown,
                         int width, int height) {
    QString monitorText;
    if (monitors.empty())
        monitorText = qtTrId("IDS_MON_NO_SEL");
    else if (monitors.size() == 1)
        monitorText = sizeKnown ? QString::asprintf("%dx%d", width, height) : QString();
    else
        monitorText = qtTrId("IDS_MON_MULTIPLE");
    // The separator comes only with a monitor text: "Linux" and one monitor of 1920 by 1080 give
    // "Linux • 1920x1080", but just "Linux" when that size is unknown.
    QString subtitle = ToQString(system);
    if (!monitorText.isEmpty())
        subtitle += QString::fromUtf8(kSeparator) + monitorText;
    return subtitle;
}

CSelectorMenuButton::CSelectorMenuButton(const std::string& node, const std::set<uint32_t>* monitors,
                                         QWidget* parent, const std::set<std::string>& kinds)
    : QWidget(parent) {
    setStyleSheet(kButtonStyle);
    // A subclass of QWidget doesn't paint a style sheet background by itself; this attribute makes
    // the style draw it.
    setAttribute(Qt::WA_StyledBackground);
    setFixedHeight(kRowHeight);

    icon_ = PictureLabel(LogicalPixmap(":/res/rc/nodes/node_dummy_1_large_100pct.png"), this);
    QWidget* column = TextColumn(this, title_, subtitle_);
    title_->setText(qtTrId("IDS_NODE_NO_SEL"));
    subtitle_->setText(qtTrId("IDS_NODE_UNKNOWN"));

    std::string user, name, system;
    if (!node.empty()) {
        const QPixmap large = NodeIcon(node, true);
        icon_->setPixmap(large);
        // PictureLabel() fixed the label to the dummy picture's size, so the size has to follow
        // the new picture.
        icon_->setFixedSize(LogicalSize(large));
        if (ChatAccess::Get().GetNodeInfo(node, user, name, system)) {
            title_->setText(ToQString(name));
            QString marker;
            if (system.empty()) {
                subtitle_->clear();
            } else {
                const std::set<uint32_t> none;
                const std::set<uint32_t>& shown = monitors ? *monitors : none;
                // Only a single shown monitor has a size to ask for. {2} gives index 2 and a call
                // to GetNodeDisplay(); an empty set or {1, 2} gives -1, and the && below skips the
                // call.
                int index = shown.size() == 1 ? static_cast<int>(*shown.begin()) : -1;
                std::string display;
                int width = 0, height = 0;
                const bool sizeKnown = shown.size() == 1 &&
                                       ChatAccess::Get().GetNodeDisplay(node, index, display, width, height);
                subtitle_->setText(SelectorSubtitle(system, shown, sizeKnown, width, height));
                marker = ChannelMarker(kinds);
            }
            // Rich text, so that a name that looks like markup shows as it is.
            const QString tip = marker + title_->text() + QString::fromUtf8(kSeparator) + subtitle_->text();
            setToolTip(QStringLiteral("<qt>") + tip.toHtmlEscaped() + QStringLiteral("</qt>"));
        }
    }

    arrow_ = PictureLabel(LogicalPixmap(":/res/rc/menu_dropdown_black_100pct.png"), this);
    arrow_->hide();

    layout_ = new QHBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    layout_->addSpacing(6);
    layout_->addWidget(icon_);
    layout_->addSpacing(10);
    layout_->addWidget(column);
    layout_->addSpacing(4);
    layout_->addWidget(arrow_);
    layout_->addSpacing(10);
}

CSelectorMenuButton::~CSelectorMenuButton() = default;

// Only the pointer is stored, so the menu must stay alive while attached. The old menu's signals
// are cut first: it can't change this button's style any more, and attaching the same menu again
// doesn't connect it twice.
void CSelectorMenuButton::SetMenu(QMenu* menu) {
    if (menu_)
        disconnect(menu_, nullptr, this, nullptr);
    menu_ = menu;
    arrow_->setVisible(menu != nullptr);
    if (menu) {
        connect(menu, &QMenu::aboutToShow, this, &CSelectorMenuButton::menuAboutToShow);
        connect(menu, &QMenu::aboutToHide, this, &CSelectorMenuButton::menuAboutToHide);
    }
}

QString CSelectorMenuButton::Title() const {
    return title_->text();
}

QString CSelectorMenuButton::Subtitle() const {
    return subtitle_->text();
}

bool CSelectorMenuButton::ArrowShown() const {
    // isHidden() reports the arrow's own flag; isVisible() would also be false while a parent
    // isn't shown yet.
    return !arrow_->isHidden();
}

void CSelectorMenuButton::menuAboutToShow() {
    SetPopup(true);
}

void CSelectorMenuButton::menuAboutToHide() {
    SetPopup(false);
}

void CSelectorMenuButton::SetPopup(bool popup) {
    // A changed property alone doesn't make Qt match the style sheet again. Unpolishing and
    // polishing does, so the [popup=true] rule starts or stops applying.
    setProperty("popup", popup);
    style()->unpolish(this);
    style()->polish(this);
}

// The menu opens just below the button, at local y 47 for the 46 pixel row. exec() runs its own
// event loop and returns once the menu has closed.
void CSelectorMenuButton::mouseReleaseEvent(QMouseEvent* event) {
    Q_UNUSED(event);
    if (!menu_)
        return;
    // The window may replace this selector while the menu runs; nothing here is touched after.
    menu_->exec(mapToGlobal(QPoint(0, height() + 1)));
}

// With an empty client the row gets no icon or texts: those pointers stay null, which Title() and
// Subtitle() check for.
CSelectorMenuItem::CSelectorMenuItem(const std::string& client, const std::string& node, uint32_t monitor,
                                     QWidget* parent)
    : QWidgetAction(parent), client_(client), node_(node), monitor_(monitor) {
    auto* row = new QWidget(parent);
    row->setStyleSheet(kItemStyle);
    row->setAttribute(Qt::WA_StyledBackground);
    row->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    row->setFixedHeight(kRowHeight);

    check_ = PictureLabel(LogicalPixmap(":/res/rc/menu_item_checked_black_100pct.png"), row);
    check_->hide();
    // The hidden mark keeps its space so that the icons and names of checked and unchecked rows
    // line up.
    KeepSpaceWhenHidden(check_);
    expand_ = PictureLabel(LogicalPixmap(":/res/rc/menu_item_expand_black_100pct.png"), row, true);
    expand_->hide();
    KeepSpaceWhenHidden(expand_);

    layout_ = new QHBoxLayout(row);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    layout_->addSpacing(10);
    layout_->addWidget(check_);
    layout_->addSpacing(8);
    if (!client.empty()) {
        icon_ = PictureLabel(NodeIcon(node, false), row);
        QWidget* column = TextColumn(row, title_, subtitle_);
        title_->setText(qtTrId("IDS_NODE_NO_SEL"));
        subtitle_->setText(qtTrId("IDS_NODE_UNKNOWN"));
        std::string user, name, system;
        if (ChatAccess::Get().GetNodeInfo(node, user, name, system)) {
            title_->setText(ToQString(name));
            if (!system.empty())
                subtitle_->setText(ToQString(system));
        }
        layout_->addWidget(icon_);
        layout_->addSpacing(10);
        layout_->addWidget(column);
    }
    layout_->addSpacing(10);
    layout_->addWidget(expand_);
    layout_->addSpacing(10);
    setDefaultWidget(row);
}

CSelectorMenuItem::~CSelectorMenuItem() = default;

QString CSelectorMenuItem::Title() const {
    return title_ ? title_->text() : QString();
}

QString CSelectorMenuItem::Subtitle() const {
    return subtitle_ ? subtitle_->text() : QString();
}

bool CSelectorMenuItem::CheckShown() const {
    return !check_->isHidden();
}

// QAction::setChecked() isn't virtual, so a call through a QAction pointer changes the state but
// not the mark. The mark is set first, so slots on toggled() already find CheckShown() up to date.
void CSelectorMenuItem::setChecked(bool checked) {
    check_->setVisible(checked);
    QWidgetAction::setChecked(checked);
}
