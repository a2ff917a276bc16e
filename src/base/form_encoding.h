#pragma once

// Encoding of query-string components the way HTML forms send them.

#include <QString>

namespace zentrel {

// Letters, digits and "-._~" stay, a blank becomes "+", every other UTF-8 octet
// becomes %XX in upper-case hex. Unlike URI component encoding this also escapes
// "!*'()".
QString encodeQueryComponent(const QString& text);

}  // namespace zentrel
