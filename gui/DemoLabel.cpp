/*
 * Replaces QLabel's own painting with one scaled drawing.
 */
#include "gui/DemoLabel.h"

#include <QPainter>
#include <QPixmap>

QDemoLabel::~QDemoLabel() = default;

void QDemoLabel::paintEvent(QPaintEvent*) {
    const QPixmap picture = pixmap(Qt::ReturnByValue);
    if (picture.isNull())
        return;
    const double aspect = static_cast<double>(picture.width()) / picture.height();
    const int w = width();
    const int h = static_cast<int>(w / aspect);
    // A 200x100 picture in a 300x250 label gives h 150 and y 50; if h exceeds the height, y is
    // negative and both ends are cropped.
    const int y = (height() - h) / 2;
    QPainter painter(this);
    painter.drawPixmap(QRect(0, y, w, h), picture);
}
