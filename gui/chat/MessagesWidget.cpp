#include "gui/chat/MessagesWidget.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QMenu>
#include <QMessageBox>
#include <QScrollBar>
#include <QSettings>
#include <QTimer>

#include <ctime>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gui/chat/ChatAccess.h"
#include "gui/chat/ChatItem.h"
#include "gui/chat/TextItems.h"

namespace orvandel {
namespace gui {
namespace chat {

namespace {

struct LocalDate {
    int day = -1;
    int month = -1;
    int year = -1;
    bool operator!=(const LocalDate& other) const {
        return day != other.day || month != other.month || year != other.year;
    }
};

LocalDate DateOf(int64_t ts) {
    const time_t time = static_cast<time_t>(ts);
    struct tm local;
    LocalDate date;
    if (localtime_r(&time, &local)) {
        date.day = local.tm_mday;
        date.month = local.tm_mon;
        date.year = local.tm_year;
    }
    return date;
}

CChatItem* ItemOf(QListWidget* list, QListWidgetItem* row) {
    return qobject_cast<CChatItem*>(list->itemWidget(row));
}

// The same message for the purpose of keeping its widget.
bool SameMessage(const Message& a, const Message& b) {
    return a.kind == b.kind && a.client_id == b.client_id && a.author_id == b.author_id && a.ts == b.ts;
}

}  // namespace

CMessagesWidget::CMessagesWidget(QWidget* parent) : QListWidget(parent) {
    setStyleSheet(
        "QListWidget{background: #FFFFFF;} QListWidget::item{background: #FFFFFF;} "
        "QListWidget::item:selected{background: #E3E6E8;}");
    setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    verticalScrollBar()->setSingleStep(10);

    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &CMessagesWidget::updateTimerFired);

    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (tracking_)
            follow_ = value == verticalScrollBar()->maximum();
    });

    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &CMessagesWidget::contextMenuRequested);
    connect(this, &QListWidget::itemPressed, this, &CMessagesWidget::itemWasPressed);
}

CMessagesWidget::~CMessagesWidget() = default;

void CMessagesWidget::SetStatus(int) {}

void CMessagesWidget::RestartTimer() {
    timer_->stop();
    timer_->start(100);
}

void CMessagesWidget::SetSpacerHeight(int total) {
    if (!spacer_)
        return;
    const int free = (height() - 1) - total;
    spacer_->setSizeHint(QSize(0, free >= 0 ? free : 1));
}

