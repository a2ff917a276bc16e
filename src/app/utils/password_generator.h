#pragma once

// Random passwords drawn from character sets. A character set is an ordered
// sequence of code points addressed by position from 0: a range of code
// points, a fixed string, or a collection of sets one after the other. The
// five predefined sets are single shared objects and compare by identity;
// the settings store a user's choice as their ids.

#include <cstdint>
#include <memory>
#include <vector>

#include <QList>
#include <QString>
#include <QStringList>

namespace Botan {
class RandomNumberGenerator;
}

namespace zentrel {

class CharacterSet;
class CharacterSetCollection;
using CharacterSetPtr = std::shared_ptr<const CharacterSet>;

class CharacterSet : public std::enable_shared_from_this<CharacterSet> {
 public:
  virtual ~CharacterSet() = default;

  virtual std::int64_t length() const = 0;
  // The code point at the position; std::out_of_range outside 0..length-1.
  virtual char32_t operator[](std::int64_t index) const = 0;

  // This set followed by the other.
  CharacterSetCollection operator+(const CharacterSet& other) const;

  // The predefined sets named by the ids, in the order of the ids; an id
  // that names no set is left out (as is a repeated one).
  static QList<CharacterSetPtr> characterSetFromIds(const QStringList& ids);
  // The id of the predefined set (compared by identity); empty for any
  // other set.
  static QString characterSetIdFor(const CharacterSet& set);
  // The predefined sets in the order of the id table, with their ids.
  struct Predefined {
    QString id;
    CharacterSetPtr set;
  };
  static const std::vector<Predefined>& predefined();

  static CharacterSetPtr alphabetAsciiLowerCase();
  static CharacterSetPtr alphabetAsciiUpperCase();
  static CharacterSetPtr numeric();
  static CharacterSetPtr alphabetUmlauts();
  static CharacterSetPtr specialCharacters();
};

// The code points from start to end, both included.
class CharacterRange : public CharacterSet {
 public:
  CharacterRange(std::int64_t start, std::int64_t end) : _start(start), _end(end) {}
  std::int64_t start() const { return _start; }
  std::int64_t end() const { return _end; }
  std::int64_t length() const override { return _end - _start + 1; }
  // "Out of range. <i> (vs. <start> to <end>)" past the end.
  char32_t operator[](std::int64_t index) const override;

 private:
  std::int64_t _start;
  std::int64_t _end;
};

// The characters of a text, in order (one position per UTF-16 code unit).
class CharacterString : public CharacterSet {
 public:
  explicit CharacterString(QString characters) : _characters(std::move(characters)) {}
  const QString& characters() const { return _characters; }
  std::int64_t length() const override { return _characters.size(); }
  char32_t operator[](std::int64_t index) const override;

 private:
  QString _characters;
};

// The positions of the member sets, one member after the other.
class CharacterSetCollection : public CharacterSet {
 public:
  explicit CharacterSetCollection(std::vector<CharacterSetPtr> sets) : _sets(std::move(sets)) {}
  CharacterSetCollection(std::initializer_list<CharacterSetPtr> sets) : _sets(sets) {}
  const std::vector<CharacterSetPtr>& sets() const { return _sets; }
  std::int64_t length() const override;
  // "Unable to find <i> (<rest> items after last index)." past the end.
  char32_t operator[](std::int64_t index) const override;

 private:
  std::vector<CharacterSetPtr> _sets;
};

class PasswordGenerator {
 public:
  // The one generator of the process (created on first use).
  static PasswordGenerator& singleton();

  // `length` characters, each drawn uniformly from all positions of the
  // collection. Length 0 gives the empty text without drawing; a positive
  // length over an empty collection fails with std::out_of_range.
  QString generatePassword(const CharacterSetCollection& characters, int length);

  // A generator over another random source (tests).
  explicit PasswordGenerator(std::unique_ptr<Botan::RandomNumberGenerator> rng);
  ~PasswordGenerator();
  PasswordGenerator(const PasswordGenerator&) = delete;
  PasswordGenerator& operator=(const PasswordGenerator&) = delete;

  // A uniform integer in 0..bound-1 (bound > 0), by rejection sampling.
  std::uint64_t nextBelow(std::uint64_t bound);

 private:
  std::unique_ptr<Botan::RandomNumberGenerator> _rng;
};

}  // namespace zentrel
