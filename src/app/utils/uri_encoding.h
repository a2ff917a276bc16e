#pragma once

// Percent-encoding of one URI component: letters, digits and -_.!~*'() stay
// as they are, everything else becomes %XX of its UTF-8 bytes (upper-case
// hex), so a blank is "%20" and "&" is "%26".

#include <QString>

namespace zentrel {

QString encodeUriComponent(const QString& text);

}  // namespace zentrel
