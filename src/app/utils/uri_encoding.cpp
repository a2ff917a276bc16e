#include "app/utils/uri_encoding.h"

#include <QByteArray>
#include <QUrl>

namespace zentrel {

QString encodeUriComponent(const QString& text) {
  // Qt leaves letters, digits and -._~ as they are; !*'() stay too.
  return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArrayLiteral("!*'()")));
}

}  // namespace zentrel
