#include "http/http_limits.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include <QCoreApplication>
#include <QList>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslError>
#include <QStringList>
#include <QTimer>

#include <qcoro/qcoronetworkreply.h>

#include <zlib.h>

#include "base/application_end.h"
#include "base/logging.h"

namespace zentrel {

namespace {

std::mutex& limitsMutex() {
  static std::mutex m;
  return m;
}

HttpLimits& limitsStore() {
  static HttpLimits limits;
  return limits;
}

}  // namespace

HttpLimits HttpLimits::current() {
  std::lock_guard lock(limitsMutex());
  return limitsStore();
}

HttpLimits HttpLimits::bounded() const {
  HttpLimits b = *this;
  b.downloadMaxBytes = std::max<qint64>(1, downloadMaxBytes);
  b.answerMaxBytes = std::max<qint64>(1, answerMaxBytes);
  b.connectTimeout = std::clamp(connectTimeout, std::chrono::milliseconds(1), kMaxTimeout);
  b.stallTimeout = std::clamp(stallTimeout, std::chrono::milliseconds(1), kMaxTimeout);
  b.answerDeadline = std::clamp(answerDeadline, std::chrono::milliseconds(1), kMaxTimeout);
  b.rateWindow = std::clamp(rateWindow, std::chrono::milliseconds(1), kMaxTimeout);
  b.minBytesPerSecond = std::max<qint64>(1, minBytesPerSecond);
  return b;
}

void HttpLimits::setCurrent(const HttpLimits& limits) {
  const HttpLimits applied = limits.bounded();
  std::lock_guard lock(limitsMutex());
  limitsStore() = applied;
}

HttpAnswerException::HttpAnswerException(QString message)
    : std::runtime_error(message.toStdString()), _message(std::move(message)) {}

HttpLimitException::HttpLimitException(Kind kind, QString message)
    : HttpAnswerException(std::move(message)), _kind(kind) {}

QString formatMiB(qint64 bytes) {
  if (bytes % HttpLimits::kMiB == 0) return QString::number(bytes / HttpLimits::kMiB) + QStringLiteral(" MiB");
  return QString::number(double(bytes) / double(HttpLimits::kMiB), 'g', 4) + QStringLiteral(" MiB");
}

QString formatSeconds(std::chrono::milliseconds duration) {
  const qint64 ms = duration.count();
  if (ms % 1000 == 0) return QString::number(ms / 1000) + QStringLiteral(" s");
  return QString::number(double(ms) / 1000.0, 'g', 4) + QStringLiteral(" s");
}

namespace {

// "4 KiB/s", "1.5 KiB/s", "300 B/s".
QString formatRate(qint64 bytesPerSecond) {
  if (bytesPerSecond < 1024) return QString::number(bytesPerSecond) + QStringLiteral(" B/s");
  if (bytesPerSecond % 1024 == 0) return QString::number(bytesPerSecond / 1024) + QStringLiteral(" KiB/s");
  return QString::number(double(bytesPerSecond) / 1024.0, 'g', 4) + QStringLiteral(" KiB/s");
}

// A piece of what a server sent, fit to be quoted in a message: at most
// `most` characters, control characters dropped.
QString quotedPiece(const QByteArray& bytes, qsizetype most = 32) {
  QString text;
  for (const char c : bytes.left(most * 4)) {
    if (uchar(c) >= 0x20 && uchar(c) < 0x7f) text += QLatin1Char(c);
    if (text.size() >= most) break;
  }
  if (bytes.size() > text.size() && text.size() >= most) text += QStringLiteral("…");
  return text;
}

}  // namespace

HttpLimitException HttpLimitException::tooLarge(qint64 maxBytes) {
  return {Kind::tooLarge, QStringLiteral("The server sent more than ") + formatMiB(maxBytes) + QStringLiteral(".")};
}

HttpLimitException HttpLimitException::connectTimeout(std::chrono::milliseconds timeout) {
  return {Kind::connectTimeout,
          QStringLiteral("No connection to the server within ") + formatSeconds(timeout) + QStringLiteral(".")};
}

HttpLimitException HttpLimitException::stalled(std::chrono::milliseconds timeout) {
  return {Kind::stalled, QStringLiteral("The server sent nothing for ") + formatSeconds(timeout) + QStringLiteral(".")};
}

HttpLimitException HttpLimitException::noHead(std::chrono::milliseconds timeout) {
  return {Kind::noHead, QStringLiteral("The server sent no complete answer header within ") + formatSeconds(timeout) +
                            QStringLiteral(".")};
}

HttpLimitException HttpLimitException::deadline(std::chrono::milliseconds timeout) {
  return {Kind::deadline,
          QStringLiteral("The server did not finish its answer within ") + formatSeconds(timeout) + QStringLiteral(".")};
}

HttpLimitException HttpLimitException::tooSlow(bool upload, qint64 bytesPerSecond, std::chrono::milliseconds window) {
  return {Kind::tooSlow, (upload ? QStringLiteral("The upload ran slower than ") : QStringLiteral("The download ran slower than ")) +
                             formatRate(bytesPerSecond) + QStringLiteral(" for ") + formatSeconds(window) +
                             QStringLiteral(".")};
}

HttpLimitException HttpLimitException::headTooLarge() {
  return {Kind::headTooLarge,
          QStringLiteral("The server's answer came without header fields, or with more than can be read (over 100 "
                         "fields, a field over 100 KiB or 256 KiB in all); it was not taken.")};
}

HttpFramingException::HttpFramingException(Kind kind, QString message)
    : HttpAnswerException(std::move(message)), _kind(kind) {}

HttpFramingException HttpFramingException::cutShort(std::optional<std::pair<qint64, qint64>> receivedOfAnnounced) {
  QString text = QStringLiteral("The connection broke off before the end of the server's answer");
  if (receivedOfAnnounced) {
    text += QStringLiteral(" (%1 of %2 bytes came)").arg(receivedOfAnnounced->first).arg(receivedOfAnnounced->second);
  }
  return {Kind::cutShort, text + QStringLiteral(".")};
}

HttpFramingException HttpFramingException::conflictingLengths(const QByteArray& first, const QByteArray& second) {
  return {Kind::conflictingLengths, QStringLiteral("The server's answer gives two different lengths (") +
                                        quotedPiece(first) + QStringLiteral(" and ") + quotedPiece(second) +
                                        QStringLiteral(").")};
}

HttpFramingException HttpFramingException::invalidLength(const QByteArray& value) {
  return {Kind::invalidLength,
          QStringLiteral("The server's answer gives a length that is no number (") + quotedPiece(value) + QStringLiteral(").")};
}

HttpFramingException HttpFramingException::interimAnswer(int status, const QByteArray& reason) {
  QString code = QString::number(status);
  const QString words = quotedPiece(reason);
  if (!words.isEmpty()) code += QLatin1Char(' ') + words;
  HttpFramingException failure(Kind::interimAnswer, QStringLiteral("The server sent an interim answer (") + code +
                                                        QStringLiteral(") that this connection cannot read past; its "
                                                                       "answer was not taken."));
  failure._interimStatus = status;
  return failure;
}

HttpRedirectException HttpRedirectException::offServer(const QUrl& target) {
  const QString host = quotedPiece(target.host().toUtf8(), 64);
  if (host.isEmpty()) {
    return HttpRedirectException(
        QStringLiteral("The server redirected the request to an address that is not followed."));
  }
  const QString port = target.port() >= 0 ? QLatin1Char(':') + QString::number(target.port()) : QString();
  return HttpRedirectException(QStringLiteral("The server redirected the request to ") + target.scheme() +
                               QStringLiteral("://") + host + port +
                               QStringLiteral(", which is not followed: a redirect is followed only on the same "
                                              "server, and never from https to http."));
}

namespace {

// Set on a reply by its watch when its certificate was refused: the words
// for each of the certificate's problems.
constexpr const char* kTlsProblemsProperty = "zentrelTlsProblems";

QString certificateNames(const QSslCertificate& certificate) {
  QStringList names = certificate.subjectAlternativeNames().values(QSsl::DnsEntry);
  if (names.isEmpty()) names = certificate.subjectInfo(QSslCertificate::CommonName);
  QStringList shown;
  for (const QString& name : names) {
    if (shown.size() == 3) {
      shown << QStringLiteral("…");
      break;
    }
    shown << quotedPiece(name.toUtf8(), 64);
  }
  return shown.join(QStringLiteral(", "));
}

QStringList tlsProblems(const QList<QSslError>& errors, const QString& host) {
  QStringList out;
  for (const QSslError& e : errors) {
    QString words;
    switch (e.error()) {
      case QSslError::HostNameMismatch: {
        words = QStringLiteral("the server's certificate is not for ") + quotedPiece(host.toUtf8(), 64);
        const QString names = certificateNames(e.certificate());
        if (!names.isEmpty()) words += QStringLiteral(" (it names ") + names + QLatin1Char(')');
        break;
      }
      case QSslError::CertificateExpired:
        words = QStringLiteral("the server's certificate has expired");
        break;
      case QSslError::CertificateNotYetValid:
        words = QStringLiteral("the server's certificate is not valid yet");
        break;
      case QSslError::CertificateRevoked:
        words = QStringLiteral("the server's certificate was revoked");
        break;
      case QSslError::SelfSignedCertificate:
      case QSslError::SelfSignedCertificateInChain:
      case QSslError::UnableToGetLocalIssuerCertificate:
      case QSslError::UnableToGetIssuerCertificate:
      case QSslError::UnableToVerifyFirstCertificate:
      case QSslError::CertificateUntrusted:
        words = QStringLiteral("the server's certificate is not from an authority this system trusts");
        break;
      default:
        words = QStringLiteral("the server's certificate was refused (") + e.errorString() + QLatin1Char(')');
        break;
    }
    if (!out.contains(words)) out << words;
  }
  return out;
}

}  // namespace

QString networkErrorText(const QNetworkReply& reply) {
  switch (reply.error()) {
    case QNetworkReply::NoError:
      return QString();
    case QNetworkReply::ConnectionRefusedError:
      return QStringLiteral("The server refused the connection.");
    case QNetworkReply::RemoteHostClosedError:
      return QStringLiteral("The server closed the connection before it answered.");
    case QNetworkReply::HostNotFoundError:
      return QStringLiteral("The server's name could not be found.");
    case QNetworkReply::TimeoutError:
      return QStringLiteral("The connection to the server timed out.");
    case QNetworkReply::OperationCanceledError:
      return QStringLiteral("The request was cancelled.");
    case QNetworkReply::SslHandshakeFailedError: {
      const QStringList problems = reply.property(kTlsProblemsProperty).toStringList();
      if (problems.isEmpty()) return QStringLiteral("The secure connection to the server failed.");
      return QStringLiteral("The secure connection failed: ") + problems.join(QStringLiteral("; ")) +
             QStringLiteral(".");
    }
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
      return QStringLiteral("The network is not available.");
    case QNetworkReply::InsecureRedirectError:
      return QStringLiteral(
          "The server redirected the request to another server, which is not followed: a redirect is followed only "
          "on the same server, and never from https to http.");
    case QNetworkReply::TooManyRedirectsError:
      return QStringLiteral("The server redirected the request too many times.");
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
      return QStringLiteral("The connection through the proxy server failed.");
    case QNetworkReply::ProtocolUnknownError:
      return QStringLiteral("The address is no http or https address.");
    case QNetworkReply::ProtocolFailure:
      return QStringLiteral("The server's answer is no valid HTTP.");
    default:
      break;
  }
  // Qt's own text may quote the whole address: the error's name only.
  const char* key = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply.error());
  return QStringLiteral("The request failed (") + QString::fromLatin1(key ? key : "network error") +
         QStringLiteral(").");
}

