/*
 * Builds three stacked pages, one that shares a session link and two for a session that is over,
 * and passes the user's actions to a Host. SetLink() reads the link from the host, shows a short
 * form, keeps the full one as a property of the label and gives the host a session query made from
 * it. ForgetLink() ends that link, so copying does nothing until the next SetLink(). Reload() and
 * ContinueWithNewLink() show a loading text and ask the host for a link.
 */
#include "gui/QuickSessionWidget.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimerEvent>
#include <QUrl>
#include <QVBoxLayout>

#include "gui/WindowCalls.h"
#include "gui/chat/ElidedLabel.h"
#include "gui/chat/Pictures.h"
#include "gui/chat/WebPages.h"

using orvandel::gui::chat::CElidedLabel;
using orvandel::gui::chat::LogicalPixmap;
using orvandel::gui::chat::LogicalSize;

namespace {

const char kScheme[] = "https://";
const char kLinkProperty[] = "client-link";

// Hover excludes pressed, so only one of the two rules matches at a time. The end pages' register
// button uses this style too, so a change here shows on all three pages.
const char kCopyButtonStyle[] =
    "QPushButton{background-color: #27C1B6; color: #FFFFFF; font-size: 14px; border: 1px solid #27C1B6; "
    "border-radius: 6px;}"
    "QPushButton:hover:!pressed{background-color: #4CCCC3; color: #FFFFFF; font-size: 14px; border: 1px "
    "solid "
    "#4CCCC3; border-radius: 6px;}"
    "QPushButton:pressed{background-color: #23AEA4; color: #B2E3DF; font-size: 14px; border: 1px solid "
    "#23AEA4; "
    "border-radius: 6px;}";
const char kContinueButtonStyle[] =
    "QPushButton{background-color: #121212; color: #FFFFFF; font-size: 14px; border: 1px solid #6F7877; "
    "border-radius: 6px;}"
    "QPushButton:hover:!pressed{background-color: #121212; color: #FFFFFF; font-size: 14px; border: 1px "
    "solid "
    "#8E9594; border-radius: 6px;}"
    "QPushButton:pressed{background-color: #121212; color: #B7BCBB; font-size: 14px; border: 1px solid "
    "#5B6564; "
    "border-radius: 6px;}";
const char kGreyTextStyle[] = "QLabel{color: #949494; font-size: 13px;}";
const Qt::TextInteractionFlags kLinkInteraction =
    Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard;

// colour is six hex digits without the '#', which the templates add. It is given twice because a
// link in rich text doesn't take its colour from the label's style sheet. One arg() call fills all
// three places, so a '%' with digits inside the url isn't taken for a place marker.
QLabel* LinkLabel(const QString& colour, const char* url, const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setStyleSheet(QString("QLabel{color: #%1; font-size: 13px;}").arg(colour));
    label->setText(QString("<a href=\"%1\" style=\"color:#%2;text-decoration:none;\">%3</a>")
                       .arg(QString::fromLatin1(url), colour, text));
    label->setTextInteractionFlags(kLinkInteraction);
    label->setOpenExternalLinks(true);
    return label;
}

// A row that holds widget between two stretches.
QWidget* CentredRow(QWidget* widget, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addStretch();
    layout->addWidget(widget);
    layout->addStretch();
    return row;
}

QLabel* PictureLabel(const QString& path, QWidget* parent) {
    auto* label = new QLabel(parent);
    const QPixmap pixmap = LogicalPixmap(path);
    label->setPixmap(pixmap);
    label->setFixedSize(LogicalSize(pixmap));
    return label;
}

// sizeof counts the closing zero, so the scheme has 9 - 1 = 8 characters and the loop compares
// indexes 0 to 7. With anyCase only text is lowered, so kScheme has to stay in lower case.
// tolower() is undefined for most negative values, hence the cast to unsigned char.
bool StartsWithScheme(const std::string& text, bool anyCase) {
    if (text.size() < sizeof(kScheme) - 1)
        return false;
    for (size_t i = 0; i + 1 < sizeof(kScheme); ++i) {
        const char c =
            anyCase ? static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))) : text[i];
        if (c != kScheme[i])
            return false;
    }
    return true;
}