void CMessagesWidget::SetMessages(const std::list<std::shared_ptr<Message>>& messages) {
    executeDelayedItemsLayout();
    QScrollBar* bar = verticalScrollBar();
    bool at_bottom = bar->value() == bar->maximum();
    const int old_count = count();
    if (old_count > 0 && visualItemRect(item(old_count - 1)).top() <= viewport()->height() - 1)
        at_bottom = true;
    if (tracking_)
        follow_ = at_bottom;
    else
        at_bottom = follow_;

    // Widgets that may show the same message again, by message id.
    std::unordered_map<std::string, CChatItem*> reusable;
    for (int i = 0; i < old_count; ++i) {
        CChatItem* widget = ItemOf(this, item(i));
        if (widget && !qobject_cast<CDateItem*>(widget) && widget->message())
            reusable[widget->message()->msg_id] = widget;
    }

    // The new rows' widgets, date rows included, in order; which of them are old ones.
    std::vector<CChatItem*> widgets;
    std::vector<bool> reused;
    widgets.reserve(messages.size() + 1);
    reused.reserve(messages.size() + 1);
    LocalDate shown;
    for (const auto& message : messages) {
        std::shared_ptr<UserInfo> user;
        auto known = users_.find(message->author_id);
        if (known != users_.end()) {
            user = known->second;
        } else {
            user = std::make_shared<UserInfo>();
            user->user_id = message->author_id;
        }

        if (message->kind != Greeting) {
            const LocalDate date = DateOf(message->ts);
            if (date != shown) {
                auto* row = new CDateItem(this);
                row->SetMessage(message, user);
                widgets.push_back(row);
                reused.push_back(false);
                shown = date;
            }
        }

        CChatItem* widget = nullptr;
        auto old = reusable.find(message->msg_id);
        const bool same = old != reusable.end() && SameMessage(*old->second->message(), *message);
        if (same) {
            widget = old->second;
            reusable.erase(old);  // one row per widget
            widget->SetMessage(message, user);
        } else {
            widget = CreateChatItem(message, user, this);
        }
        if (!widget)
            continue;
        widgets.push_back(widget);
        reused.push_back(same);
    }

    // The old rows that stay where they are: one block, from the first message whose widget is
    // reused on to the first row that differs (a date row counts as the same; it only gets a new
    // widget). The old rows before and behind it go, the new ones come in their place. The view
    // keeps an entry for every row a widget was ever set on, so a widget moved to another row
    // would leave one behind for good: a new message moving every row would leave one per row.
    setUpdatesEnabled(false);
    clearSelection();
    const int old_rows = old_count > 0 ? old_count - 1 : 0;  // behind the spacer
    const int new_rows = static_cast<int>(widgets.size());
    const auto same_row = [&](int old_row, int widget) {
        CChatItem* present = ItemOf(this, item(old_row + 1));
        if (!present)
            return false;
        return qobject_cast<CDateItem*>(widgets[widget]) ? qobject_cast<CDateItem*>(present) != nullptr
                                                         : present == widgets[widget];
    };
    int kept_old = 0, kept_new = 0, kept = 0;  // where the block starts among the old and new rows
    for (int i = 1; i < old_count && !kept; ++i) {
        CChatItem* present = ItemOf(this, item(i));
        for (int j = 0; j < new_rows && !kept; ++j)
            if (present && widgets[j] == present && !qobject_cast<CDateItem*>(present)) {
                kept_old = i - 1;
                kept_new = j;
                kept = 1;
            }
    }
    if (kept) {
        while (kept_old > 0 && kept_new > 0 && same_row(kept_old - 1, kept_new - 1)) {
            --kept_old;
            --kept_new;
            ++kept;
        }
        while (kept_old + kept < old_rows && kept_new + kept < new_rows &&
               same_row(kept_old + kept, kept_new + kept))
            ++kept;
    }

    // An old widget outside the block is on a row that goes, and the view deletes the widget of
    // every row it removes (later, from the event loop): such a message gets a new widget.
    for (int j = 0; j < new_rows; ++j) {
        if (reused[j] && (j < kept_new || j >= kept_new + kept))
            widgets[j] = CreateChatItem(widgets[j]->message(), widgets[j]->user(), this);
        if (!qobject_cast<CDateItem*>(widgets[j]))
            connect(widgets[j], &CChatItem::itemChanged, this, &CMessagesWidget::itemWasChanged,
                    Qt::UniqueConnection);
    }

    // Behind the block first, then in front of it; the new rows of each side are inserted at
    // once: the view lays out all rows for every insertion.
    if (old_count == 0) {
        model()->insertRows(0, new_rows + 1);
        spacer_ = item(0);
        spacer_->setFlags(spacer_->flags() & ~(Qt::ItemIsSelectable | Qt::ItemIsEnabled));
        spacer_->setSizeHint(QSize(0, 0));
        setItemWidget(spacer_, new QWidget);
    } else {
        // Old rows that go take with them their widgets that were not reused.
        const int behind = kept_old + kept + 1;
        if (behind < old_count)
            model()->removeRows(behind, old_count - behind);
        if (new_rows > kept_new + kept)
            model()->insertRows(behind, new_rows - kept_new - kept);
        if (kept_old > 0)
            model()->removeRows(1, kept_old);
        if (kept_new > 0)
            model()->insertRows(1, kept_new);
    }
    int total = 0;
    for (int i = 0; i < new_rows; ++i) {
        QListWidgetItem* row = item(i + 1);
        CChatItem* widget = widgets[i];
        widget->setFixedWidth(width());
        const QSize size = widget->GetSize();
        if (size.isValid())
            row->setSizeHint(size);
        if (itemWidget(row) != widget)
            setItemWidget(row, widget);  // on a kept date row, its old widget goes
        total += size.height();
    }

    SetSpacerHeight(total);
    setUpdatesEnabled(true);
    if (at_bottom)
        scrollToBottom();
    RestartTimer();
}

void CMessagesWidget::SetUser(std::shared_ptr<UserInfo> user) {
    if (!user)
        return;
    users_[user->user_id] = user;
    for (int i = 0; i < count(); ++i) {
        CChatItem* widget = ItemOf(this, item(i));
        if (!widget)
            continue;
        const std::string author = widget->message() ? widget->message()->author_id : std::string();
        if (author == user->user_id)
            widget->SetMessage(nullptr, user);
    }
    RestartTimer();
}

void CMessagesWidget::UpdateLayout() {
    setUpdatesEnabled(false);
    QScrollBar* bar = verticalScrollBar();
    const int value = bar->value();
    const int maximum = bar->maximum();
    if (count() > 0) {
        int total = 0;
        for (int i = 0; i < count(); ++i) {
            QListWidgetItem* row = item(i);
            CChatItem* widget = ItemOf(this, row);
            if (!widget)
                continue;
            widget->setFixedWidth(width());
            const QSize size = widget->GetSize();
            if (size.isValid())
                row->setSizeHint(size);
            total += size.height();
        }
        SetSpacerHeight(total);
    }
    if (tracking_ ? value == maximum : follow_) {
        scrollToBottom();
    } else {
        executeDelayedItemsLayout();
        bar->setValue(value);
    }
    setUpdatesEnabled(true);
}

void CMessagesWidget::resizeEvent(QResizeEvent* event) {
    QListWidget::resizeEvent(event);
    UpdateLayout();
    RestartTimer();
}

