#include "http/answer_text.h"

#include <QRegularExpression>

#include "base/bounded_json.h"

namespace zentrel {

namespace {

bool isControl(char32_t c) {
  return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x200e || c == 0x200f ||
         c == 0x061c || c == 0xfeff;
}

void appendEscape(QString& out, char32_t c) {
  switch (c) {
    case '\n': out += QLatin1String("\\n"); return;
    case '\r': out += QLatin1String("\\r"); return;
    case '\t': out += QLatin1String("\\t"); return;
    default: break;
  }
  if (c < 0x100) {
    out += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
  } else {
    out += QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
  }
}

// A run this long of the characters tokens, keys and base64 are written in
// is taken for one: cut whatever it says.
constexpr int kLongRun = 24;

const QRegularExpression& headerLines() {
  static const QRegularExpression re(
      QStringLiteral("\\b((?:proxy-)?authorization|(?:set-)?cookie|x-api-key|api-key|x-auth-token|x-csrf-token)"
                     "([\"']?\\s*[:=]\\s*)[^\\r\\n]*"),
      QRegularExpression::CaseInsensitiveOption);
  return re;
}

const QRegularExpression& schemeValues() {
  static const QRegularExpression re(
      QStringLiteral("\\b(basic|bearer|digest|negotiate|ntlm|token)(\\s+)[^\\s\"'<>,;]+"),
      QRegularExpression::CaseInsensitiveOption);
  return re;
}

const QRegularExpression& namedValues() {
  static const QRegularExpression re(
      QStringLiteral("([\\w.-]*(?:token|secret|passw|pwd|key|session|sid|signature|sig|credential|auth)"
                     "[\\w.-]*[\"']?\\s*[:=]\\s*)(\"(?:[^\"\\\\]|\\\\.)*\"?|'[^']*'?|[^\\s&,;<>\"']+)"),
      QRegularExpression::CaseInsensitiveOption);
  return re;
}

// An authorization code in an address ("?code=…&state=…"); a "code"
// member elsewhere is mostly an error's code and stays.
const QRegularExpression& addressCodes() {
  static const QRegularExpression re(QStringLiteral("([?&;#]code=)[^&\\s#\"'<>]+"),
                                     QRegularExpression::CaseInsensitiveOption);
  return re;
}

const QRegularExpression& longRuns() {
  static const QRegularExpression re(QStringLiteral("[A-Za-z0-9+/=_.~%-]{%1,}").arg(kLongRun));
  return re;
}

const QString kCut = QStringLiteral("[cut]");

}  // namespace

QString logSafeText(QStringView text, qsizetype maxChars) {
  QString out;
  out.reserve(std::min(text.size(), maxChars) + 8);
  qsizetype shown = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    char32_t c = text[i].unicode();
    qsizetype width = 1;
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      c = QChar::surrogateToUcs4(text[i], text[i + 1]);
      width = 2;
    }
    if (shown >= maxChars - 1 && i + width < text.size()) {
      out += QChar(0x2026);
      return out;
    }
    if (isControl(c)) {
      appendEscape(out, c);
    } else {
      out += text.sliced(i, width);
    }
    ++shown;
    i += width - 1;
  }
  return out;
}

QString logSafeText(const QByteArray& bytes, qsizetype maxChars) {
  // Four bytes at most make a character: no more is decoded than is shown.
  return logSafeText(QString::fromUtf8(bytes.left(4 * (maxChars + 1))), maxChars);
}

QString credentialsCut(QStringView text) {
  QString out = text.toString();
  out.replace(headerLines(), QStringLiteral("\\1\\2") + kCut);
  out.replace(schemeValues(), QStringLiteral("\\1\\2") + kCut);
  out.replace(namedValues(), QStringLiteral("\\1") + kCut);
  out.replace(addressCodes(), QStringLiteral("\\1") + kCut);
  out.replace(longRuns(), kCut);
  return out;
}

QString quotedServerText(QStringView text, qsizetype maxChars) {
  // The piece looked at reaches past what is shown (see answerExcerpt).
  return logSafeText(credentialsCut(text.left(std::max<qsizetype>(4096, 4 * maxChars))), maxChars);
}

QString answerExcerpt(const QByteArray& body, qsizetype maxChars) {
  if (body.isEmpty()) return QString();
  // Credentials are cut before the piece is: one that starts within the
  // piece shown is cut whole, as the piece looked at reaches well past what
  // is shown (a longer one is cut as a long run).
  constexpr qsizetype kLookedAt = 4096;
  const QString cut = credentialsCut(QString::fromUtf8(body.left(kLookedAt)));
  const QString safe = logSafeText(QStringView(cut).trimmed(), maxChars);
  if (body.size() > kLookedAt && !safe.endsWith(QChar(0x2026))) return safe + QChar(0x2026);
  return safe;
}

QString answerSummary(int status, const QByteArray& reason, const QByteArray& contentType, qint64 length) {
  QString out = QString::number(status);
  if (!reason.isEmpty()) out += QLatin1Char(' ') + logSafeText(reason, 60);
  out += QStringLiteral(", ");
  out += contentType.isEmpty() ? QStringLiteral("no type") : logSafeText(contentType, 80);
  out += QStringLiteral(", ") + QString::number(length) + QStringLiteral(" bytes");
  return out;
}

QString describeAnswer(int status, const QByteArray& reason, const QByteArray& contentType, const QByteArray& body) {
  QString out = answerSummary(status, reason, contentType, body.size());
  const QString excerpt = answerExcerpt(body);
  if (!excerpt.isEmpty()) out += QStringLiteral(": ") + excerpt;
  return out;
}

bool isSafeHeaderValue(const QByteArray& value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

}  // namespace zentrel
