#pragma once

#include <QString>

class QMenu;
class QPushButton;
class QWidget;
class QWidgetAction;

// One entry of the monitor and arrangement menus: a drawn check mark (kept in place when not
// checked) beside a picture with text over it. The entry itself is not checkable.
QWidgetAction* CreateMenuItem(const QString& iconPath, const QString& text, bool checked, QWidget* parent);

// Pictures of a toolbar button for its normal, hovered and pressed look.
struct ButtonImages {
    const char* normal;
    const char* hover;
    const char* pressed;
};

// Gives a drop-down toolbar button its three pictures through its style sheet, without menu
// indicator, and the normal picture's size as icon size and fixed size. A sheet that is already
// set is not set again (that would polish the button and its menus anew).
void StyleDropdownButton(QPushButton* button, const ButtonImages& images);

// Deletes a menu that has been replaced, from the event loop.
void DropMenu(QMenu* menu);