void prepareRequestWithinLimits(QNetworkRequest& request) {
  request.setRawHeader("Accept-Encoding", "gzip, deflate");
}

namespace {

constexpr qint64 kReadBufferBytes = qint64(1) << 20;
// What is asked of the reply at once, at the least: the count of bytes it
// says it holds may be short of what it has.
constexpr qint64 kReadBytes = qint64(1) << 20;
// The body is kept in pieces of this size (the first one smaller, for the
// many small answers): larger than the most the C library's heap serves from
// its own pages (32 MiB), each is mapped apart and goes back to the system as
// soon as it is freed, whatever the heap holds meanwhile. So a body that
// failed halfway leaves nothing behind, not even when other work allocated
// while it came in.
constexpr qsizetype kFirstPieceBytes = qsizetype(1) << 20;
constexpr qsizetype kPieceBytes = qsizetype(64) << 20;
// Decoded in one turn of the event loop at most: a small answer that expands
// to much does not hold the window while it is decoded.
constexpr qint64 kDecodedPerTurn = qint64(16) << 20;

const Logger& logger() {
  static const Logger l("http_limits");
  return l;
}

class ReplyWatch;

// Every watch alive, in the order of their requests. The requests run on the
// application object's thread, and so does everything that reads this list.
std::vector<ReplyWatch*>& watches() {
  static auto* all = new std::vector<ReplyWatch*>();  // never destroyed: a watch may end at exit
  return *all;
}

// A gzip or deflate body, decoded piece by piece as its bytes come in.
class Inflater {
 public:
  enum class Coding { gzip, deflate };

