#pragma once

// The limits every HTTP request of the application runs under, and the one
// reader of network answers that holds them.
//
// A body may not grow past its ceiling (a database or file download, or an
// API answer), a connection must be made within the connect timeout, and once
// it is, the transfer may not stall (no byte either way) for longer than the
// stall timeout. Beyond that every request ends within a deadline fitted to
// what it carries: an answer (JSON, a listing, a token) within the answer
// deadline, a file fetched whole (and a request body on its way out) by a
// least rate over a window, so that a large file on a slow line still comes
// while a server that drips a byte now and then does not hold the request
// for ever. readReplyWithin() enforces them on one reply: past a limit it
// aborts the request and throws HttpLimitException with a text for the user.
//
// The reader also holds the answer to its framing: a body cut short by a
// closed connection, two different lengths, a length that is no number and
// an interim answer that the connection cannot read past are
// HttpFramingException; a redirect to another server that the request was
// not allowed to follow is HttpRedirectException.
//
// A compressed answer (Content-Encoding gzip or deflate) is decoded here, not
// by the network client: what the client hands on are the bytes as they come
// over the wire, and those keep the stall timer from firing, while the
// decoded bytes count against the ceiling (so do the received ones). A small
// answer that expands without end is stopped at the ceiling, a slow one is
// not taken for a stalled one.
//
// Nothing else in the program reads a network reply: a test of the build
// fails where a reply is read past this reader.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "base/cancellation.h"

class QNetworkReply;
class QNetworkRequest;

namespace zentrel {

struct HttpLimits {
  static constexpr qint64 kMiB = qint64(1) << 20;

  // A database or other file fetched whole.
  qint64 downloadMaxBytes = 512 * kMiB;
  // Any other answer (listings, JSON, tokens); also what is read back of a
  // file that holds such an answer.
  static constexpr qint64 kAnswerMaxBytes = 16 * kMiB;
  qint64 answerMaxBytes = kAnswerMaxBytes;
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds stallTimeout{std::chrono::seconds(60)};
  // An answer ends within this from the start of its request; the time the
  // request's own body takes to go out is not counted (that moves under the
  // least rate below).
  std::chrono::milliseconds answerDeadline{std::chrono::seconds(60)};
  // A file fetched whole, from its header on, and a request's body on its
  // way out move at least this many bytes a second on average over every
  // rate window.
  qint64 minBytesPerSecond = 4 * 1024;
  std::chrono::milliseconds rateWindow{std::chrono::seconds(60)};


  // The longest timeout a timer can run (one day).
  static constexpr std::chrono::milliseconds kMaxTimeout{std::chrono::hours(24)};

  // The same limits, each within what the requests can work with: a ceiling
  // of at least one byte, timeouts and windows between 1 ms and kMaxTimeout,
  // a rate of at least one byte a second.
  HttpLimits bounded() const;

  // The settings in force (the defaults above until changed). setCurrent
  // applies them bounded, to every request started from then on.
  static HttpLimits current();
  static void setCurrent(const HttpLimits& limits);
};

enum class HttpBodyKind { download, answer };

// Every failure of an answer that the reader tells in words: a limit, a
// coding, the answer's framing, a redirect not followed. The message is for
// the user.
class HttpAnswerException : public std::runtime_error {
 public:
  explicit HttpAnswerException(QString message);
  const QString& message() const { return _message; }
  QString toString() const { return _message; }

 private:
  QString _message;
};

class HttpLimitException : public HttpAnswerException {
 public:
  enum class Kind { tooLarge, connectTimeout, stalled, noHead, deadline, tooSlow, headTooLarge };
  HttpLimitException(Kind kind, QString message);

  Kind kind() const { return _kind; }

  // "The server sent more than 512 MiB."
  static HttpLimitException tooLarge(qint64 maxBytes);
  // "No connection to the server within 30 s."
  static HttpLimitException connectTimeout(std::chrono::milliseconds timeout);
  // "The server sent nothing for 60 s."
  static HttpLimitException stalled(std::chrono::milliseconds timeout);
  // "The server sent no complete answer header within 60 s." (the request
  // went out; what came back, if anything, never made a whole header)
  static HttpLimitException noHead(std::chrono::milliseconds timeout);
  // "The server did not finish its answer within 60 s."
  static HttpLimitException deadline(std::chrono::milliseconds timeout);
  // "The download ran slower than 4 KiB/s for 60 s." (or "The upload ...")
  static HttpLimitException tooSlow(bool upload, qint64 bytesPerSecond, std::chrono::milliseconds window);
  // "The server's answer came without header fields, or with more than can
  // be read (over 100 fields, a field over 100 KiB or 256 KiB in all); it
  // was not taken." Qt's HTTP/1.1 client reads no more than that, and past
  // it drops every field of the header without a word (the answer's length
  // and coding with them), which leaves the header as one that has none:
  // the two cannot be told apart, and an answer without its fields cannot
  // be read safely either way.
  static HttpLimitException headTooLarge();