// value is read as UTF-8. Letters, digits, '-', '.', '_' and '~' stay and other bytes become '%'
// and two hex digits, so "a&b" gives "a%26b". The result is plain ASCII, and fromLatin1() loses
// nothing.
QString Encoded(const std::string& value) {
    return QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdString(value)));
}

}  // namespace

// host is only borrowed: it must not be null and must stay alive as long as this widget can call
// it.
CQuickSessionWidget::CQuickSessionWidget(Host* host, QWidget* parent) : QStackedWidget(parent), host_(host) {
    // The selector below needs this exact object name. It keeps the gradient off the child
    // widgets, which a bare QWidget rule would reach as well.
    setObjectName("QuickSessionWidget");
    setStyleSheet(
        "QWidget#QuickSessionWidget{background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop: 0 #27C1B6, "
        "stop: "
        "0.5 #111111, stop: 1 #000000)}");
    // This order fixes the page indexes: 0 to share, 1 for an end by the operator, 2 for a denied
    // session. The first page added becomes the current one.
    CreateSharePage();
    CreateEndPage(true);
    CreateEndPage(false);
}

CQuickSessionWidget::~CQuickSessionWidget() = default;

void CQuickSessionWidget::CreateSharePage() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(0);

    const QString header = ":/res/qc/quick_connect_header_100pct.png";
    // Declarations without a selector reach the widget and what lies under it, so the labels in
    // the card get its colour too. link_box has a sheet of its own to differ.
    const char card_style[] = "background-color: #323E3D; border-radius: 16px;";
    auto* card = new QWidget(page);
    // The card is as wide as the header picture, which makes the wrapped texts below break within
    // that width.
    card->setFixedWidth(LogicalSize(LogicalPixmap(header)).width());
    card->setStyleSheet(card_style);
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(0, 0, 0, 0);
    card_layout->setSpacing(0);
    card_layout->addWidget(PictureLabel(header, card));

    auto* inner = new QWidget(card);
    inner->setStyleSheet(card_style);
    auto* inner_layout = new QVBoxLayout(inner);
    inner_layout->setContentsMargins(24, 24, 24, 32);
    inner_layout->setSpacing(0);
    auto* title = new QLabel(qtTrId("IDS_QCW_SHARE"), inner);
    title->setStyleSheet("QLabel{color: #FFFFFF; font-weight: 200; font-size: 22px;}");
    title->setWordWrap(true);
    title->setAlignment(Qt::AlignCenter);
    inner_layout->addWidget(title, 0, Qt::AlignHCenter);
    inner_layout->addSpacing(8);
    auto* subtitle = new QLabel(qtTrId("IDS_QCW_SHARE2"), inner);
    subtitle->setStyleSheet("QLabel{color: #C4C4C4; font-weight: 200; font-size: 12px;}");
    subtitle->setWordWrap(true);
    subtitle->setAlignment(Qt::AlignCenter);
    inner_layout->addWidget(subtitle, 0, Qt::AlignHCenter);
    inner_layout->addSpacing(8);

    auto* link_box = new QWidget(inner);
    link_box->setStyleSheet("background-color: #1E2525; border-radius: 6px;");
    link_box->setFixedHeight(32);
    auto* link_layout = new QHBoxLayout(link_box);
    link_layout->setContentsMargins(12, 0, 10, 0);
    link_layout->setSpacing(8);
    link_label_ = new CElidedLabel(link_box);
    link_label_->setStyleSheet("QLabel{color: #8E9292; font-size: 14px;}");
    link_label_->setText(qtTrId("IDS_QCW_LOADING"));
    link_layout->addWidget(link_label_);
    auto* reload = new QPushButton(link_box);
    reload->setObjectName("ReloadButton");
    reload->setStyleSheet(
        "QPushButton{background-image:url(:/res/qc/reload_normal_100pct.png);}"
        "QPushButton:hover:!pressed{background-image:url(:/res/qc/reload_hover_100pct.png);}"
        "QPushButton:pressed{background-image:url(:/res/qc/reload_pressed_100pct.png);}");
    reload->setFixedSize(LogicalSize(LogicalPixmap(":/res/qc/reload_normal_100pct.png")));
    link_layout->addWidget(reload);
    inner_layout->addWidget(link_box);
    inner_layout->addSpacing(12);

    copy_button_ = new QPushButton(qtTrId("IDS_QCW_COPY"), inner);
    copy_button_->setObjectName("CopyButton");
    copy_button_->setStyleSheet(kCopyButtonStyle);
    copy_button_->setFixedHeight(40);
    inner_layout->addWidget(copy_button_);
    card_layout->addWidget(inner);

    auto* footer = new QLabel(qtTrId("IDS_QCW_FOOTER"), page);
    footer->setStyleSheet(kGreyTextStyle);
    footer->setWordWrap(true);
    footer->setAlignment(Qt::AlignCenter);
    QLabel* reg =
        LinkLabel("27C1B6", orvandel::gui::chat::kSignUpQuickStart, qtTrId("IDS_QCW_REGISTER"), page);
    reg->setObjectName("RegisterLink");
    reg->setAlignment(Qt::AlignCenter);
    QLabel* help =
        LinkLabel("FFFFFF", orvandel::gui::chat::kGettingStartedPage, qtTrId("IDS_QCW_NEED_HELP"), page);
    help->setObjectName("HelpLink");

    layout->addStretch();
    layout->addWidget(CentredRow(card, page));
    layout->addSpacing(20);
    layout->addWidget(CentredRow(footer, page));
    layout->addWidget(reg, 0, Qt::AlignHCenter);
    layout->addStretch();
    layout->addWidget(help, 0, Qt::AlignLeft);

    // With this as the context object, Qt drops the connection when the widget is destroyed, so
    // the lambda can't run on a dead pointer.
    connect(reload, &QPushButton::clicked, this, [this] { Reload(); });
    connect(copy_button_, &QPushButton::clicked, this, [this] { CopyLink(); });
    addWidget(page);
}

