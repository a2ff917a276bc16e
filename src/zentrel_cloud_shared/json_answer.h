#pragma once

// JSON that a server sent, read in one way by every client: an answer that
// cannot be read is always the same typed error, whatever the parser found
// (a syntax error, text that breaks off, a number beyond what a double
// holds, such as 1e400 or a number of 10,000 digits, also under a key no
// reader looks at, or nesting past kMaxJsonDepth levels).
//
// The message is the program's own, for the user: it names what cannot be
// read and where, and quotes at most a short piece of a number, never other
// text of the answer (which may hold a token). The parser's own words go to
// the log, without the text they quote.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <QString>

#include <nlohmann/json.hpp>

#include "base/bounded_json.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel {

class Logger;

// A JSON answer that cannot be read. A format error, as any malformed text;
// the program expects it (a server's fault, told in words with OK alone).
class JsonAnswerException : public kdbx::FormatException {
 public:
  enum class Problem { empty, notJson, cutShort, numberTooLarge, tooDeep };

  JsonAnswerException(Problem problem, std::size_t offset, const QString& message)
      : kdbx::FormatException(message), _problem(problem), _offset(offset) {}
  Problem problem() const { return _problem; }
  // Where in the text the problem lies (bytes from its start).
  std::size_t offset() const { return _offset; }

 private:
  Problem _problem;
  std::size_t _offset;
};

// The longest piece of a number that a message quotes.
inline constexpr qsizetype kMaxQuotedNumberChars = 24;

namespace json_answer_detail {

struct Failure {
  std::size_t position = 0;  // bytes read when the parser stopped
  int id = 0;                // the parser's error number (101: syntax, 406: number overflow)
  std::string token;         // the last token the parser read
  std::string what;          // the parser's own words
};

// The DOM builder of the library, told where it stopped instead of throwing.
template <typename Json>
class PositionedDomParser : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  explicit PositionedDomParser(Json& root) : nlohmann::detail::json_sax_dom_parser<Json>(root, false) {}

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& lastToken, const Exception& ex) {
    failure = Failure{position, ex.id, lastToken, ex.what()};
    return false;
  }

  std::optional<Failure> failure;
};

[[noreturn]] void fail(const Failure& failure, std::string_view text, const QString& subject, const Logger& logger);
void requireDepth(std::string_view text, const QString& subject);

}  // namespace json_answer_detail

// Reads `text` as one JSON value. `subject` starts the message: "The answer",
// "Response", "Invalid response from dropbox: the list". Messages:
//   "<subject> is empty."
//   "<subject> is no JSON: it cannot be read at byte 41."
//   "<subject> is no JSON: it ends before it is complete (at byte 9)."
//   "<subject> holds a number too large to read (at byte 12): 99999…."
//   "<subject> is nested deeper than 64 levels (at byte 3)."
template <typename Json = nlohmann::json>
Json parseJsonAnswer(std::string_view text, const QString& subject, const Logger& logger) {
  json_answer_detail::requireDepth(text, subject);
  Json root;
  json_answer_detail::PositionedDomParser<Json> builder(root);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
  if (!ok || builder.failure) {
    json_answer_detail::Failure failure =
        builder.failure.value_or(json_answer_detail::Failure{text.size(), 101, {}, "parse error"});
    json_answer_detail::fail(failure, text, subject, logger);
  }
  return root;
}

}  // namespace zentrel
