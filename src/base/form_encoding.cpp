/*
 * Builds a query component octet by octet from the text's UTF-8 form, so one non-ASCII character
 * yields several escapes.
 */
#include "base/form_encoding.h"

#include <QByteArray>

namespace zentrel {

QString encodeQueryComponent(const QString& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const QByteArray utf8 = text.toUtf8();
  QByteArray out;
  out.reserve(utf8.size() * 3);
  for (const char c : utf8) {
    // Unsigned, so that the shift below stays within kHex: octet 0xC3 gives 12 and 3, hence "%C3".
    const auto octet = static_cast<unsigned char>(c);
    const bool unreserved = (octet >= 'A' && octet <= 'Z') || (octet >= 'a' && octet <= 'z') ||
                            (octet >= '0' && octet <= '9') || octet == '-' || octet == '.' ||
                            octet == '_' || octet == '~';
    if (unreserved) {
      out.append(c);
    } else if (octet == ' ') {
      out.append('+');
    } else {
      out.append('%');
      out.append(kHex[octet >> 4]);
      out.append(kHex[octet & 0x0f]);
    }
  }
  return QString::fromLatin1(out);
}

}  // namespace zentrel