void CQuickSessionWidget::CreateEndPage(bool byOperator) {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(0);
    auto* column = new QWidget(page);
    auto* column_layout = new QVBoxLayout(column);
    column_layout->setContentsMargins(0, 0, 0, 0);
    column_layout->setSpacing(0);

    QLabel* icon = PictureLabel(
        byOperator ? ":/res/qc/quick_connect_ended_100pct.png" : ":/res/qc/quick_connect_denied_100pct.png",
        column);
    auto* header = new QLabel(column);
    header->setObjectName("EndHeader");
    header->setStyleSheet("QLabel{color: #FFFFFF; font-weight: 700; font-size: 24px;}");
    header->setWordWrap(true);
    header->setAlignment(Qt::AlignCenter);
    header->setText(byOperator
                        ? qtTrId("IDS_QCW_COMPLETE_HEADER") + " " + qtTrId("IDS_QCW_COMPLETE_HEADER_GRAY")
                        : qtTrId("IDS_QCW_COMPLETE_HEADER_DENIED"));
    auto* text = new QLabel(qtTrId("IDS_QCW_COMPLETE_TEXT"), column);
    text->setStyleSheet(kGreyTextStyle);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);

    auto* grid_widget = new QWidget(column);
    auto* grid = new QGridLayout(grid_widget);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(12);
    static const struct {
        const char* id;
        const char* colour;
    } features[] = {
        {"IDS_QCW_COMPLETE_FEATURE1", "F09B80"}, {"IDS_QCW_COMPLETE_FEATURE2", "FFD5A2"},
        {"IDS_QCW_COMPLETE_FEATURE3", "ABD8FF"}, {"IDS_QCW_COMPLETE_FEATURE4", "ABFFE6"},
        {"IDS_QCW_COMPLETE_FEATURE5", "DCA2FF"}, {"IDS_QCW_COMPLETE_FEATURE6", "949494"},
    };
    const int count = static_cast<int>(sizeof(features) / sizeof(features[0]));
    for (int i = 0; i < count; ++i) {
        auto* label = new QLabel(grid_widget);
        // Whichever entry comes last becomes the link to the features page, so a new plain feature
        // has to go before it in the table.
        if (i + 1 < count) {
            label->setStyleSheet(QString("QLabel{color: #%1; font-size: 13px;}").arg(features[i].colour));
            label->setText(QString::fromUtf8("\u25C6 ") + qtTrId(features[i].id));
        } else {
            label->setStyleSheet("QLabel{color: #FFFFFF; font-size: 13px;}");
            label->setText(
                QString::fromUtf8("\u2197 <a href=\"%1\" style=\"color:#FFFFFF;\">%2</a>")
                    .arg(QString::fromLatin1(orvandel::gui::chat::kFeaturesPage), qtTrId(features[i].id)));
            label->setTextInteractionFlags(kLinkInteraction);
            label->setOpenExternalLinks(true);
        }
        // Two columns, filled row by row: i = 3 goes to row 1, column 1, and i = 5 to row 2,
        // column 1.
        grid->addWidget(label, i / 2, i % 2);
    }
    // This has to follow the loop, as the hint depends on the labels in the grid. It makes the
    // header and text wrap to the grid's width and the buttons fill it.
    column->setFixedWidth(grid_widget->sizeHint().width());

    auto* reg = new QPushButton(qtTrId("IDS_QCW_COMPLETE_REGISTER"), column);
    reg->setObjectName("RegisterButton");
    reg->setStyleSheet(kCopyButtonStyle);
    reg->setFixedHeight(40);
    connect(reg, &QPushButton::clicked, this, [this] { OpenSignUp(); });

    auto* or_row = new QWidget(column);
    auto* or_layout = new QHBoxLayout(or_row);
    or_layout->setContentsMargins(0, 0, 0, 0);
    or_layout->setSpacing(0);
    for (int i = 0; i < 2; ++i) {
        auto* line = new QFrame(or_row);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        or_layout->addWidget(line, 1);
        if (i == 0) {
            auto* word = new QLabel(" or ", or_row);
            word->setStyleSheet(kGreyTextStyle);
            word->setAlignment(Qt::AlignCenter);
            or_layout->addWidget(word);
        }
    }

    auto* cont = new QPushButton(qtTrId("IDS_QCW_COMPLETE_CLOSE"), column);
    cont->setObjectName("ContinueButton");
    cont->setStyleSheet(kContinueButtonStyle);
    cont->setFixedHeight(40);
    connect(cont, &QPushButton::clicked, this, [this] { ContinueWithNewLink(); });

    column_layout->addWidget(icon, 0, Qt::AlignHCenter);
    column_layout->addSpacing(24);
    column_layout->addWidget(header);
    column_layout->addSpacing(12);
    column_layout->addWidget(text);
    column_layout->addSpacing(12);
    column_layout->addWidget(grid_widget);
    column_layout->addSpacing(24);
    column_layout->addWidget(reg);
    column_layout->addSpacing(10);
    column_layout->addWidget(or_row);
    column_layout->addSpacing(10);
    column_layout->addWidget(cont);

    layout->addStretch();
    layout->addWidget(CentredRow(column, page));
    layout->addStretch();
    addWidget(page);
}

