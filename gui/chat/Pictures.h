#pragma once

#include <QPixmap>
#include <QSize>
#include <QString>

namespace orvandel {
namespace gui {
namespace chat {

// A resource picture for a label: taken through QIcon at the file's own (logical) size, so on a
// high-density screen the "@2x" twin is used. A missing file gives a null pixmap.
QPixmap LogicalPixmap(const QString& path);

// The size a pixmap covers in logical pixels.
QSize LogicalSize(const QPixmap& pixmap);

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
