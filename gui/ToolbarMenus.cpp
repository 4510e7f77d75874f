/*
 * Builds the entries of the toolbar's drop-down menus, dresses the buttons that open them, and
 * disposes of menus no longer in use. An entry is an ordinary row widget wrapped in a widget
 * action, so its look comes from labels and style sheets and not from the menu's own item drawing.
 * Pictures come from resource paths, and their logical sizes fix the sizes of the labels and
 * buttons that show them.
 */
#include "gui/ToolbarMenus.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QWidgetAction>

#include "gui/chat/Pictures.h"

using orvandel::gui::chat::LogicalPixmap;
using orvandel::gui::chat::LogicalSize;

// The check mark is set once from checked and does not follow later changes, so a new state means
// a new entry or a search for the child named "CheckMark".
QWidgetAction* CreateMenuItem(const QString& iconPath, const QString& text, bool checked, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setStyleSheet("QWidget{background-color: #D6D9DB;} QWidget:hover{background-color: #C8CBD1;}");
    auto* layout = new QHBoxLayout(row);

    const QPixmap mark = LogicalPixmap(":/res/rc/menu_item_checked_black_100pct.png");
    auto* check = new QLabel(row);
    check->setObjectName("CheckMark");
    check->setAttribute(Qt::WA_TranslucentBackground);
    check->setPixmap(mark);
    check->setFixedSize(LogicalSize(mark));
    // A hidden mark keeps its width in the layout, so the pictures of checked and unchecked
    // entries line up.
    QSizePolicy policy = check->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    check->setSizePolicy(policy);
    check->setVisible(checked);

    auto* icon = new QLabel(row);
    icon->setObjectName("Picture");
    // A style sheet background adds nothing to a label's size hint, so the size has to be taken
    // from the picture itself.
    icon->setFixedSize(LogicalSize(LogicalPixmap(iconPath)));
    icon->setStyleSheet(
        QString("QLabel{background-color: #00000000; background-image: url(\"%1\");}").arg(iconPath));
    icon->setAlignment(Qt::AlignCenter);
    icon->setText(text);

    layout->addWidget(check);
    layout->addWidget(icon);

    auto* action = new QWidgetAction(parent);
    // The action takes ownership of row, so deleting the action deletes the row with it.
    action->setDefaultWidget(row);
    return action;
}

void StyleDropdownButton(QPushButton* button, const ButtonImages& images) {
    // A pressed button is normally hovered as well, and of two equally specific rules the later
    // one wins, so the pressed rule has to stay after the hover rule.
    const QString sheet = QString(
                              "QWidget{border: none; margin: 0px; padding: 0px;}"
                              "QPushButton{background-image: url(\"%1\");}"
                              "QPushButton:hover{background-image: url(\"%2\")}"
                              "QPushButton:pressed{background-image: url(\"%3\")}"
                              "QPushButton::menu-indicator{image: none;}")
                              .arg(images.normal, images.hover, images.pressed);
    if (button->styleSheet() != sheet)
        button->setStyleSheet(sheet);
    const QSize size = LogicalSize(LogicalPixmap(images.normal));
    button->setIconSize(size);
    button->setFixedSize(size);
}

void DropMenu(QMenu* menu) {
    if (!menu)
        return;
    // One of its entries may be sending its signal now: deleted from the event loop. A closed
    // menu leaves its button at once, so that restyling the button no longer reaches it.
    if (!menu->isVisible())
        menu->setParent(nullptr);
    menu->deleteLater();
}
