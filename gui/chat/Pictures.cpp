#include "gui/chat/Pictures.h"

#include <QIcon>
#include <QImageReader>

namespace orvandel {
namespace gui {
namespace chat {

QPixmap LogicalPixmap(const QString& path) {
    const QSize size = QImageReader(path).size();
    if (!size.isValid())
        return QPixmap();
    return QIcon(path).pixmap(size);
}

QSize LogicalSize(const QPixmap& pixmap) {
    if (pixmap.isNull())
        return QSize(0, 0);
    const qreal ratio = pixmap.devicePixelRatio();
    return QSize(qRound(pixmap.width() / ratio), qRound(pixmap.height() / ratio));
}

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
