#pragma once

// What the program says of a server's answer in its log and its errors.
//
// An answer's body is the server's: an error page may run to megabytes and
// may echo the request it answers, the Authorization header with it, or
// carry tokens and cookies of its own. No body is written whole anywhere:
// a line tells the status, the type and the length, and at most a short
// piece of the body from which every credential-like value is cut. Texts
// the server chose (a reason phrase, a header value) are cut too, and never
// bring a control character into a line: a line break would start a log
// line of the server's making.

#include <QByteArray>
#include <QString>
#include <QStringView>

namespace zentrel {

// The most characters an excerpt of a body keeps.
inline constexpr qsizetype kAnswerExcerptChars = 160;
// The most characters kept of a short text the server chose.
inline constexpr qsizetype kServerTextChars = 200;

// The text with every control character written as an escape ("\n", "\t",
// "\x01", "\u2028"; also DEL, the C1 controls, the line and paragraph
// separators and the bidirectional controls), cut to `maxChars` with "…".
QString logSafeText(QStringView text, qsizetype maxChars = kServerTextChars);
// The same of bytes the server sent (UTF-8, anything else replaced).
QString logSafeText(const QByteArray& bytes, qsizetype maxChars = kServerTextChars);

// The text with every credential-like value cut out, "[cut]" in its place:
// what follows an Authorization, Proxy-Authorization, Cookie, Set-Cookie or
// API-key header name to the end of its line; the value after the words
// Basic, Bearer, Digest, Negotiate, NTLM or Token; the value of any name
// that speaks of a token, secret, password, key, session, signature or
// credential ("access_token": "…", token=…); an authorization code in an
// address (?code=…); and every unbroken run of 24 or more characters of the
// kinds tokens and base64 are made of.
QString credentialsCut(QStringView text);

// A text the server wrote for people (an error message, a summary) as the
// program may quote it: credentials cut, control characters escaped, at
// most `maxChars` characters.
QString quotedServerText(QStringView text, qsizetype maxChars = kServerTextChars);

// A short piece of the body for a log line: its start, credentials cut,
// control characters escaped, at most kAnswerExcerptChars characters ("…"
// when more came). Empty for an empty body.
QString answerExcerpt(const QByteArray& body, qsizetype maxChars = kAnswerExcerptChars);

// "500 Internal Server Error, text/html, 2097152 bytes" (the reason and the
// type as log-safe texts; "no type" when the answer named none).
QString answerSummary(int status, const QByteArray& reason, const QByteArray& contentType, qint64 length);

// The summary and, when the body is not empty, ": " and its excerpt.
QString describeAnswer(int status, const QByteArray& reason, const QByteArray& contentType, const QByteArray& body);

// Whether a value may travel in a request header as it is: no control
// character (a line break would end the header, and a server refuses the
// request).
bool isSafeHeaderValue(const QByteArray& value);

}  // namespace zentrel
