#include "zentrel_cloud_shared/json_answer.h"

#include "base/logging.h"

namespace zentrel::json_answer_detail {

namespace {

// The parser's words without the text it quotes ("; last read: '…'", or the
// whole number of an overflow), cut to a log line's length.
QString parserWords(const Failure& failure) {
  std::string words = failure.what;
  if (const auto at = words.find("; last read:"); at != std::string::npos) words.erase(at);
  if (failure.id == 406) {
    if (const auto at = words.find(" parsing '"); at != std::string::npos) words.erase(at);
  }
  return cutForMessage(QString::fromUtf8(words.data(), qsizetype(words.size())));
}

bool isNumberText(const std::string& token) {
  if (token.empty()) return false;
  for (const char c : token) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) return false;
  }
  return true;
}

}  // namespace

void fail(const Failure& failure, std::string_view text, const QString& subject, const Logger& logger) {
  logger.warning(subject + QStringLiteral(" cannot be read as JSON: ") + parserWords(failure));
  if (failure.id == 406 && isNumberText(failure.token)) {
    const std::size_t start = failure.position >= failure.token.size() ? failure.position - failure.token.size() : 0;
    throw JsonAnswerException(
        JsonAnswerException::Problem::numberTooLarge, start,
        subject + QStringLiteral(" holds a number too large to read (at byte %1): ").arg(qulonglong(start)) +
            cutForMessage(QString::fromLatin1(failure.token.data(), qsizetype(failure.token.size())),
                          kMaxQuotedNumberChars) +
            QLatin1Char('.'));
  }
  // Nothing but white space: the parser stops at the end of the text.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    throw JsonAnswerException(JsonAnswerException::Problem::empty, 0, subject + QStringLiteral(" is empty."));
  }
  // The parser counts the character it stopped at; the offset is that of
  // the character itself.
  const std::size_t at = failure.position > 0 ? failure.position - 1 : 0;
  if (failure.position >= text.size() + 1 || failure.what.find("unexpected end of input") != std::string::npos) {
    throw JsonAnswerException(
        JsonAnswerException::Problem::cutShort, text.size(),
        subject + QStringLiteral(" is no JSON: it ends before it is complete (at byte %1).").arg(qulonglong(text.size())));
  }
  throw JsonAnswerException(JsonAnswerException::Problem::notJson, at,
                            subject + QStringLiteral(" is no JSON: it cannot be read at byte %1.").arg(qulonglong(at)));
}

void requireDepth(std::string_view text, const QString& subject) {
  if (const auto at = jsonTooDeepAt(text)) {
    throw JsonAnswerException(JsonAnswerException::Problem::tooDeep, *at,
                              subject + QStringLiteral(" is nested deeper than %1 levels (at byte %2).")
                                            .arg(kMaxJsonDepth)
                                            .arg(qulonglong(*at)));
  }
}

}  // namespace zentrel::json_answer_detail
