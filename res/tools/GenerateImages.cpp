// Draws every picture of the console's resources with flat shapes, at its logical size and at
// twice that ("@2x"), and writes the resource list "images.qrc" beside them.
//
//   QT_QPA_PLATFORM=offscreen build/res/tools/ks_res_generate res
//
// The output folder gets chat/, chat/balls/, chat/faces/, chat/throbber/, qc/, rc/, rc/nodes/
// and ks-operator.png. Running it again rewrites the same files.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>
#include <QtMath>

#include <cstdio>
#include <functional>
#include <vector>

namespace {

using Draw = std::function<void(QPainter&, qreal w, qreal h)>;

struct Picture {
    QString path;  // relative to the output folder, with its ".png"
    int w;
    int h;
    Draw draw;
};

const QColor kTeal("#27C1B6");
const QColor kRed("#FA5F55");
const QColor kDark("#2E2F30");
const QColor kGrey("#696B6C");
const QColor kLight("#C4C4C4");
const QColor kToolbar("#3A3F44");
const QColor kToolbarHi("#4E555B");
const QColor kToolbarOn("#1E2525");

void Disc(QPainter& p, const QRectF& r, const QColor& c) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(r);
}

void Box(QPainter& p, const QRectF& r, const QColor& c, qreal radius) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(r, radius, radius);
}

