#include "app/ui/screens/zentrel_cloud/linkify.h"

namespace zentrel::cloud_mail {

namespace {

bool isAsciiAlnum(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
}

// Characters that may stand in the local part of an e-mail address.
bool isLocalPartChar(QChar c) {
  if (isAsciiAlnum(c)) return true;
  switch (c.unicode()) {
    case '.': case '_': case '%': case '+': case '-': case '!': case '#': case '$': case '&':
    case '\'': case '*': case '/': case '=': case '?': case '^': case '`': case '{': case '|':
    case '}': case '~':
      return true;
    default:
      return c.unicode() > 0x7F && c.isLetterOrNumber();
  }
}

bool isDomainChar(QChar c) {
  return isAsciiAlnum(c) || c == QLatin1Char('-') || c == QLatin1Char('.') ||
         (c.unicode() > 0x7F && c.isLetterOrNumber());
}

// Ends a web address: white space, controls and the marks that delimit
// addresses in running text.
bool endsUrl(QChar c) {
  if (c.isSpace() || c.unicode() < 0x20 || c.unicode() == 0x7F) return true;
  switch (c.unicode()) {
    case '<': case '>': case '"': case '`': case '{': case '}': case '|': case '\\': case '^':
      return true;
    default:
      return false;
  }
}

// Marks that close a sentence after an address, not part of it.
bool isTrailingMark(QChar c) {
  switch (c.unicode()) {
    case '.': case ',': case ';': case ':': case '!': case '?': case '\'':
      return true;
    default:
      return false;
  }
}

bool startsWithScheme(QStringView text, qsizetype at, qsizetype* schemeLength) {
  static const QString http = QStringLiteral("http://");
  static const QString https = QStringLiteral("https://");
  const QStringView rest = text.mid(at);
  if (rest.startsWith(https, Qt::CaseInsensitive)) {
    *schemeLength = https.size();
    return true;
  }
  if (rest.startsWith(http, Qt::CaseInsensitive)) {
    *schemeLength = http.size();
    return true;
  }
  return false;
}

// A web address starting at `at` (where "http" was seen); its length, 0 when none.
qsizetype urlLength(QStringView text, qsizetype at) {
  qsizetype scheme = 0;
  if (!startsWithScheme(text, at, &scheme)) return 0;
  // Not in the middle of a word ("xhttp://").
  if (at > 0 && isAsciiAlnum(text[at - 1])) return 0;
  qsizetype end = at + scheme;
  const qsizetype n = text.size();
  while (end < n && !endsUrl(text[end])) ++end;
  while (end > at + scheme && isTrailingMark(text[end - 1])) --end;
  // An unbalanced closing bracket belongs to the sentence. The brackets
  // are counted once, and uncounted as they are taken off the end.
  qsizetype round = 0;   // "(" less ")"
  qsizetype square = 0;  // "[" less "]"
  for (const QChar c : text.sliced(at, end - at)) {
    switch (c.unicode()) {
      case '(': ++round; break;
      case ')': --round; break;
      case '[': ++square; break;
      case ']': --square; break;
      default: break;
    }
  }
  while (end > at + scheme && (text[end - 1] == QLatin1Char(')') || text[end - 1] == QLatin1Char(']'))) {
    qsizetype& balance = text[end - 1] == QLatin1Char(')') ? round : square;
    if (balance >= 0) break;
    ++balance;
    --end;
    while (end > at + scheme && isTrailingMark(text[end - 1])) --end;
  }
  if (end == at + scheme) return 0;
  return end - at;
}

// An e-mail address around the "@" at `at`: start and length, length 0 when none.
std::pair<qsizetype, qsizetype> emailAround(QStringView text, qsizetype at, qsizetype minStart) {
  qsizetype start = at;
  while (start > minStart && isLocalPartChar(text[start - 1])) --start;
  // A local part does not start with a period.
  while (start < at && text[start] == QLatin1Char('.')) ++start;
  if (start == at) return {0, 0};
  qsizetype end = at + 1;
  const qsizetype n = text.size();
  while (end < n && isDomainChar(text[end])) ++end;
  while (end > at + 1 && (text[end - 1] == QLatin1Char('.') || text[end - 1] == QLatin1Char('-'))) --end;
  const QStringView domain = text.mid(at + 1, end - at - 1);
  const qsizetype dot = domain.lastIndexOf(QLatin1Char('.'));
  if (dot <= 0 || dot + 1 >= domain.size()) return {0, 0};
  // The last label is a name, not a number.
  const QStringView tld = domain.mid(dot + 1);
  bool letter = false;
  for (QChar c : tld) letter = letter || c.isLetter();
  if (!letter || domain.contains(QStringLiteral(".."))) return {0, 0};
  return {start, end - start};
}

void appendEscaped(QString& out, QStringView text) {
  for (QChar c : text) {
    switch (c.unicode()) {
      case '<': out += QLatin1String("&lt;"); break;
      case '>': out += QLatin1String("&gt;"); break;
      case '&': out += QLatin1String("&amp;"); break;
      case '"': out += QLatin1String("&quot;"); break;
      default: out += c;
    }
  }
}

}  // namespace

QList<TextLink> findLinks(QStringView text) {
  QList<TextLink> links;
  const qsizetype n = text.size();
  qsizetype consumed = 0;  // text before this is part of a link already
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c = text[i];
    if ((c == QLatin1Char('h') || c == QLatin1Char('H')) && i + 7 <= n) {
      if (const qsizetype len = urlLength(text, i)) {
        links.append({i, len, text.mid(i, len).toString()});
        i += len - 1;
        consumed = i + 1;
        continue;
      }
    } else if (c == QLatin1Char('@')) {
      const auto [start, len] = emailAround(text, i, consumed);
      if (len > 0) {
        links.append({start, len, QStringLiteral("mailto:") + text.mid(start, len).toString()});
        i = start + len - 1;
        consumed = i + 1;
      }
    }
  }
  return links;
}

QString linkifyToHtml(QStringView text) {
  QString out;
  out.reserve(text.size() + text.size() / 8);
  qsizetype at = 0;
  for (const TextLink& link : findLinks(text)) {
    appendEscaped(out, text.mid(at, link.start - at));
    out += QLatin1String("<a href=\"");
    appendEscaped(out, link.href);
    out += QLatin1String("\">");
    appendEscaped(out, text.mid(link.start, link.length));
    out += QLatin1String("</a>");
    at = link.start + link.length;
  }
  appendEscaped(out, text.mid(at));
  return out;
}

}  // namespace zentrel::cloud_mail
