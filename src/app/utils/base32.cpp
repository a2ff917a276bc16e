/*
 * Converts between bytes and Base32 text by passing bits through a 32-bit buffer, where `bits`
 * counts the low ones still to be written. Encoding takes them out by five, decoding by eight.
 */
#include "app/utils/base32.h"

#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Gives 0 to 25 for letters, 26 to 31 for digits, and -1 for the rest, "=" included, so decode
// refuses padding in the middle of a text.
int valueOf(QChar c) {
  const char16_t u = c.unicode();
  if (u >= 'A' && u <= 'Z') return u - 'A';
  if (u >= 'a' && u <= 'z') return u - 'a';
  if (u >= '2' && u <= '7') return u - '2' + 26;
  return -1;
}

[[noreturn]] void invalid() { throw kdbx::FormatException("Invalid Base32 text"); }
}  // namespace

QString Base32::encode(const QByteArray& bytes) {
  QString out;
  // Eight characters for each started group of five bytes: 6 bytes give 10 / 5 * 8 = 16.
  out.reserve((bytes.size() + 4) / 5 * 8);
  quint32 buffer = 0;
  int bits = 0;
  for (const char ch : bytes) {
    buffer = (buffer << 8) | static_cast<quint8>(ch);
    bits += 8;
    while (bits >= 5) {
      out += QLatin1Char(kAlphabet[(buffer >> (bits - 5)) & 0x1F]);
      bits -= 5;
    }
  }
  // Zeros fill the last character on the right: the byte 0x66 gives 01100 (M), then 110 becomes
  // 11000 (Y), padded to "MY======".
  if (bits > 0) out += QLatin1Char(kAlphabet[(buffer << (5 - bits)) & 0x1F]);
  return addPadding(out);
}

QByteArray Base32::decode(const QString& text) {
  qsizetype end = text.size();
  while (end > 0 && text[end - 1] == QLatin1Char('=')) --end;
  const bool padded = end != text.size();
  if (padded && text.size() % 8 != 0) invalid();
  switch (end % 8) {
    case 1:
    case 3:
    case 6:
      invalid();
    default:
      break;
  }
  QByteArray out;
  out.reserve(end * 5 / 8);
  quint32 buffer = 0;
  int bits = 0;
  for (qsizetype i = 0; i < end; ++i) {
    const int v = valueOf(text[i]);
    if (v < 0) invalid();
    buffer = (buffer << 5) | static_cast<quint32>(v);
    bits += 5;
    // Fewer than eight bits left at the end are dropped: "MY" holds ten, gives 0x66 and leaves
    // two.
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

QString Base32::addPadding(const QString& text) {
  QString out = text;
  while (out.size() % 8 != 0) out += QLatin1Char('=');
  return out;
}

}  // namespace zentrel
