#pragma once

#include <QLabel>

// Stands in for the remote views in a demo session: paints its picture scaled to its width,
// keeping the aspect ratio, centred vertically. Without a picture only the background shows.
class QDemoLabel : public QLabel {
public:
    using QLabel::QLabel;
    ~QDemoLabel() override;

protected:
    void paintEvent(QPaintEvent* event) override;
};
