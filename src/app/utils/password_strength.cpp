/*
 * Turns the entropy zxcvbn finds into a guess count, a score and, for scores up to 2, one English
 * warning. estimate() hands the library a UTF-8 copy that is wiped on release, copies the match
 * list out of the library's memory, then picks the longest match and lets warningFor() word the
 * feedback.
 */
#include "app/utils/password_strength.h"

#include <cmath>
#include <vector>

#include <botan/secmem.h>
#include <zxcvbn.h>

namespace zentrel {

namespace {

// A zero-terminated UTF-8 copy that is wiped when dropped.
Botan::secure_vector<char> secureUtf8(const QString& text) {
  QByteArray utf8 = text.toUtf8();
  Botan::secure_vector<char> out(utf8.constData(), utf8.constData() + utf8.size());
  out.push_back('\0');
  // The wipe comes after the copy because out is built from these same bytes; without it the plain
  // UTF-8 text would stay behind in freed heap memory.
  Botan::secure_scrub_memory(utf8.data(), static_cast<std::size_t>(utf8.size()));
  return out;
}

// Plain copy of one zxcvbn match, usable after the library's list is freed; entropy is in bits and
// type may carry the MULTIPLE_MATCH flag.
struct MatchInfo {
  int begin;
  int length;
  double entropy;
  int type;
};

using CodePoints = Botan::secure_vector<char32_t>;

// The password's code points (zxcvbn counts positions in characters).
CodePoints codePoints(const QString& text) {
  CodePoints out;
  out.reserve(static_cast<std::size_t>(text.size()));
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    // A surrogate pair becomes one entry, so "a", an emoji outside the BMP and "b" are 4 code
    // units but 3 positions; an unpaired surrogate is kept as its own value.
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      out.push_back(QChar::surrogateToUcs4(c, text.at(i + 1)));
      ++i;
    } else {
      out.push_back(c.unicode());
    }
  }
  return out;
}

// The match's characters are all the same one.
bool isOneCharacterRepeated(const CodePoints& password, const MatchInfo& m) {
  if (m.begin < 0 || m.length <= 0) return false;
  const auto begin = static_cast<std::size_t>(m.begin);
  const auto end = begin + static_cast<std::size_t>(m.length);
  // A match that reaches past the text is rejected here, so the loop cannot index out of bounds.
  if (end > password.size()) return false;
  for (std::size_t i = begin; i < end; ++i) {
    if (password[i] != password[begin]) return false;
  }
  return true;
}

std::optional<QString> warningFor(const CodePoints& password, const MatchInfo& m) {
  const int passwordLength = static_cast<int>(password.size());
  const bool multiple = (m.type & MULTIPLE_MATCH) != 0;
  // The flag is removed first because the switch compares plain match types.
  const int type = m.type & ~MULTIPLE_MATCH;
  if (type == REPEATS_MATCH || multiple) {
    if (isOneCharacterRepeated(password, m)) return QStringLiteral("Repeats like \"aaa\" are easy to guess");
    return QStringLiteral("Repeats like \"abcabcabc\" are only slightly harder to guess than \"abc\"");
  }
  // Guesses for this match alone, not for the whole password: 6 bits give 64, which is a top-100
  // word when the match spans the password.
  const double guesses = std::pow(2.0, m.entropy);
  switch (type) {
    case SPATIAL_MATCH:
      return QStringLiteral("Short keyboard patterns are easy to guess");
    case SEQUENCE_MATCH:
      return QStringLiteral("Sequences like abc or 6543 are easy to guess");
    case YEAR_MATCH:
      return QStringLiteral("Recent years are easy to guess");
    case DATE_MATCH:
      if (m.length == 4) return QStringLiteral("Recent years are easy to guess");
      return QStringLiteral("Dates are often easy to guess");
    case DICTIONARY_MATCH:
      if (m.begin == 0 && m.length == passwordLength) {
        if (guesses <= 10) return QStringLiteral("This is a top-10 common password");
        if (guesses <= 100) return QStringLiteral("This is a top-100 common password");
        return QStringLiteral("This is a very common password");
      }
      if (guesses <= 1e4) return QStringLiteral("This is similar to a commonly used password");
      return std::nullopt;
    case DICT_LEET_MATCH:
    case USER_MATCH:
    case USER_LEET_MATCH:
      return QStringLiteral("This is similar to a commonly used password");
    default:
      return std::nullopt;
  }
}

}  // namespace

int PasswordStrengthEstimator::scoreForGuesses(double guesses) {
  // Limits are exclusive: 10 bits are 1024 guesses, not below 1005, so the score is 1; 20 bits are
  // 1048576, so it is 2.
  if (guesses < 1e3 + 5) return 0;
  if (guesses < 1e6 + 5) return 1;
  if (guesses < 1e8 + 5) return 2;
  if (guesses < 1e10 + 5) return 3;
  return 4;
}

PasswordStrength PasswordStrengthEstimator::estimate(const QString& password, const QStringList& userInputs) {
  const Botan::secure_vector<char> secret = secureUtf8(password);
  std::vector<QByteArray> words;
  words.reserve(static_cast<std::size_t>(userInputs.size()));
  for (const QString& w : userInputs) {
    if (!w.isEmpty()) words.push_back(w.toUtf8());
  }
  std::vector<const char*> dict;
  for (const QByteArray& w : words) dict.push_back(w.constData());
  // zxcvbn reads the word list up to a null pointer; the other pointers are valid only while words
  // lives.
  dict.push_back(nullptr);

  ZxcMatch_t* info = nullptr;
  PasswordStrength result;
  result.bits = ZxcvbnMatch(secret.data(), dict.data(), &info);
  std::vector<MatchInfo> matches;
  for (ZxcMatch_t* m = info; m; m = m->Next) {
    matches.push_back({m->Begin, m->Length, m->Entrpy, static_cast<int>(m->Type)});
  }
  ZxcvbnFreeInfo(info);

  result.guesses = std::pow(2.0, result.bits);
  result.score = scoreForGuesses(result.guesses);
  if (result.score <= 2 && !matches.empty()) {
    const MatchInfo* longest = &matches.front();
    for (const MatchInfo& m : matches) {
      // Strictly longer, so the first of several equally long matches wins.
      if (m.length > longest->length) longest = &m;
    }
    result.warning = warningFor(codePoints(password), *longest);
  }
  return result;
}

}  // namespace zentrel