void Stroke(QPainter& p, const QColor& c, qreal width) {
    p.setPen(QPen(c, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
}

void Check(QPainter& p, const QRectF& r, const QColor& c, qreal width) {
    Stroke(p, c, width);
    QPainterPath path;
    path.moveTo(r.left() + r.width() * 0.15, r.top() + r.height() * 0.55);
    path.lineTo(r.left() + r.width() * 0.42, r.top() + r.height() * 0.8);
    path.lineTo(r.left() + r.width() * 0.85, r.top() + r.height() * 0.22);
    p.drawPath(path);
}

// A downward chevron centred in r.
void Chevron(QPainter& p, const QRectF& r, const QColor& c, qreal width, bool down = true) {
    Stroke(p, c, width);
    QPainterPath path;
    const qreal top = down ? 0.35 : 0.65, bottom = down ? 0.65 : 0.35;
    path.moveTo(r.left() + r.width() * 0.25, r.top() + r.height() * top);
    path.lineTo(r.center().x(), r.top() + r.height() * bottom);
    path.lineTo(r.left() + r.width() * 0.75, r.top() + r.height() * top);
    p.drawPath(path);
}

// A screen: a frame with a stand.
void Screen(QPainter& p, const QRectF& r, const QColor& c, qreal width) {
    Stroke(p, c, width);
    const QRectF body(r.left(), r.top(), r.width(), r.height() * 0.72);
    p.drawRoundedRect(body, width, width);
    p.drawLine(QPointF(r.center().x(), body.bottom()), QPointF(r.center().x(), r.bottom() - width / 2));
    p.drawLine(QPointF(r.left() + r.width() * 0.3, r.bottom() - width / 2),
               QPointF(r.right() - r.width() * 0.3, r.bottom() - width / 2));
}

// The product mark: a bird's wing in a circle.
void Mark(QPainter& p, const QRectF& r, const QColor& ground, const QColor& wing) {
    Disc(p, r, ground);
    QPainterPath path;
    const qreal x = r.left(), y = r.top(), w = r.width(), h = r.height();
    path.moveTo(x + w * 0.2, y + h * 0.62);
    path.quadTo(x + w * 0.5, y + h * 0.15, x + w * 0.82, y + h * 0.3);
    path.quadTo(x + w * 0.58, y + h * 0.45, x + w * 0.5, y + h * 0.8);
    path.quadTo(x + w * 0.4, y + h * 0.62, x + w * 0.2, y + h * 0.62);
    p.setPen(Qt::NoPen);
    p.setBrush(wing);
    p.drawPath(path);
}

// A round face: a coloured disc with two eyes and a smile.
void Face(QPainter& p, qreal w, qreal h, const QColor& c) {
    const QRectF r(0, 0, w, h);
    Disc(p, r, c);
    Disc(p, QRectF(w * 0.3, h * 0.34, w * 0.1, h * 0.12), Qt::white);
    Disc(p, QRectF(w * 0.6, h * 0.34, w * 0.1, h * 0.12), Qt::white);
    Stroke(p, Qt::white, w * 0.06);
    p.drawArc(QRectF(w * 0.28, h * 0.4, w * 0.44, h * 0.34), 200 * 16, 140 * 16);
}

// A robot's head.
void Bot(QPainter& p, qreal w, qreal h, const QColor& c) {
    Box(p, QRectF(w * 0.12, h * 0.25, w * 0.76, h * 0.65), c, w * 0.15);
    Disc(p, QRectF(w * 0.42, 0, w * 0.16, h * 0.16), c);
    p.fillRect(QRectF(w * 0.47, h * 0.1, w * 0.06, h * 0.18), c);
    Disc(p, QRectF(w * 0.28, h * 0.45, w * 0.14, h * 0.14), Qt::white);
    Disc(p, QRectF(w * 0.58, h * 0.45, w * 0.14, h * 0.14), Qt::white);
}

// One of eight dots in a ring; frame picks the darkest, the others fade behind it.
void Throbber(QPainter& p, qreal w, qreal h, int frame) {
    const qreal dot = w * 0.2, radius = w / 2 - dot / 2;
    for (int i = 0; i < 8; ++i) {
        const int age = (frame - i + 8) % 8;
        QColor c = kTeal;
        c.setAlphaF(1.0 - age * 0.11);
        const qreal a = i * M_PI / 4 - M_PI / 2;
        const QPointF centre(w / 2 + radius * qCos(a), h / 2 + radius * qSin(a));
        Disc(p, QRectF(centre.x() - dot / 2, centre.y() - dot / 2, dot, dot), c);
    }
}

// A toolbar button: flat ground by state, a glyph in the middle, an optional drop-down arrow.
enum class Look { Normal, Hover, Pressed };

QColor Ground(Look look) {
    switch (look) {
        case Look::Hover:
            return kToolbarHi;
        case Look::Pressed:
            return kToolbarOn;
        default:
            return kToolbar;
    }
}

Draw ToolButton(Look look, std::function<void(QPainter&, const QRectF&)> glyph, bool arrow) {
    return [=](QPainter& p, qreal w, qreal h) {
        Box(p, QRectF(1, 1, w - 2, h - 2), Ground(look), 4);
        const qreal side = h * 0.55;
        const qreal left = arrow ? (w - 12 - side) / 2 : (w - side) / 2;
        glyph(p, QRectF(left, (h - side) / 2, side, side));
        if (arrow)
            Chevron(p, QRectF(w - 16, h / 2 - 4, 10, 8), Qt::white, 1.5);
    };
}

void SingleView(QPainter& p, const QRectF& r, const QColor& c) {
    Stroke(p, c, 1.5);
    p.drawRect(r.adjusted(1, 2, -1, -2));
}

// The split arrangements as the window lays the views out: "split vertically" stacks them top
// to bottom (two panes, one above the other), "split horizontally" puts them side by side.
void SplitVertical(QPainter& p, const QRectF& r, const QColor& c) {
    SingleView(p, r, c);
    p.drawLine(QPointF(r.left() + 1, r.center().y()), QPointF(r.right() - 1, r.center().y()));
}

void SplitHorizontal(QPainter& p, const QRectF& r, const QColor& c) {
    SingleView(p, r, c);
    p.drawLine(QPointF(r.center().x(), r.top() + 2), QPointF(r.center().x(), r.bottom() - 2));
}

void Monitors(QPainter& p, const QRectF& r, const QColor& c) {
    Screen(p, r.adjusted(r.width() * 0.25, 0, 0, -r.height() * 0.25), c, 1.5);
    Screen(p, r.adjusted(0, r.height() * 0.25, -r.width() * 0.25, 0), c, 1.5);
}

void Gear(QPainter& p, const QRectF& r, const QColor& c) {
    const QPointF centre = r.center();
    const qreal outer = r.width() / 2, inner = outer * 0.7;
    QPainterPath path;
    for (int i = 0; i < 16; ++i) {
        const qreal a = i * M_PI / 8;
        const qreal radius = (i / 1) % 2 ? inner : outer;
        const QPointF point(centre.x() + radius * qCos(a), centre.y() + radius * qSin(a));
        if (i == 0)
            path.moveTo(point);
        else
            path.lineTo(point);
    }
    path.closeSubpath();
    path.addEllipse(centre, outer * 0.3, outer * 0.3);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.setRenderHint(QPainter::Antialiasing);
    p.drawPath(path);
}

// A speech bubble, with a red dot for unread messages.
void Bubble(QPainter& p, const QRectF& r, const QColor& c, bool unread) {
    Stroke(p, c, 1.5);
    QPainterPath path;
    path.addRoundedRect(r.adjusted(0, 0, 0, -r.height() * 0.25), 3, 3);
    path.moveTo(r.left() + r.width() * 0.25, r.bottom() - r.height() * 0.25);
    path.lineTo(r.left() + r.width() * 0.2, r.bottom());
    path.lineTo(r.left() + r.width() * 0.45, r.bottom() - r.height() * 0.25);
    p.drawPath(path);
    if (unread)
        Disc(p, QRectF(r.right() - 5, r.top() - 3, 8, 8), kRed);
}

std::vector<Picture> Pictures() {
    std::vector<Picture> list;
    auto add = [&](const QString& path, int w, int h, Draw draw) { list.push_back({path, w, h, draw}); };

    // Chat pane.
    add("chat/error_icon.png", 32, 32, [](QPainter& p, qreal w, qreal h) {
        Disc(p, QRectF(0, 0, w, h), kRed);
        p.fillRect(QRectF(w * 0.44, h * 0.2, w * 0.12, h * 0.4), Qt::white);
        Disc(p, QRectF(w * 0.43, h * 0.67, w * 0.14, h * 0.14), Qt::white);
    });
    add("chat/accessibility_100pct.png", 26, 26, [](QPainter& p, qreal w, qreal h) {
        Box(p, QRectF(0, 0, w, h), QColor("#3D8BFD"), w * 0.22);
        Disc(p, QRectF(w * 0.42, h * 0.14, w * 0.16, h * 0.16), Qt::white);
        Stroke(p, Qt::white, w * 0.08);
        p.drawLine(QPointF(w * 0.22, h * 0.38), QPointF(w * 0.78, h * 0.38));
        p.drawLine(QPointF(w * 0.5, h * 0.38), QPointF(w * 0.5, h * 0.62));
        p.drawLine(QPointF(w * 0.5, h * 0.62), QPointF(w * 0.34, h * 0.86));
        p.drawLine(QPointF(w * 0.5, h * 0.62), QPointF(w * 0.66, h * 0.86));
    });
    add("chat/screenrecording_100pct.png", 26, 26, [](QPainter& p, qreal w, qreal h) {
        Box(p, QRectF(0, 0, w, h), kDark, w * 0.22);
        Stroke(p, Qt::white, w * 0.07);
        p.drawEllipse(QRectF(w * 0.2, h * 0.2, w * 0.6, h * 0.6));
        Disc(p, QRectF(w * 0.36, h * 0.36, w * 0.28, h * 0.28), kRed);
    });
    add("chat/avatar_bot_100pct.png", 40, 40, [](QPainter& p, qreal w, qreal h) {
        Disc(p, QRectF(0, 0, w, h), QColor("#E8F7F6"));
        p.translate(w * 0.2, h * 0.2);
        Bot(p, w * 0.6, h * 0.6, kTeal);
    });
    add("chat/bot_blue_100pct.png", 16, 16,
        [](QPainter& p, qreal w, qreal h) { Bot(p, w, h, QColor("#3D8BFD")); });
    add("chat/bot_red_100pct.png", 16, 16, [](QPainter& p, qreal w, qreal h) { Bot(p, w, h, kRed); });
    add("chat/btn_chat_send_normal.png", 32, 32, [](QPainter& p, qreal w, qreal h) {
        Disc(p, QRectF(0, 0, w, h), kTeal);
        QPainterPath arrow;
        arrow.moveTo(w * 0.28, h * 0.28);
        arrow.lineTo(w * 0.76, h * 0.5);
        arrow.lineTo(w * 0.28, h * 0.72);
        arrow.lineTo(w * 0.36, h * 0.5);
        arrow.closeSubpath();
        p.setBrush(Qt::white);
        p.drawPath(arrow);
    });
    add("chat/btn_chat_send_disabled.png", 32, 32, [](QPainter& p, qreal w, qreal h) {
        Disc(p, QRectF(0, 0, w, h), kLight);
        QPainterPath arrow;
        arrow.moveTo(w * 0.28, h * 0.28);
        arrow.lineTo(w * 0.76, h * 0.5);
        arrow.lineTo(w * 0.28, h * 0.72);
        arrow.lineTo(w * 0.36, h * 0.5);
        arrow.closeSubpath();
        p.setBrush(Qt::white);
        p.drawPath(arrow);
    });
    add("chat/check_100pct.png", 16, 16, [](QPainter& p, qreal w, qreal h) {
        Disc(p, QRectF(0, 0, w, h), kTeal);
        Check(p, QRectF(w * 0.15, h * 0.15, w * 0.7, h * 0.7), Qt::white, w * 0.12);
    });
    add("chat/switch_100pct.png", 32, 18, [](QPainter& p, qreal w, qreal h) {
        Box(p, QRectF(0, 0, w, h), QColor("#34C759"), h / 2);
        Disc(p, QRectF(w - h + 2, 2, h - 4, h - 4), Qt::white);
    });
    add("chat/instruction_expand_100pct.png", 20, 20, [](QPainter& p, qreal w, qreal h) {
        Disc(p, QRectF(0, 0, w, h), QColor("#ECEAEE"));
        Chevron(p, QRectF(w * 0.2, h * 0.25, w * 0.6, h * 0.5), kGrey, w * 0.1, true);
    });
    add("chat/instruction_collapse_100pct.png", 20, 20, [](QPainter& p, qreal w, qreal h) {
        Disc(p, QRectF(0, 0, w, h), QColor("#ECEAEE"));
        Chevron(p, QRectF(w * 0.2, h * 0.25, w * 0.6, h * 0.5), kGrey, w * 0.1, false);
    });
    add("chat/ks2_logo_small_100pct.png", 29, 29,
        [](QPainter& p, qreal w, qreal h) { Mark(p, QRectF(0, 0, w, h), kTeal, Qt::white); });

    // Node balls (small) and node pictures (large), seven colours.
    const QColor nodeColours[7] = {QColor("#F09B80"), QColor("#FFB54C"), QColor("#5DADE2"), QColor("#27C1B6"),
                                   QColor("#A569BD"), QColor("#58D68D"), QColor("#949494")};
    for (int i = 0; i < 7; ++i) {
        const QColor c = nodeColours[i];
        add(QString("chat/balls/ball%1_100pct.png").arg(i + 1), 20, 20, [c](QPainter& p, qreal w, qreal h) {
            Disc(p, QRectF(0, 0, w, h), Qt::white);
            Disc(p, QRectF(2, 2, w - 4, h - 4), c);
        });
        add(QString("rc/nodes/node_dummy_%1_large_100pct.png").arg(i + 1), 48, 48,
            [c](QPainter& p, qreal w, qreal h) {
                Box(p, QRectF(0, 0, w, h), c, w * 0.2);
                Screen(p, QRectF(w * 0.22, h * 0.25, w * 0.56, h * 0.5), Qt::white, w * 0.05);
            });
    }

    // Default avatars, 40 by 40 and large 82 by 82.
    const struct {
        const char* name;
        const char* colour;
    } faces[8] = {{"Yellow", "#F4C430"}, {"Orange", "#FF9F43"}, {"Red", "#FA5F55"},   {"Violet", "#9B59B6"},
                  {"Blue", "#3D8BFD"},   {"Teal", "#27C1B6"},   {"Green", "#4CAF50"}, {"Gray", "#949494"}};
    for (const auto& face : faces) {
        const QColor c(face.colour);
        add(QString("chat/faces/Chat%1_100pct.png").arg(face.name), 40, 40,
            [c](QPainter& p, qreal w, qreal h) { Face(p, w, h, c); });
        add(QString("chat/faces/Chat%1Large_100pct.png").arg(face.name), 82, 82,
            [c](QPainter& p, qreal w, qreal h) { Face(p, w, h, c); });
    }

    // Busy indicator, eight frames.
    for (int i = 0; i < 8; ++i)
        add(QString("chat/throbber/loading%1.png").arg(i + 1), 24, 24,
            [i](QPainter& p, qreal w, qreal h) { Throbber(p, w, h, i); });

    // Quick-connect page.
    add("qc/quick_connect_header_100pct.png", 311, 140, [](QPainter& p, qreal w, qreal h) {
        Box(p, QRectF(w * 0.1, h * 0.12, w * 0.5, h * 0.7), QColor("#1E2525"), 10);
        Screen(p, QRectF(w * 0.16, h * 0.22, w * 0.38, h * 0.5), kLight, 3);
        Box(p, QRectF(w * 0.5, h * 0.3, w * 0.4, h * 0.55), QColor("#2B3333"), 10);
        Screen(p, QRectF(w * 0.56, h * 0.4, w * 0.28, h * 0.36), kTeal, 3);
        Stroke(p, kTeal, 3);
        p.drawLine(QPointF(w * 0.42, h * 0.9), QPointF(w * 0.58, h * 0.9));
        Disc(p, QRectF(w * 0.4, h * 0.87, 6, 6), kTeal);
        Disc(p, QRectF(w * 0.58, h * 0.87, 6, 6), kTeal);
    });
    const struct {
        const char* name;
        const char* colour;
    } reloads[3] = {{"normal", "#8E9292"}, {"hover", "#FFFFFF"}, {"pressed", "#27C1B6"}};
    for (const auto& reload : reloads) {
        const QColor c(reload.colour);
        add(QString("qc/reload_%1_100pct.png").arg(reload.name), 18, 15, [c](QPainter& p, qreal w, qreal h) {
            Stroke(p, c, 1.6);
            const QRectF ring(w / 2 - 6, h / 2 - 6, 12, 12);
            p.drawArc(ring, 60 * 16, 280 * 16);
            QPainterPath head;
            head.moveTo(w / 2 + 1, h / 2 - 8.5);
            head.lineTo(w / 2 + 5, h / 2 - 5.5);
            head.lineTo(w / 2 + 1, h / 2 - 2.5);
            p.setBrush(c);
            p.setPen(Qt::NoPen);
            p.drawPath(head);
        });
    }
    add("qc/quick_connect_ended_100pct.png", 74, 67, [](QPainter& p, qreal w, qreal h) {
        Disc(p, QRectF((w - h) / 2, 0, h, h), kTeal);
        Check(p, QRectF((w - h) / 2 + h * 0.22, h * 0.22, h * 0.56, h * 0.56), Qt::white, h * 0.08);
    });
    add("qc/quick_connect_denied_100pct.png", 74, 67, [](QPainter& p, qreal w, qreal h) {
        Disc(p, QRectF((w - h) / 2, 0, h, h), kRed);
        Stroke(p, Qt::white, h * 0.08);
        const qreal l = w / 2 - h * 0.2, r = w / 2 + h * 0.2;
        p.drawLine(QPointF(l, h * 0.3), QPointF(r, h * 0.7));
        p.drawLine(QPointF(r, h * 0.3), QPointF(l, h * 0.7));
    });

    // Remote-view toolbar.
    const QColor white(Qt::white);
    add("rc/btn_end_session_100pct.png", 104, 32, [](QPainter& p, qreal w, qreal h) {
        Box(p, QRectF(1, 1, w - 2, h - 2), kRed, 4);
        Stroke(p, Qt::white, 2);
        const QRectF r(w / 2 - 8, h / 2 - 8, 16, 16);
        p.drawArc(r, 120 * 16, 300 * 16);
        p.drawLine(QPointF(w / 2, h / 2 - 10), QPointF(w / 2, h / 2 - 1));
    });
    add("rc/btn_chat_checked_1_100pct.png", 40, 32,
        ToolButton(
            Look::Pressed, [white](QPainter& p, const QRectF& r) { Bubble(p, r, white, false); }, false));
    add("rc/btn_chat_unchecked_1_100pct.png", 40, 32,
        ToolButton(
            Look::Normal, [white](QPainter& p, const QRectF& r) { Bubble(p, r, white, false); }, false));
    add("rc/btn_chat_unchecked_2_100pct.png", 40, 32,
        ToolButton(
            Look::Normal, [white](QPainter& p, const QRectF& r) { Bubble(p, r, white, true); }, false));
    add("rc/btn_settings_checked_100pct.png", 40, 32,
        ToolButton(
            Look::Pressed, [white](QPainter& p, const QRectF& r) { Gear(p, r, white); }, false));
    add("rc/btn_settings_unchecked_100pct.png", 40, 32,
        ToolButton(
            Look::Normal, [white](QPainter& p, const QRectF& r) { Gear(p, r, white); }, false));
    add("rc/btn_monitor_checked_100pct.png", 32, 32,
        [](QPainter& p, qreal w, qreal h) { Box(p, QRectF(1, 1, w - 2, h - 2), kTeal, 4); });
    add("rc/btn_monitor_unchecked_100pct.png", 32, 32,
        [](QPainter& p, qreal w, qreal h) { Box(p, QRectF(1, 1, w - 2, h - 2), kToolbar, 4); });
    const struct {
        const char* name;
        Look look;
    } looks[3] = {{"unchecked", Look::Normal}, {"highlight", Look::Hover}, {"checked", Look::Pressed}};
    for (const auto& look : looks) {
        add(QString("rc/btn_monitor_dropdown_%1_100pct.png").arg(look.name), 52, 32,
            ToolButton(
                look.look, [](QPainter&, const QRectF&) {}, true));
        add(QString("rc/btn_monitors_dropdown_%1_100pct.png").arg(look.name), 52, 32,
            ToolButton(
                look.look, [white](QPainter& p, const QRectF& r) { Monitors(p, r, white); }, true));
        add(QString("rc/btn_single_view_dropdown_%1_100pct.png").arg(look.name), 52, 32,
            ToolButton(
                look.look, [white](QPainter& p, const QRectF& r) { SingleView(p, r, white); }, true));
        add(QString("rc/btn_split_vert_dropdown_%1_100pct.png").arg(look.name), 52, 32,
            ToolButton(
                look.look, [white](QPainter& p, const QRectF& r) { SplitVertical(p, r, white); }, true));
        add(QString("rc/btn_split_horz_dropdown_%1_100pct.png").arg(look.name), 52, 32,
            ToolButton(
                look.look, [white](QPainter& p, const QRectF& r) { SplitHorizontal(p, r, white); }, true));
    }
    add("rc/button_splitter_100pct.png", 9, 32, [](QPainter& p, qreal w, qreal h) {
        p.fillRect(QRectF(w / 2 - 0.5, h * 0.2, 1, h * 0.6), QColor("#5B6564"));
    });
    add("rc/menu_dropdown_black_100pct.png", 12, 8,
        [](QPainter& p, qreal w, qreal h) { Chevron(p, QRectF(0, 0, w, h), Qt::black, 1.5); });
    add("rc/menu_item_checked_black_100pct.png", 16, 16,
        [](QPainter& p, qreal w, qreal h) { Check(p, QRectF(1, 1, w - 2, h - 2), Qt::black, 1.8); });
    add("rc/menu_item_expand_black_100pct.png", 16, 16, [](QPainter& p, qreal w, qreal h) {
        Stroke(p, Qt::black, 1.5);
        p.drawLine(QPointF(w * 0.4, h * 0.25), QPointF(w * 0.65, h * 0.5));
        p.drawLine(QPointF(w * 0.65, h * 0.5), QPointF(w * 0.4, h * 0.75));
    });
    add("rc/menu_monitor_normal_100pct.png", 24, 24,
        [](QPainter& p, qreal w, qreal h) { Screen(p, QRectF(3, 4, w - 6, h - 8), kDark, 1.5); });
    add("rc/menu_single_view_normal_100pct.png", 24, 24,
        [](QPainter& p, qreal w, qreal h) { SingleView(p, QRectF(3, 3, w - 6, h - 6), kDark); });
    add("rc/menu_split_vert_normal_100pct.png", 24, 24,
        [](QPainter& p, qreal w, qreal h) { SplitVertical(p, QRectF(3, 3, w - 6, h - 6), kDark); });
    add("rc/menu_split_horz_normal_100pct.png", 24, 24,
        [](QPainter& p, qreal w, qreal h) { SplitHorizontal(p, QRectF(3, 3, w - 6, h - 6), kDark); });

    // The program's icon.
    add("ks-operator.png", 256, 256, [](QPainter& p, qreal w, qreal h) {
        Box(p, QRectF(0, 0, w, h), kToolbarOn, w * 0.18);
        Mark(p, QRectF(w * 0.12, h * 0.12, w * 0.76, h * 0.76), kTeal, Qt::white);
    });
    return list;
}

// "name_100pct.png" -> "name_100pct@2x.png".
QString Twin(const QString& path) {
    return path.left(path.size() - 4) + "@2x.png";
}

bool Render(const Picture& picture, int scale, const QString& file) {
    QImage image(picture.w * scale, picture.h * scale, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(scale, scale);
        picture.draw(p, picture.w, picture.h);
    }
    QDir().mkpath(QFileInfo(file).absolutePath());
    return image.save(file, "PNG");
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QStringList files;
    for (const Picture& picture : Pictures()) {
        for (const QString& name : {picture.path, Twin(picture.path)}) {
            if (!Render(picture, name == picture.path ? 1 : 2, out.filePath(name))) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(out.filePath(name)));
                return 1;
            }
            files << name;
        }
    }
    files.sort();
    QFile qrc(out.filePath("images.qrc"));
    if (!qrc.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(qrc.fileName()));
        return 1;
    }
    QTextStream s(&qrc);
    s << "<!-- Written by res/tools/ks_res_generate; do not edit. -->\n<RCC>\n  <qresource "
         "prefix=\"/res\">\n";
    for (const QString& file : files)
        s << "    <file>" << file << "</file>\n";
    s << "  </qresource>\n</RCC>\n";
    std::printf("%d pictures, %d files\n", static_cast<int>(files.size() / 2),
                static_cast<int>(files.size()));
    return 0;
}
