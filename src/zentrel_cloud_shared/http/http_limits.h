#pragma once

// The limits every HTTP request of the application runs under.
//
// A body may not grow past its ceiling (a database or file download, or an
// API answer), a connection must be made within the connect timeout, and once
// it is, the transfer may not stall (no byte either way) for longer than the
// stall timeout. readReplyWithin() enforces them on one reply: past a limit it
// aborts the request and throws HttpLimitException with a text for the user.
//
// A compressed answer (Content-Encoding gzip or deflate) is decoded here, not
// by the network client: what the client hands on are the bytes as they come
// over the wire, and those keep the stall timer from firing, while the
// decoded bytes count against the ceiling (so do the received ones). A small
// answer that expands without end is stopped at the ceiling, a slow one is
// not taken for a stalled one.

#include <chrono>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QString>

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

  // The longest timeout a timer can run (one day).
  static constexpr std::chrono::milliseconds kMaxTimeout{std::chrono::hours(24)};

  // The same limits, each within what the requests can work with: a ceiling
  // of at least one byte, timeouts between 1 ms and kMaxTimeout.
  HttpLimits bounded() const;

  // The settings in force (the defaults above until changed). setCurrent
  // applies them bounded, to every request started from then on.
  static HttpLimits current();
  static void setCurrent(const HttpLimits& limits);
};

enum class HttpBodyKind { download, answer };

class HttpLimitException : public std::runtime_error {
 public:
  enum class Kind { tooLarge, connectTimeout, stalled };
  HttpLimitException(Kind kind, QString message);

  Kind kind() const { return _kind; }
  const QString& message() const { return _message; }
  QString toString() const { return _message; }

  // "The server sent more than 512 MiB."
  static HttpLimitException tooLarge(qint64 maxBytes);
  // "No connection to the server within 30 s."
  static HttpLimitException connectTimeout(std::chrono::milliseconds timeout);
  // "The server sent nothing for 60 s."
  static HttpLimitException stalled(std::chrono::milliseconds timeout);

 private:
  Kind _kind;
  QString _message;
};

// The compressed answer cannot be decoded: it is damaged or cut short, or it
// comes in a coding other than gzip and deflate. The message is for the user.
class HttpDecodingException : public std::runtime_error {
 public:
  explicit HttpDecodingException(QString message);
  const QString& message() const { return _message; }
  QString toString() const { return _message; }

 private:
  QString _message;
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

// Waits for the reply to finish and returns its whole body, read (and
// decoded) as it arrives so that no more than the body's ceiling is ever
// held. A body announced or grown past the ceiling, decoded or as received, a
// connect timeout or a stall aborts the reply and throws HttpLimitException;
// a compressed body that cannot be decoded throws HttpDecodingException; the
// cancellation aborts it and throws OperationCancelledException. Otherwise
// the caller reads status, headers and error from the finished reply as
// usual. `limits` defaults to the current ones.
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
