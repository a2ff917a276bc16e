#pragma once

#include <QString>

namespace zentrel {

struct UuidUtil {
  // A new random version-4 UUID in canonical lower-case form (36
  // characters), from the system's cryptographically secure generator.
  static QString createUuid();
};

}  // namespace zentrel