  explicit Inflater(Coding coding) : _coding(coding) {}
  ~Inflater() {
    if (_started) inflateEnd(&_z);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // The coding a Content-Encoding header names; none for identity (or no
  // header). HttpDecodingException for any other coding.
  static std::optional<Coding> codingOf(const QByteArray& header) {
    QList<QByteArray> codings;
    for (const QByteArray& part : header.split(',')) {
      const QByteArray coding = part.trimmed().toLower();
      if (!coding.isEmpty() && coding != "identity") codings << coding;
    }
    if (codings.isEmpty()) return std::nullopt;
    if (codings.size() == 1) {
      if (codings[0] == "gzip" || codings[0] == "x-gzip") return Coding::gzip;
      if (codings[0] == "deflate") return Coding::deflate;
    }
    throw HttpDecodingException(QStringLiteral("The server's answer comes in a coding this program cannot read (") +
                                quotedPiece(header.trimmed(), 64) + QStringLiteral(")."));
  }

  // More received bytes to decode.
  void give(QByteArray received) {
    if (_offset < _input.size()) {
      _input = _input.mid(_offset) + received;
    } else {
      _input = std::move(received);
    }
    _offset = 0;
  }

  // Whether take() can decode more without further bytes.
  bool canTake() const {
    const qsizetype left = _input.size() - _offset;
    if (left <= 0) return false;
    // Deflate comes with or without its zlib wrapping; its first two bytes tell.
    return _started || _coding == Coding::gzip || left >= 2;
  }

  // Decodes what was given into `out`, at most `room` bytes; gives the
  // number written (0 when it needs more). HttpDecodingException when the
  // bytes are no valid stream.
  qsizetype take(char* out, qsizetype room) {
    if (!_started) start();
    qsizetype produced = 0;
    while (produced < room && _offset < _input.size()) {
      if (_ended) {
        // Another gzip member may follow; anything else after the end is
        // left aside, as gzip itself does with trailing garbage.
        if (_coding != Coding::gzip || _input.at(_offset) != '\x1f') {
          _offset = _input.size();
          break;
        }
        inflateReset(&_z);
        _ended = false;
      }
      const qsizetype left = _input.size() - _offset;
      _z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(_input.constData() + _offset));
      _z.avail_in = uInt(std::min<qsizetype>(left, std::numeric_limits<uInt>::max()));
      _z.next_out = reinterpret_cast<Bytef*>(out + produced);
      _z.avail_out = uInt(std::min<qsizetype>(room - produced, std::numeric_limits<uInt>::max()));
      const uInt inBefore = _z.avail_in;
      const uInt outBefore = _z.avail_out;
      const int rc = inflate(&_z, Z_NO_FLUSH);
      _offset += qsizetype(inBefore - _z.avail_in);
      produced += qsizetype(outBefore - _z.avail_out);
      // Without progress while it had bytes and room the stream is broken.
      const bool stuck = rc == Z_BUF_ERROR && _z.avail_in > 0 && _z.avail_out > 0;
      if (rc == Z_STREAM_END) {
        _ended = true;
      } else if (rc == Z_BUF_ERROR && !stuck) {
        break;
      } else if (rc != Z_OK) {
        throw HttpDecodingException(QStringLiteral("The server's compressed answer is damaged (") +
                                    QString::fromLatin1(_z.msg ? _z.msg : "invalid data") + QStringLiteral(")."));
      }
    }
    if (_offset >= _input.size()) {
      // All of it used: not kept any longer.
      _input = QByteArray();
      _offset = 0;
    }
    return produced;
  }