// Drops the scheme and then, after the first slash, everything up to and including the first '='.
// "host/x?id=ab12" has its slash at 4 and its '=' at 9, so it becomes "host/" + "ab12". An '='
// before the slash doesn't count, and a text with no slash, or no '=' after it, stays whole.
QString CQuickSessionWidget::DisplayText(const std::string& link) {
    std::string text = StartsWithScheme(link, true) ? link.substr(sizeof(kScheme) - 1) : link;
    const size_t slash = text.find('/');
    if (slash != std::string::npos) {
        const size_t equals = text.find('=', slash);
        if (equals != std::string::npos)
            text = text.substr(0, slash + 1) + text.substr(equals + 1);
    }
    return QString::fromStdString(text);
}

// The server is what precedes the link's first slash, or all of it without one. For the request
// id, the token "abcdefghijkl" and a link of 30 bytes give "abcdefghij", a '-' and the link's
// bytes 20 to 29. A single arg() call fills the places, since the encoded values can hold '%' and
// digits, which a chained call could take for a place marker.
std::string CQuickSessionWidget::SessionUrl(const std::string& link, const std::string& token,
                                            int64_t client_id) {
    std::string server = StartsWithScheme(link, false) ? link.substr(sizeof(kScheme) - 1) : link;
    server = server.substr(0, server.find('/'));
    // A link shorter than ten bytes gives all of itself.
    const std::string request_id =
        token.substr(0, 10) + "-" + link.substr(link.size() > 10 ? link.size() - 10 : 0);
    // The values are encoded: a '&', '#' or '%' in one would otherwise split or change it.
    return QString("server=%1&token=%2&client_id=%3&request_id=%4&quick=1")
        .arg(Encoded(server), Encoded(token), QString::number(client_id), Encoded(request_id))
        .toStdString();
}