 private:
  Kind _kind;
};

// The compressed answer cannot be decoded: it is damaged or cut short, or it
// comes in a coding other than gzip and deflate.
class HttpDecodingException : public HttpAnswerException {
 public:
  using HttpAnswerException::HttpAnswerException;
};

// The answer is not framed as an answer must be.
class HttpFramingException : public HttpAnswerException {
 public:
  enum class Kind { cutShort, conflictingLengths, invalidLength, interimAnswer };
  HttpFramingException(Kind kind, QString message);
  Kind kind() const { return _kind; }
  // The status of an interim answer taken for the answer, else 0.
  int interimStatus() const { return _interimStatus; }

  // "The connection broke off before the end of the server's answer (5 of
  // 50 bytes came)." The counts when the length was announced.
  static HttpFramingException cutShort(std::optional<std::pair<qint64, qint64>> receivedOfAnnounced);
  // "The server's answer gives two different lengths (5 and 7)."
  static HttpFramingException conflictingLengths(const QByteArray& first, const QByteArray& second);
  // "The server's answer gives a length that is no number (abc)."
  static HttpFramingException invalidLength(const QByteArray& value);
  // "The server sent an interim answer (103 Early Hints) that this
  // connection cannot read past; its answer was not taken."
  static HttpFramingException interimAnswer(int status, const QByteArray& reason);

 private:
  Kind _kind;
  int _interimStatus = 0;
};

// The server redirected the request to an address the request may not
// follow (another server, or from https to http).
class HttpRedirectException : public HttpAnswerException {
 public:
  using HttpAnswerException::HttpAnswerException;
  // "The server redirected the request to another server (evil.test); a
  // redirect is followed only on the same server."
  static HttpRedirectException offServer(const QUrl& target);
};

// Sets a request up for readReplyWithin: it asks for the codings read here
// ("Accept-Encoding: gzip, deflate"), which makes the network client hand on
// the body undecoded. Call it on every request whose reply readReplyWithin
// reads (a reply of a request without it is decoded by the client, and then
// no count of the received bytes is to be had).
void prepareRequestWithinLimits(QNetworkRequest& request);

// The size as the limit texts show it ("512 MiB", "1.5 MiB").
QString formatMiB(qint64 bytes);
// Seconds as the timeout texts show them ("60 s", "0.3 s").
QString formatSeconds(std::chrono::milliseconds duration);

// What went wrong with a reply that brought no answer, in words for the user
// that never quote the address (it may be a credential): "The server refused
// the connection.", "The secure connection failed: the server's certificate
// is not for 127.0.0.1 (it names other.test)." A certificate's problems are
// the ones the reader saw while it read the reply.
QString networkErrorText(const QNetworkReply& reply);

// Waits for the reply to finish and returns its whole body, read (and
// decoded) as it arrives so that no more than the body's ceiling is ever
// held. A body announced or grown past the ceiling, decoded or as received, a
// connect timeout, a stall, a passed deadline or a transfer below the least
// rate aborts the reply and throws HttpLimitException (a download is held to
// the least rate, an answer to the answer deadline); a compressed body that
// cannot be decoded throws HttpDecodingException; an answer framed wrongly
// throws HttpFramingException, a redirect refused by the request's redirect
// rule HttpRedirectException; the cancellation aborts it and throws
// OperationCancelledException. Otherwise the caller reads status, headers and
// error from the finished reply as usual: an error then means that no whole
// answer came (networkErrorText() gives its words), except where the answer
// has its status and every byte its length announced: Qt at times ends such
// an answer with an error of its connection, and the body returned is the
// whole answer. `limits` defaults to the current ones.
QCoro::Task<QByteArray> readReplyWithin(QNetworkReply* reply, HttpBodyKind kind,
                                        CancellationPtr cancellation = nullptr,
                                        std::optional<HttpLimits> limits = std::nullopt);

// The requests under readReplyWithin whose waiting code has not resumed yet
// (a reply deleted by its manager before it finished no longer counts: its
// waiting code never resumes).
int runningRequests();

// Aborts every running request (each fails with OperationCancelledException;
// an answer already complete is kept) and runs the event loop until the code
// waiting on them has resumed, for at most `within`; a request started
// meanwhile is aborted as well. Returns whether none is left running.
//
// The application ends with this (base/application_end.h): a request still
// waiting when the application object goes never ends, and it keeps its
// network access manager, and that manager's thread, alive into the exit.
bool endRunningRequests(std::chrono::milliseconds within = std::chrono::seconds(5));

}  // namespace zentrel
