#pragma once

#include <ctime>
#include <memory>
#include <string>

#include <QPixmap>
#include <QString>

#include "chat/ChatRecords.h"

namespace orvandel {
namespace gui {
namespace chat {

// Text helpers; safe on any thread.

// UTF-8 to QString, up to the first zero byte.
QString ToQString(const std::string& text);
// QString to UTF-8, up to the first U+0000.
std::string ToStdString(const QString& text);
// Copy without leading and trailing white space.
std::string TrimString(const std::string& text);
// The local date in the locale's format ("%x"); empty when it cannot be formatted.
std::string FormatLocalDate(time_t time);
// The local time as "HH:MM".
std::string FormatLocalTime(time_t time);
// Decodes the five entities with which the chat server escapes texts. The order is the
// server's: "&#039;", "&amp;", "&gt;", "&lt;", "&quot;", so an escaped entity comes out decoded
// twice, except an escaped "&#039;". The result is plain text, never markup.
std::string UnescapeHtml(const std::string& text);

// Picture helpers; they make QPixmap objects and so run on the GUI thread only.

// The source scaled into width by height, clipped to the inscribed ellipse.
QPixmap EllipsePixmap(const QPixmap& source, int width, int height);
// The base with the badge drawn over its lower right part from (x, y), inside a white ring.
QPixmap BadgedPixmap(const QPixmap& base, const QPixmap& badge, int x, int y);
// The node's small ball or large picture, numbered 1..7 from the node id; an id that is not a
// decimal number gets number 1.
QPixmap NodeIcon(const std::string& nid, bool large);
// The user's picture, or the default picture chosen from the user id (index 0 for an id that is
// not a decimal number, or no user), as an ellipse: 40 by 40, or the picture's own size when
// large.
QPixmap AvatarPixmap(const std::shared_ptr<UserInfo>& user, bool large);

}  // namespace chat
}  // namespace gui
}  // namespace orvandel