  // After the last byte: the stream must be complete.
  void finish() const {
    if ((_started && !_ended) || _offset < _input.size()) {
      throw HttpDecodingException(QStringLiteral("The server's compressed answer is incomplete."));
    }
  }

 private:
  void start() {
    int windowBits = 15 + 16;  // gzip
    if (_coding == Coding::deflate) {
      const auto b0 = uchar(_input.at(_offset));
      const auto b1 = uchar(_input.at(_offset + 1));
      const bool wrapped = (b0 & 0x0f) == Z_DEFLATED && (b0 >> 4) <= 7 && ((b0 << 8) | b1) % 31 == 0;
      windowBits = wrapped ? 15 : -15;
    }
    if (inflateInit2(&_z, windowBits) != Z_OK) throw std::bad_alloc();
    _started = true;
  }

  Coding _coding;
  z_stream _z{};
  bool _started = false;
  bool _ended = false;
  QByteArray _input;
  qsizetype _offset = 0;
};

// Watches one reply: drains its body as it arrives (decoding a compressed
// one), checks its header, runs the timers and aborts the reply on the first
// limit it hits.
//
// The timers: the connect timeout until the first sign of a connection; the
// stall timeout, restarted by every sign of progress (until the answer's
// header is complete it is the time the server has for that header: Qt tells
// nothing of header bytes on their way in, so header lines without end end
// here too); the answer deadline for an answer, from the start, stopped while
// the request's body goes out and started afresh once it is out; and the
// rate window for a file fetched whole (from its header on) and for a request
// body on its way out: each window must move its share of the least rate.
class ReplyWatch : public QObject {
 public:
  ReplyWatch(QNetworkReply* reply, HttpBodyKind kind, qint64 maxBytes, const HttpLimits& limits,
             const CancellationPtr& cancellation)
      : _reply(reply), _kind(kind), _maxBytes(maxBytes), _limits(limits) {
    watches().push_back(this);
    // A request that names the codings it takes gets its body undecoded from
    // the client: what it reads are the bytes received.
    _undecoded = reply->request().hasRawHeader("Accept-Encoding");
    // The client reads from the connection only as far as this buffer holds:
    // a fast server cannot make it queue more than that ahead of us.
    reply->setReadBufferSize(kReadBufferBytes);
    // A request with a body starts on a queued call, and a size set before
    // that start never reaches the client's network thread, which then reads
    // without limit (and holds back readyRead while data keeps coming). Set
    // again right behind the start; for a request already started this is
    // only a repeat.
    QMetaObject::invokeMethod(
        reply, [reply]() { reply->setReadBufferSize(kReadBufferBytes); }, Qt::QueuedConnection);
    for (QTimer* timer : {&_connectTimer, &_stallTimer, &_deadlineTimer, &_windowTimer}) timer->setSingleShot(true);
    connect(&_connectTimer, &QTimer::timeout, this, [this]() {
      fail(HttpLimitException::connectTimeout(_limits.connectTimeout));
    });
    connect(&_stallTimer, &QTimer::timeout, this, [this]() {
      if (_requestSent && !_headDone && !_uploading) {
        fail(HttpLimitException::noHead(_limits.stallTimeout));
      } else {
        fail(HttpLimitException::stalled(_limits.stallTimeout));
      }
    });
    connect(&_deadlineTimer, &QTimer::timeout, this, [this]() {
      fail(HttpLimitException::deadline(_limits.answerDeadline));
    });
    connect(&_windowTimer, &QTimer::timeout, this, [this]() { windowEnded(); });
    // The connect phase ends with the first sign of a connection.
    connect(reply, &QNetworkReply::requestSent, this, [this]() {
      _requestSent = true;
      progress();
    });
    connect(reply, &QNetworkReply::encrypted, this, [this]() { progress(); });
    connect(reply, &QNetworkReply::sslErrors, this, [this](const QList<QSslError>& errors) {
      if (_reply) _reply->setProperty(kTlsProblemsProperty, tlsProblems(errors, _reply->url().host()));
    });
    connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64 total) { uploaded(sent, total); });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this]() {
      progress();
      headArrived();
    });
    // A redirect that is followed: what its answer announced says nothing of
    // the answer that follows.
    connect(reply, &QNetworkReply::redirected, this, [this]() {
      _followedRedirect = true;
      _headDone = false;
      _announced.reset();
    });
    // Bytes received: of an undecoded body these are the bytes as they came
    // over the wire, however little they decode to.
    connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64) {
      if (received < _lastReceived) _lastReceived = 0;  // a redirect's new request counts anew
      _windowBytes += received - _lastReceived;
      _lastReceived = received;
      if (received > 0) progress();
    });
    connect(reply, &QNetworkReply::readyRead, this, [this]() {
      progress();
      drain();
    });
    if (cancellation) {
      connect(cancellation.get(), &Cancellation::cancelled, this, [this]() { cancel(); });
      if (cancellation->isCancelled()) {
        QTimer::singleShot(0, this, [this]() { cancel(); });
      }
    }
    _connectTimer.start(_limits.connectTimeout);
    if (_kind == HttpBodyKind::answer) _deadlineTimer.start(_limits.answerDeadline);
  }

  ~ReplyWatch() override { std::erase(watches(), this); }

  // Whether the waiting code will still resume: the reply is there (a reply
  // deleted unfinished never wakes it).
  bool isWaiting() const { return !_reply.isNull(); }
  // Whether this watch's request still runs on that manager.
  bool runsOn(const QNetworkAccessManager* manager) const {
    return _reply && _reply->isRunning() && _reply->manager() == manager;
  }

  // Aborts the request as a cancellation does; an answer already complete
  // stays as it is.
  void end() {
    if (_reply && _reply->isRunning()) cancel();
  }

  // After the reply finished: the rest of the body, or the failure.
  QByteArray takeBody() {
    if (_failure) std::rethrow_exception(_failure);
    drain(true);
    if (!_failure && _reply) checkFinished();
    if (!_failure && _inflater && _reply && (_reply->error() == QNetworkReply::NoError || _wholeDespiteError)) {
      try {
        _inflater->finish();
      } catch (...) {
        fail(std::current_exception());
      }
    }
    if (_failure) std::rethrow_exception(_failure);
    // Joined piece by piece, each freed once copied: never two whole bodies.
    QByteArray body;
    body.reserve(qsizetype(_size));
    while (!_pieces.empty()) {
      body.append(_pieces.front());
      _pieces.pop_front();
    }
    return body;
  }

 private:
  void progress() {
    if (_failure) return;
    _connectTimer.stop();
    _stallTimer.start(_limits.stallTimeout);
  }

  void uploaded(qint64 sent, qint64 total) {
    if (_failure) return;
    if (sent < _lastSent) _lastSent = 0;  // sent again (a redirect, a new connection)
    _windowBytes += sent - _lastSent;
    _lastSent = sent;
    if (sent > 0) progress();
    if (total <= 0) return;
    if (sent < total && !_uploading) {
      // The body goes out under the least rate; the answer's deadline waits.
      _uploading = true;
      _deadlineTimer.stop();
      startWindow();
    } else if (sent >= total && (_uploading || !_uploadDone)) {
      _uploading = false;
      _uploadDone = true;
      if (_kind == HttpBodyKind::answer) _deadlineTimer.start(_limits.answerDeadline);
    }
  }

  void startWindow() {
    _windowBytes = 0;
    _windowTimer.start(_limits.rateWindow);
  }

  // A rate window is over: while a body goes out or a file comes in, the
  // window must have moved its share of the least rate.
  void windowEnded() {
    if (_failure || !(_uploading || _rateApplies)) return;
    const qint64 needed = std::max<qint64>(1, _limits.minBytesPerSecond * _limits.rateWindow.count() / 1000);
    if (_windowBytes < needed) {
      fail(HttpLimitException::tooSlow(_uploading, _limits.minBytesPerSecond, _limits.rateWindow));
      return;
    }
    startWindow();
  }

  // The answer's header came: of an interim answer (1xx, which HTTP/2 hands
  // on before the answer itself) nothing is taken. Of the answer, the
  // header and its announced length are checked at once, and a file's least
  // rate applies from here on.
  void headArrived() {
    if (!_reply || _failure) return;
    const QVariant status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || status.toInt() < 200) return;
    _headDone = true;
    if (_uploading) {
      // Qt tells the end of a large body only with the answer: the server
      // answered, so the body is out, and the answer has its deadline.
      _uploading = false;
      _uploadDone = true;
      if (_kind == HttpBodyKind::answer) _deadlineTimer.start(_limits.answerDeadline);
    }
    // Qt's HTTP/1.1 client drops all of a header past its bounds and reads
    // on as if the answer had no fields: its length and coding gone, what
    // follows would be taken as a body up to the close. An answer that
    // carries a body but not one field is such a header (a server sends at
    // least its date, length or coding).
    const int code = status.toInt();
    const bool noFields = _reply->rawHeaderPairs().isEmpty() && code != 204 && code != 304 &&
                          _reply->operation() != QNetworkAccessManager::HeadOperation &&
                          !_reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
    if (noFields) {
      fail(HttpLimitException::headTooLarge());
      return;
    }
    checkAnnounced(code);
    if (_kind == HttpBodyKind::download && !_rateApplies && !_failure) {
      _rateApplies = true;
      startWindow();
    }
  }

  // The announced length: one number (the same number repeated counts as
  // one), within the ceiling.
  void checkAnnounced(int status) {
    _announced.reset();
    // A HEAD answer announces the length of a body it does not carry; 204
    // and 304 carry none.
    if (_reply->operation() == QNetworkAccessManager::HeadOperation || status == 204 || status == 304) return;
    QByteArray raw = _reply->rawHeader("Content-Length");
    if (raw.isEmpty()) return;
    // Qt joins the fields of a followed redirect's answer with those of the
    // answer after it ("0, 4"): after a redirect only the last is this one's.
    if (_followedRedirect) raw = raw.mid(raw.lastIndexOf(',') + 1);
    QByteArray first;
    QByteArray firstAsSent;
    for (const QByteArray& part : raw.split(',')) {
      const QByteArray value = part.trimmed();
      if (value.isEmpty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        fail(HttpFramingException::invalidLength(raw.trimmed()));
        return;
      }
      qsizetype zeros = 0;
      while (zeros + 1 < value.size() && value.at(zeros) == '0') ++zeros;
      const QByteArray digits = value.mid(zeros);
      if (first.isNull()) {
        first = digits;
        firstAsSent = value;
      } else if (digits != first) {
        fail(HttpFramingException::conflictingLengths(firstAsSent, value));
        return;
      }
    }
    // Past 18 digits it is past any ceiling (and past what a number holds).
    const qint64 length = first.size() > 18 ? std::numeric_limits<qint64>::max() : first.toLongLong();
    // Undecoded, the announced length is what comes over the wire, which may
    // not pass the ceiling either; a compressed body the client inflates
    // itself tells by its announced length nothing of what it expands to.
    const bool decodedByClient = !_undecoded && !_reply->rawHeader("Content-Encoding").isEmpty();
    if (!decodedByClient && length > _maxBytes) {
      fail(HttpLimitException::tooLarge(_maxBytes));
      return;
    }
    _announced = length;
  }

  // The reply has finished: whatever it brought must be a whole answer.
  void checkFinished() {
    const QVariant status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = _reply->error();
    if (status.isValid() && status.toInt() >= 100 && status.toInt() < 200) {
      // Qt's HTTP/1.1 client ends a reply at an interim answer other than
      // 100 Continue and leaves the answer itself on the connection, where
      // the next request sent on it would take it for its own. The
      // connection goes, unless another request of the manager runs (it
      // would go with it); then that request's own answer still ends the
      // stale bytes, as an idle connection that receives them closes.
      forgetConnections();
      fail(HttpFramingException::interimAnswer(
          status.toInt(), _reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray()));
      return;
    }
    if (error == QNetworkReply::InsecureRedirectError) {
      const QUrl target = _reply->url().resolved(QUrl::fromEncoded(_reply->rawHeader("Location")));
      fail(std::make_exception_ptr(HttpRedirectException::offServer(target)));
      return;
    }
    // An answer whose header came but whose connection broke before its end
    // (errors below 100 are those of the connection): a body cut short.
    const bool connectionBroke = error > QNetworkReply::NoError && error < QNetworkReply::ProxyConnectionRefusedError &&
                                 error != QNetworkReply::OperationCanceledError;
    const qint64 came = _undecoded ? _received : _size;
    // A body the client inflated itself is longer or shorter than what came
    // over the wire: its count tells nothing of the announced length.
    const bool decodedByClient = !_undecoded && !_reply->rawHeader("Content-Encoding").isEmpty();
    // Qt at times ends a reply with an error of its connection (often
    // UnknownNetworkError after a followed redirect) although every byte the
    // answer announced came: that answer is whole.
    const bool wholeAsAnnounced = _announced && !decodedByClient && came == *_announced;
    _wholeDespiteError = connectionBroke && wholeAsAnnounced;
    if (status.isValid() && _headDone && connectionBroke && !wholeAsAnnounced) {
      fail(std::make_exception_ptr(HttpFramingException::cutShort(
          _announced ? std::optional<std::pair<qint64, qint64>>({came, *_announced}) : std::nullopt)));
      return;
    }
    // Qt may also end a reply without an error when the connection closes
    // before the announced length came: short of it, the body is cut short
    // all the same.
    if (status.isValid() && _headDone && error == QNetworkReply::NoError && _announced && !decodedByClient &&
        came < *_announced) {
      fail(std::make_exception_ptr(
          HttpFramingException::cutShort(std::optional<std::pair<qint64, qint64>>({came, *_announced}))));
    }
  }

  void forgetConnections() {
    QNetworkAccessManager* manager = _reply ? _reply->manager() : nullptr;
    if (!manager) return;
    for (const ReplyWatch* w : watches()) {
      if (w != this && w->runsOn(manager)) {
        logger().warning(QStringLiteral("An interim answer ended a request while others run on its connections."));
        return;
      }
    }
    manager->clearConnectionCache();
  }

  // Reads what the reply has; with `all` it also decodes everything received
  // in one go (the reply has finished), else at most kDecodedPerTurn before
  // it lets the event loop run.
  void drain(bool all = false) {
    if (!_reply || _failure) return;
    try {
      qint64 decoded = 0;
      while (!_failure) {
        if (_inflater && _inflater->canTake()) {
          if (!all && decoded >= kDecodedPerTurn) {
            drainLater();
            return;
          }
          decoded += decode();
          continue;
        }
        const qint64 available = _reply->bytesAvailable();
        if (available <= 0) return;
        // Of a body the client decodes, the received bytes are not to be
        // had (it may tell only that there is more than nothing): its
        // decoded bytes are what is counted.
        const qint64 counted = _undecoded ? _received : _size;
        if (counted + available > _maxBytes) {
          fail(HttpLimitException::tooLarge(_maxBytes));
          return;
        }
        // One byte past the ceiling is enough to tell.
        const qint64 wanted = std::min(std::max(available, kReadBytes), _maxBytes - counted + 1);
        if (_undecoded && (!_codingKnown || _inflater)) {
          QByteArray received = _reply->read(wanted);
          if (received.isEmpty()) return;
          _received += received.size();
          if (!_codingKnown) {
            _codingKnown = true;
            if (const auto coding = Inflater::codingOf(_reply->rawHeader("Content-Encoding"))) {
              _inflater = std::make_unique<Inflater>(*coding);
            }
          }
          if (_inflater) {
            _inflater->give(std::move(received));
          } else {
            append(received);
          }
          continue;
        }
        const qint64 got = readIntoBody(wanted);
        if (got <= 0) return;
        if (_undecoded) _received += got;
      }
    } catch (...) {
      fail(std::current_exception());
    }
  }

  // The decoding goes on in the next turn of the event loop; that it goes
  // on counts as progress of the transfer.
  void drainLater() {
    if (_drainQueued) return;
    _drainQueued = true;
    QTimer::singleShot(0, this, [this]() {
      _drainQueued = false;
      progress();
      drain();
    });
  }

  // The last piece of the body, with room for at least one more byte.
  QByteArray& tail() {
    if (_pieces.empty() || _pieces.back().size() >= _pieces.back().capacity()) {
      QByteArray piece;
      piece.reserve(_pieces.empty() ? kFirstPieceBytes : kPieceBytes);
      _pieces.push_back(std::move(piece));
    }
    return _pieces.back();
  }

  // Counts bytes just added to the body; past the ceiling the reply fails.
  bool grown(qint64 bytes) {
    _size += bytes;
    if (_size <= _maxBytes) return true;
    fail(HttpLimitException::tooLarge(_maxBytes));
    return false;
  }

  // Reads up to `wanted` bytes of the reply straight into the body.
  qint64 readIntoBody(qint64 wanted) {
    qint64 total = 0;
    while (total < wanted && !_failure) {
      QByteArray& piece = tail();
      const qsizetype at = piece.size();
      const qint64 room = std::min<qint64>(wanted - total, piece.capacity() - at);
      piece.resize(at + qsizetype(room));
      const qint64 got = _reply->read(piece.data() + at, room);
      piece.resize(at + qsizetype(std::max<qint64>(got, 0)));
      if (got <= 0) break;
      total += got;
      if (!grown(got) || got < room) break;
    }
    return total;
  }

  void append(const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size() && !_failure) {
      QByteArray& piece = tail();
      const qsizetype n = std::min(bytes.size() - done, piece.capacity() - piece.size());
      piece.append(bytes.constData() + done, n);
      done += n;
      grown(n);
    }
  }

  // Decodes received bytes into the body (at most to one byte past the
  // ceiling); gives how many.
  qint64 decode() {
    QByteArray& piece = tail();
    const qsizetype at = piece.size();
    const qsizetype room = qsizetype(std::min<qint64>({piece.capacity() - at, _maxBytes - _size + 1, kDecodedPerTurn}));
    piece.resize(at + room);
    qsizetype produced = 0;
    try {
      produced = _inflater->take(piece.data() + at, room);
    } catch (...) {
      piece.resize(at);
      throw;
    }
    piece.resize(at + produced);
    grown(produced);
    return produced;
  }

  void cancel() {
    if (_failure) return;
    fail(std::make_exception_ptr(OperationCancelledException()));
  }

  template <typename E>
    requires std::is_base_of_v<HttpAnswerException, E>
  void fail(const E& e) {
    fail(std::make_exception_ptr(e));
  }

  void fail(std::exception_ptr error) {
    if (_failure) return;
    _failure = std::move(error);
    for (QTimer* timer : {&_connectTimer, &_stallTimer, &_deadlineTimer, &_windowTimer}) timer->stop();
    _pieces.clear();
    _size = 0;
    _inflater.reset();
    if (_reply && _reply->isRunning()) _reply->abort();
  }

  QPointer<QNetworkReply> _reply;
  HttpBodyKind _kind;
  qint64 _maxBytes;
  HttpLimits _limits;
  bool _undecoded = false;
  bool _requestSent = false;
  bool _headDone = false;
  bool _uploading = false;
  bool _uploadDone = false;
  // A file fetched whole, once its header came: the least rate applies.
  bool _rateApplies = false;
  std::optional<qint64> _announced;
  bool _followedRedirect = false;
  // The connection ended with an error after the whole announced body came.
  bool _wholeDespiteError = false;
  qint64 _lastReceived = 0;
  qint64 _lastSent = 0;
  // Bytes moved either way in the current rate window.
  qint64 _windowBytes = 0;
  QTimer _deadlineTimer;
  QTimer _windowTimer;
  bool _codingKnown = false;
  std::unique_ptr<Inflater> _inflater;
  bool _drainQueued = false;
  QTimer _connectTimer;
  QTimer _stallTimer;
  std::deque<QByteArray> _pieces;
  // Decoded bytes kept, and (of an undecoded body) bytes received.
  qint64 _size = 0;
  qint64 _received = 0;
  std::exception_ptr _failure;
};

}  // namespace

