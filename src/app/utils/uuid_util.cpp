#include "app/utils/uuid_util.h"

#include <array>
#include <cstdint>

#include <QRandomGenerator>

namespace zentrel {

QString UuidUtil::createUuid() {
  std::array<quint32, 4> words{};
  QRandomGenerator::system()->fillRange(words.data(), words.size());
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(words[i / 4] >> ((i % 4) * 8));
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char* hex = "0123456789abcdef";
  QString out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += QLatin1Char('-');
    out += QLatin1Char(hex[b[i] >> 4]);
    out += QLatin1Char(hex[b[i] & 0xf]);
  }
  return out;
}

}  // namespace zentrel