// An empty link clears the label and the property and gives the host no query to process.
// link_ended_ is reset even then, and CopyLink() stops at the empty text instead.
void CQuickSessionWidget::SetLink() {
    const std::string link = host_->Calls().link();
    link_label_->setText(DisplayText(link));
    link_label_->setProperty(kLinkProperty, QString::fromStdString(link));
    link_ended_ = false;
    if (link.empty())
        return;
    host_->ReprocessUrl(SessionUrl(link, host_->Calls().token(), host_->Calls().client_id()));
}

// Emptying the property isn't enough to stop a copy: CopyLink() falls back to the label's text and
// would put the loading text on the clipboard. link_ended_ prevents that.
void CQuickSessionWidget::ForgetLink() {
    link_label_->setText(qtTrId("IDS_QCW_LOADING"));
    link_label_->setProperty(kLinkProperty, QString());
    link_ended_ = true;
}

// The loading text is set before the host is called, so that it can't overwrite a link if the host
// calls SetLink() from within RefreshLink(). The property and link_ended_ are left alone.
void CQuickSessionWidget::Reload() {
    link_label_->setText(qtTrId("IDS_QCW_LOADING"));
    host_->RefreshLink();
}

void CQuickSessionWidget::CopyLink() {
    // A reload keeps a live link to copy until the next one; an ended session's link is over.
    if (link_ended_)
        return;
    QString text = link_label_->property(kLinkProperty).toString();
    if (text.isEmpty())
        text = link_label_->text();
    // Nothing to copy leaves the button as it is, a running restore included.
    if (text.isEmpty())
        return;
    // A second click while the button still says copied starts the full time again. If the old
    // timer weren't stopped, its id would be lost and it would go on ticking.
    if (copy_timer_) {
        killTimer(copy_timer_);
        copy_timer_ = 0;
    }
    QApplication::clipboard()->setText(text, QClipboard::Clipboard);
    copy_button_->setText(qtTrId("IDS_QCW_COPIED"));
    copy_timer_ = startTimer(kCopiedMs, Qt::CoarseTimer);
}

void CQuickSessionWidget::OpenSignUp() {
    QDesktopServices::openUrl(QUrl(QString::fromLatin1(orvandel::gui::chat::kSignUpQuickFinished)));
}

// The loading text goes first for the same reason as in Reload(). link_ended_ isn't touched, so an
// ended link can't be copied until SetLink() runs.
void CQuickSessionWidget::ContinueWithNewLink() {
    link_label_->setText(qtTrId("IDS_QCW_LOADING"));
    host_->NewQuickLink();
}

// A timer from startTimer() repeats until it is killed, so the first tick has to stop it. Zero
// stands for no running timer, as Qt's timer ids are never zero. Ticks with another id are
// ignored.
void CQuickSessionWidget::timerEvent(QTimerEvent* event) {
    if (!copy_timer_ || event->timerId() != copy_timer_)
        return;
    killTimer(copy_timer_);
    copy_timer_ = 0;
    copy_button_->setText(qtTrId("IDS_QCW_COPY"));
}
