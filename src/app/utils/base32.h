#pragma once

// Base32 of RFC 4648 (the standard alphabet A-Z, 2-7).

#include <QByteArray>
#include <QString>

namespace zentrel {

class Base32 {
 public:
  // With "=" padding to a multiple of 8 characters.
  static QString encode(const QByteArray& bytes);
  // Letters of either case; the padding may be left out, but when present it
  // must complete the text to a multiple of 8. FormatException "Invalid Base32
  // text" for any other character or a length no encoding produces (1, 3 or
  // 6 characters beyond a multiple of 8). The message never quotes the input.
  static QByteArray decode(const QString& text);
  // "=" appended until the length is a multiple of 8.
  static QString addPadding(const QString& text);
};

}  // namespace zentrel
