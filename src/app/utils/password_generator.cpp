/*
 * Draws random passwords from sets of characters that are addressed by index. Sets joined into a
 * collection act as one long list, and generatePassword() picks an index below the collection's
 * length for each position and looks up its character. nextBelow() supplies these indexes without
 * favouring any of them. The predefined sets are single shared instances, and the lookups between
 * sets and ids rely on that identity.
 */
#include "app/utils/password_generator.h"

#include <limits>
#include <stdexcept>

#include <botan/rng.h>
#include <botan/system_rng.h>

namespace zentrel {

namespace {
std::string text(const QString& s) { return s.toStdString(); }
}  // namespace

// --- sets -----------------------------------------------------------------------

CharacterSetCollection CharacterSet::operator+(const CharacterSet& other) const {
  // The collection shares ownership of both operands, so each must already be held by a
  // shared_ptr; a set on the stack makes shared_from_this() throw.
  return CharacterSetCollection({shared_from_this(), other.shared_from_this()});
}

char32_t CharacterRange::operator[](std::int64_t index) const {
  // The end is inclusive: in the range 97 to 122, index 25 gives 122 and index 26 throws.
  if (index < 0 || _start + index > _end) {
    throw std::out_of_range(text(QStringLiteral("Out of range. %1 (vs. %2 to %3)").arg(index).arg(_start).arg(_end)));
  }
  return static_cast<char32_t>(_start + index);
}

char32_t CharacterString::operator[](std::int64_t index) const {
  if (index < 0 || index >= _characters.size()) {
    throw std::out_of_range(text(QStringLiteral("Index out of range: %1 (length %2)").arg(index).arg(_characters.size())));
  }
  // One index is one UTF-16 unit, so a set of this kind suits only characters up to U+FFFF.
  return _characters.at(static_cast<qsizetype>(index)).unicode();
}

// Overlaps are not removed: a character found in two sets counts twice and is drawn twice as
// often.
std::int64_t CharacterSetCollection::length() const {
  std::int64_t sum = 0;
  for (const auto& s : _sets) sum += s->length();
  return sum;
}

// Walks the sets, subtracting each length passed. With lower case (26) followed by digits (10),
// index 27 leaves rest 1 in the digits and gives "1"; index 36 runs off the end and throws.
char32_t CharacterSetCollection::operator[](std::int64_t index) const {
  std::int64_t rest = index;
  if (rest >= 0) {
    for (const auto& s : _sets) {
      const std::int64_t len = s->length();
      if (rest < len) return (*s)[rest];
      rest -= len;
    }
  }
  throw std::out_of_range(
      text(QStringLiteral("Unable to find %1 (%2 items after last index).").arg(index).arg(rest)));
}

CharacterSetPtr CharacterSet::alphabetAsciiLowerCase() {
  static const CharacterSetPtr s = std::make_shared<CharacterRange>(97, 122);
  return s;
}
CharacterSetPtr CharacterSet::alphabetAsciiUpperCase() {
  static const CharacterSetPtr s = std::make_shared<CharacterRange>(65, 90);
  return s;
}
CharacterSetPtr CharacterSet::numeric() {
  static const CharacterSetPtr s = std::make_shared<CharacterRange>(48, 57);
  return s;
}
// Covers all 64 code points from U+00C0 to U+00FF, including the signs at 215 and 247 that are not
// letters.
CharacterSetPtr CharacterSet::alphabetUmlauts() {
  static const CharacterSetPtr s = std::make_shared<CharacterRange>(192, 255);
  return s;
}
CharacterSetPtr CharacterSet::specialCharacters() {
  static const CharacterSetPtr s = std::make_shared<CharacterString>(QStringLiteral("@%+\\/$'!#$^?:,.(){}[]~-_"));
  return s;
}

const std::vector<CharacterSet::Predefined>& CharacterSet::predefined() {
  static const std::vector<Predefined> table{
      {QStringLiteral("alphabetAsciiLowerCase"), alphabetAsciiLowerCase()},
      {QStringLiteral("alphabetAsciiUpperCase"), alphabetAsciiUpperCase()},
      {QStringLiteral("numeric"), numeric()},
      {QStringLiteral("alphabetUmlauts"), alphabetUmlauts()},
      {QStringLiteral("specialCharacters"), specialCharacters()},
  };
  return table;
}

// The result follows the order of the ids given. Unknown ids are skipped and repeated ones add
// their set once.
QList<CharacterSetPtr> CharacterSet::characterSetFromIds(const QStringList& ids) {
  QList<CharacterSetPtr> out;
  for (const QString& id : ids) {
    for (const auto& p : predefined()) {
      if (p.id == id && !out.contains(p.set)) out.append(p.set);
    }
  }
  return out;
}

QString CharacterSet::characterSetIdFor(const CharacterSet& set) {
  for (const auto& p : predefined()) {
    // Compares addresses, not contents: a separately built range from 48 to 57 is not recognised
    // as "numeric" and gives an empty id.
    if (p.set.get() == &set) return p.id;
  }
  return QString();
}

// --- generator ------------------------------------------------------------------

PasswordGenerator& PasswordGenerator::singleton() {
  // Allocated and never deleted, so it stays usable while other static objects are being destroyed
  // at exit.
  static PasswordGenerator* instance = new PasswordGenerator(std::make_unique<Botan::System_RNG>());
  return *instance;
}

PasswordGenerator::PasswordGenerator(std::unique_ptr<Botan::RandomNumberGenerator> rng) : _rng(std::move(rng)) {}
PasswordGenerator::~PasswordGenerator() = default;

// Returns a value from 0 to bound - 1. On a scale of 0 to 255 with bound 10, the limit would be
// 250: draws from 250 up are thrown away, and each remainder is left with exactly 25 sources. A
// bare remainder would favour 0 to 5.
std::uint64_t PasswordGenerator::nextBelow(std::uint64_t bound) {
  if (bound == 0) throw std::out_of_range("Random range must not be empty.");
  // Accept only values below the largest multiple of bound, so every residue
  // is equally likely.
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % bound;
  // The limit always lies above half of the 64-bit range, so a draw is more likely kept than not
  // and few rounds are needed.
  for (;;) {
    std::uint64_t r = 0;
    _rng->randomize(reinterpret_cast<std::uint8_t*>(&r), sizeof r);
    if (r < limit) return r % bound;
  }
}

QString PasswordGenerator::generatePassword(const CharacterSetCollection& characters, int length) {
  // Comes before the check for an empty collection, so length 0 gives an empty string even with no
  // characters to draw from.
  if (length <= 0) return QString();
  const std::int64_t n = characters.length();
  if (n <= 0) {
    throw std::out_of_range(text(QStringLiteral("Invalid range: no characters to draw %1 from.").arg(length)));
  }
  // Collected as whole code points and converted at the end. Length counts code points, so a
  // character above U+FFFF would take two units in the QString.
  std::u32string codePoints;
  codePoints.reserve(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) {
    codePoints.push_back(characters[static_cast<std::int64_t>(nextBelow(static_cast<std::uint64_t>(n)))]);
  }
  return QString::fromStdU32String(codePoints);
}

}  // namespace zentrel