QCoro::Task<QByteArray> readReplyWithin(QNetworkReply* reply, HttpBodyKind kind, CancellationPtr cancellation,
                                        std::optional<HttpLimits> limits) {
  const HttpLimits applied = limits.value_or(HttpLimits::current()).bounded();
  const qint64 maxBytes = kind == HttpBodyKind::download ? applied.downloadMaxBytes : applied.answerMaxBytes;
  static const bool endsWithTheApplication = [] {
    atApplicationEnd([] { endRunningRequests(); });
    return true;
  }();
  (void)endsWithTheApplication;
  ReplyWatch watch(reply, kind, maxBytes, applied, cancellation);
  if (!reply->isFinished()) {
    co_await qCoro(reply).waitForFinished();
  }
  QByteArray body = watch.takeBody();
  co_return body;
}

int runningRequests() {
  return int(std::count_if(watches().begin(), watches().end(), [](const ReplyWatch* w) { return w->isWaiting(); }));
}

namespace {
void endEveryWatch() {
  // A copy: an abort can end a watch, or start a request, on the spot.
  const std::vector<ReplyWatch*> current = watches();
  for (ReplyWatch* w : current) {
    if (std::find(watches().begin(), watches().end(), w) != watches().end()) w->end();
  }
}
}  // namespace

bool endRunningRequests(std::chrono::milliseconds within) {
  endEveryWatch();
  if (runningRequests() == 0) return true;
  if (!QCoreApplication::instance()) return false;
  const int aborted = runningRequests();
  // The waiting code resumes from the event loop; the deadline wakes the wait
  // at the latest.
  QTimer deadline;
  deadline.setSingleShot(true);
  deadline.start(within);
  while (runningRequests() > 0 && deadline.isActive()) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    endEveryWatch();
  }
  const int left = runningRequests();
  if (left > 0) {
    logger().warning(QStringLiteral("%1 of %2 ended requests still wait for their answer.").arg(left).arg(aborted));
    return false;
  }
  logger().fine(QStringLiteral("Ended %1 running requests.").arg(aborted));
  return true;
}

}  // namespace zentrel
