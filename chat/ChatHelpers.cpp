/*
 * Turns the chat's stored data into what the window shows: strings, dates and small round
 * pictures. The text functions work on copies and keep no state, and both date functions go
 * through FormatLocal. NodeIcon and AvatarPixmap map an id to a fixed picture through IndexOf, so
 * the same id gets the same default picture each time. AvatarPixmap then passes its result to
 * EllipsePixmap, which does the scaling and clipping.
 */
#include "chat/ChatHelpers.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <QPainter>
#include <QPainterPath>

namespace orvandel {
namespace gui {
namespace chat {

QString ToQString(const std::string& text) {
    return QString::fromUtf8(text.c_str(), static_cast<int>(strnlen(text.c_str(), text.size())));
}

std::string ToStdString(const QString& text) {
    QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), strnlen(bytes.constData(), bytes.size()));
}

std::string TrimString(const std::string& text) {
    // The cast is needed because isspace is undefined for negative values, and UTF-8 bytes above
    // 0x7F are negative where char is signed.
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    size_t begin = 0;
    while (begin < text.size() && space(text[begin]))
        ++begin;
    size_t end = text.size();
    while (end > begin && space(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

namespace {

std::string FormatLocal(time_t time, const char* format) {
    struct tm local;
    if (!localtime_r(&time, &local))
        return std::string();
    char buffer[64];
    // strftime returns 0 when the result does not fit, so the string is then empty and the
    // buffer's undefined contents are not read.
    size_t n = strftime(buffer, sizeof(buffer), format, &local);
    return std::string(buffer, n);
}

// A decimal id as a number, the way the chat server writes ids; false when the text does not
// start with one or it does not fit.
bool ParseId(const std::string& id, long long& out) {
    const char* begin = id.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good id.
    errno = 0;
    long long n = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE)
        return false;
    out = n;
    return true;
}

// The remainder as a table index, never negative.
int IndexOf(const std::string& id, int count) {
    long long n = 0;
    if (!ParseId(id, n))
        return 0;
    // In C++ the remainder takes the sign of n: for -3 and 7 it is -3, adding 7 gives 4, and the
    // last step brings sums of 7 or more back into range.
    return static_cast<int>(((n % count) + count) % count);
}

}  // namespace

std::string FormatLocalDate(time_t time) {
    return FormatLocal(time, "%x");
}

std::string FormatLocalTime(time_t time) {
    return FormatLocal(time, "%H:%M");
}

std::string UnescapeHtml(const std::string& text) {
    static const struct {
        const char* entity;
        char character;
    } kEntities[] = {{"&#039;", '\''}, {"&amp;", '&'}, {"&gt;", '>'}, {"&lt;", '<'}, {"&quot;", '"'}};
    std::string result = text;
    for (const auto& entry : kEntities) {
        size_t length = strlen(entry.entity);
        size_t pos = 0;
        while ((pos = result.find(entry.entity, pos)) != std::string::npos) {
            result.replace(pos, length, 1, entry.character);
            // Stepping past the new character keeps one pass from decoding its own output:
            // "&amp;amp;" becomes "&amp;", not "&".
            ++pos;
        }
    }
    return result;
}

QPixmap EllipsePixmap(const QPixmap& source, int width, int height) {
    if (width <= 0 || height <= 0)
        return QPixmap();
    QPixmap result(width, height);
    // A new pixmap has undefined contents; the fill keeps the corners outside the ellipse
    // transparent.
    result.fill(Qt::transparent);
    QPainterPath path;
    path.addEllipse(QRectF(0, 0, width, height));
    QPainter painter(&result);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    painter.setClipPath(path, Qt::IntersectClip);
    painter.drawPixmap(QRect(0, 0, width, height), source);
    painter.end();
    return result;
}

QPixmap BadgedPixmap(const QPixmap& base, const QPixmap& badge, int x, int y) {
    const int w = base.width();
    const int h = base.height();
    QPixmap result(w, h);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    painter.drawPixmap(QRect(0, 0, w, h), base);
    // The badge is stretched to reach the lower right corner: on a 40 by 40 base with x = y = 26
    // it covers 14 by 14.
    painter.drawPixmap(QRect(x, y, w - x, h - y), badge);
    painter.setPen(QPen(QBrush(Qt::white), 3, Qt::SolidLine));
    painter.setBrush(Qt::NoBrush);
    // The ring reaches one pixel beyond the badge on each side.
    painter.drawEllipse(QRect(QPoint(x - 1, y - 1), QPoint(w, h)));
    painter.end();
    return result;
}

QPixmap NodeIcon(const std::string& nid, bool large) {
    int number = IndexOf(nid, 7) + 1;
    QString path = large ? QStringLiteral(":/res/rc/nodes/node_dummy_%1_large_100pct.png")
                         : QStringLiteral(":/res/chat/balls/ball%1_100pct.png");
    return QPixmap(path.arg(number));
}

QPixmap AvatarPixmap(const std::shared_ptr<UserInfo>& user, bool large) {
    static const char* const kFaces[] = {"Yellow", "Orange", "Red",   "Violet",
                                         "Blue",   "Teal",   "Green", "Gray"};
    QPixmap picture;
    if (!user || user->avatar.empty()) {
        // User id "13" gives index 5, "Teal".
        int index = user ? IndexOf(user->user_id, 8) : 0;
        QString path = QStringLiteral(":/res/chat/faces/Chat%1%2_100pct.png")
                           .arg(QLatin1String(kFaces[index]), large ? QStringLiteral("Large") : QString());
        picture.load(path);
    } else {
        picture.loadFromData(user->avatar.data(), static_cast<uint>(user->avatar.size()), "PNG");
    }
    // A picture that did not load has width 0, so the large form ends as a null pixmap.
    int width = large ? picture.width() : 40;
    int height = large ? picture.height() : 40;
    return EllipsePixmap(picture, width, height);
}

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
