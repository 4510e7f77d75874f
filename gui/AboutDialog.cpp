/*
 * Builds the whole dialog in its constructor: a text column with the OK button under it, placed to
 * the right of the icon. Qt's parent links own the widgets and layouts, so the destructor has
 * nothing to free. OK only closes the dialog; deleting it is left to its parent or creator.
 */
#include "gui/AboutDialog.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/chat/Pictures.h"

namespace {

const char kProductName[] = "Kestrune Operator";
const char kCopyright[] = "Copyright \u00A9 2026 Kestrune. All rights reserved.";

}  // namespace

CAboutDialog::CAboutDialog(QWidget* parent) : QDialog(parent) {
    setObjectName("CAboutDialog");
    setFixedWidth(400);
    setFixedHeight(100);
    setWindowTitle(QString("About %1").arg(kProductName));
    setWindowFlags((windowFlags() & ~(Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)) |
                   Qt::CustomizeWindowHint);
    setFixedSize(size());

    auto* column = new QWidget(this);
    auto* column_layout = new QVBoxLayout(column);
    column_layout->setContentsMargins(0, 0, 0, 0);
    column_layout->setSpacing(4);
    // The two-string arg() fills both places in one pass, so a percent sign in the name is not
    // taken for a marker.
    column_layout->addWidget(new QLabel(QString("%1 %2").arg(kProductName, KS_VERSION), column));
    column_layout->addWidget(new QLabel(QString::fromUtf8(kCopyright), column));
    auto* ok = new QPushButton("OK", column);
    column_layout->addWidget(ok, 0, Qt::AlignRight);
    connect(ok, &QPushButton::clicked, this, &QDialog::close);

    auto* icon = new QLabel(this);
    // No icon is set here, so this falls back to a parent's or the application's.
    const QPixmap picture = windowIcon().pixmap(32, 32);
    icon->setPixmap(picture);
    icon->setFixedSize(orvandel::gui::chat::LogicalSize(picture));

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(20, 24, 20, 14);
    layout->setSpacing(10);
    layout->addWidget(icon, 0, Qt::AlignTop);
    layout->addWidget(column);
}

CAboutDialog::~CAboutDialog() = default;