void CMessagesWidget::showEvent(QShowEvent* event) {
    QListWidget::showEvent(event);
    // Back from a page in front of it (the chat was away): where the operator left it. The
    // bar moves as the rows are laid out anew on the way; only then is it the operator's again.
    if (follow_) {
        executeDelayedItemsLayout();
        updateGeometries();
        scrollToBottom();
    }
    tracking_ = true;
    RestartTimer();
}

void CMessagesWidget::hideEvent(QHideEvent* event) {
    tracking_ = false;
    QListWidget::hideEvent(event);
}

void CMessagesWidget::updateTimerFired() {
    UpdateLayout();
    updateGeometries();
}

void CMessagesWidget::itemWasPressed(QListWidgetItem*) {
    selectionModel()->clearCurrentIndex();
}

void CMessagesWidget::itemWasChanged() {
    RestartTimer();
}

void CMessagesWidget::contextMenuRequested(const QPoint& p) {
    // The spacer above the rows is empty space, not a row of the timeline.
    QListWidgetItem* under = itemAt(p);
    const QList<QListWidgetItem*> selected = selectedItems();
    if (!under || !ItemOf(this, under) || selected.isEmpty())
        return;

    int own = 0;
    for (QListWidgetItem* row : selected) {
        CChatItem* widget = ItemOf(this, row);
        if (widget && widget->message() && widget->message()->kind == OwnText)
            ++own;
    }

    auto* menu = new QMenu(this);
    menu->addAction(qtTrId("IDS_ITEM_COPY"), this, &CMessagesWidget::actionCopyMessageTriggered);
    menu->addAction(qtTrId("IDS_ITEM_COPY_BODY"), this, &CMessagesWidget::actionCopyMessageBodyTriggered);
    menu->addAction(qtTrId(under->isSelected() ? "IDS_ITEM_DESELECT" : "IDS_ITEM_SELECT"), this,
                    &CMessagesWidget::actionSelectMessageTriggered);
    menu->addAction(qtTrId("IDS_ITEM_SELECT_ALL"), this, &CMessagesWidget::actionSelectAllMessagesTriggered);
    if (own >= 1)
        menu->addAction(qtTrId(own > 1 ? "IDS_ITEM_DELETE_N" : "IDS_ITEM_DELETE_1"), this,
                        &CMessagesWidget::actionDeleteMessageTriggered);
    menu->setStyleSheet(
        "QMenu::item { color: #000000; background-color: #FFFFFF; }QMenu::item:selected { color: #FFFFFF; "
        "background-color: #308CC6; }QMenu::item:disabled { color: #9FA2B5; background-color: #FFFFFF; }");
    menu->exec(viewport()->mapToGlobal(p));
    menu->deleteLater();
}

QString CMessagesWidget::SelectedTexts(bool plain) {
    QString text;
    for (QListWidgetItem* row : selectedItems()) {
        CChatItem* widget = ItemOf(this, row);
        if (widget)
            text += (plain ? widget->GetPlainText() : widget->GetText()) + "\r\n";
    }
    return text;
}

void CMessagesWidget::actionCopyMessageTriggered() {
    const QString text = SelectedTexts(true);
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text);
}

void CMessagesWidget::actionCopyMessageBodyTriggered() {
    const QString text = SelectedTexts(false);
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text);
}

void CMessagesWidget::actionSelectMessageTriggered() {
    for (QListWidgetItem* row : selectedItems()) {
        if (!ItemOf(this, row))
            continue;
        selectionModel()->clearCurrentIndex();
        row->setSelected(!row->isSelected());
    }
}

void CMessagesWidget::actionSelectAllMessagesTriggered() {
    selectAll();
}

void CMessagesWidget::actionDeleteMessageTriggered() {
    // Each id once, in the order first seen: a date row carries its message's id too.
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    for (QListWidgetItem* row : selectedItems()) {
        CChatItem* widget = ItemOf(this, row);
        if (widget && widget->message() && widget->message()->kind == OwnText &&
            seen.insert(widget->message()->msg_id).second)
            ids.push_back(widget->message()->msg_id);
    }
    if (ids.empty())
        return;

    QSettings settings;
    if (!settings.value("confirmDeleteMessages", false).toBool()) {
        QMessageBox box(window());
        box.setWindowTitle("Kestrune Operator");
        box.setIcon(QMessageBox::Warning);
        box.setText(qtTrId(ids.size() >= 2 ? "IDS_DELETE_MSG_N" : "IDS_DELETE_MSG_1"));
        box.setCheckBox(new QCheckBox("In the future, do not show me this dialog box"));
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::No);
        if (box.exec() != QMessageBox::Yes)
            return;
        settings.setValue("confirmDeleteMessages", box.checkBox()->isChecked());
    }
    ChatAccess::Get().DeleteMessages(ids);
}

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
