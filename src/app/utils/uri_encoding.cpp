#include "app/utils/uri_encoding.h"

#include <QByteArray>

namespace zentrel {

namespace {
bool isUnreserved(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '!': case '~': case '*': case '\'': case '(': case ')':
      return true;
    default:
      return false;
  }
}
}  // namespace

QString encodeUriComponent(const QString& text) {
  static const char kHex[] = "0123456789ABCDEF";
  const QByteArray utf8 = text.toUtf8();
  QString out;
  out.reserve(utf8.size() * 3);
  for (const char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += QLatin1Char(static_cast<char>(c));
    } else {
      out += QLatin1Char('%');
      out += QLatin1Char(kHex[c >> 4]);
      out += QLatin1Char(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace zentrel
