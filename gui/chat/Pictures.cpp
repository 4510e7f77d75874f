#include "gui/chat/Pictures.h"

#include <QGuiApplication>
#include <QHash>
#include <QIcon>
#include <QPair>
#include <QImageReader>

namespace orvandel {
namespace gui {
namespace chat {

QPixmap LogicalPixmap(const QString& path) {
    // Each picture is read once per screen density: the pages are rebuilt often, and a picture
    // read anew each time is a pixmap of its own that Qt's pixmap cache keeps besides.
    // Pixmaps are made on the GUI thread only, so the table needs no lock.
    static QHash<QPair<QString, qreal>, QPixmap> read;
    const QPair<QString, qreal> key(path, qApp ? qApp->devicePixelRatio() : 1.0);
    auto it = read.constFind(key);
    if (it != read.constEnd())
        return it.value();
    const QSize size = QImageReader(path).size();
    const QPixmap pixmap = size.isValid() ? QIcon(path).pixmap(size) : QPixmap();
    read.insert(key, pixmap);
    return pixmap;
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
