#include "zentrel_cloud_shared/http/http_limits.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <QCoreApplication>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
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
  return b;
}

void HttpLimits::setCurrent(const HttpLimits& limits) {
  const HttpLimits applied = limits.bounded();
  std::lock_guard lock(limitsMutex());
  limitsStore() = applied;
}

HttpLimitException::HttpLimitException(Kind kind, QString message)
    : std::runtime_error(message.toStdString()), _kind(kind), _message(std::move(message)) {}

QString formatMiB(qint64 bytes) {
  if (bytes % HttpLimits::kMiB == 0) return QString::number(bytes / HttpLimits::kMiB) + QStringLiteral(" MiB");
  return QString::number(double(bytes) / double(HttpLimits::kMiB), 'g', 4) + QStringLiteral(" MiB");
}

QString formatSeconds(std::chrono::milliseconds duration) {
  const qint64 ms = duration.count();
  if (ms % 1000 == 0) return QString::number(ms / 1000) + QStringLiteral(" s");
  return QString::number(double(ms) / 1000.0, 'g', 4) + QStringLiteral(" s");
}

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

HttpDecodingException::HttpDecodingException(QString message)
    : std::runtime_error(message.toStdString()), _message(std::move(message)) {}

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
                                QString::fromLatin1(header.trimmed()) + QStringLiteral(")."));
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
// one), runs the two timers and aborts the reply on the first limit it hits.
class ReplyWatch : public QObject {
 public:
  ReplyWatch(QNetworkReply* reply, qint64 maxBytes, const HttpLimits& limits, const CancellationPtr& cancellation)
      : _reply(reply), _maxBytes(maxBytes), _limits(limits) {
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
    _connectTimer.setSingleShot(true);
    _stallTimer.setSingleShot(true);
    connect(&_connectTimer, &QTimer::timeout, this, [this]() {
      fail(HttpLimitException::connectTimeout(_limits.connectTimeout));
    });
    connect(&_stallTimer, &QTimer::timeout, this, [this]() { fail(HttpLimitException::stalled(_limits.stallTimeout)); });
    // The connect phase ends with the first sign of a connection.
    connect(reply, &QNetworkReply::requestSent, this, [this]() { progress(); });
    connect(reply, &QNetworkReply::encrypted, this, [this]() { progress(); });
    connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64) {
      if (sent > 0) progress();
    });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this]() {
      progress();
      checkAnnounced();
    });
    // Bytes received: of an undecoded body these are the bytes as they came
    // over the wire, however little they decode to.
    connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64) {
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
  }

  ~ReplyWatch() override { std::erase(watches(), this); }

  // Whether the waiting code will still resume: the reply is there (a reply
  // deleted unfinished never wakes it).
  bool isWaiting() const { return !_reply.isNull(); }

  // Aborts the request as a cancellation does; an answer already complete
  // stays as it is.
  void end() {
    if (_reply && _reply->isRunning()) cancel();
  }

  // After the reply finished: the rest of the body, or the failure.
  QByteArray takeBody() {
    if (_failure) std::rethrow_exception(_failure);
    drain(true);
    // A body cut short by a broken connection is the connection's error,
    // which the caller reads from the reply.
    if (!_failure && _inflater && _reply && _reply->error() == QNetworkReply::NoError) {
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

  void checkAnnounced() {
    if (!_reply || _failure) return;
    const QVariant length = _reply->header(QNetworkRequest::ContentLengthHeader);
    // Undecoded, the announced length is what comes over the wire, which may
    // not pass the ceiling either; a compressed body the client inflates
    // itself tells by its announced length nothing of what it expands to.
    const bool decodedByClient = !_undecoded && !_reply->rawHeader("Content-Encoding").isEmpty();
    if (length.isValid() && !decodedByClient && length.toLongLong() > _maxBytes) {
      fail(HttpLimitException::tooLarge(_maxBytes));
    }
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

  void fail(const HttpLimitException& e) { fail(std::make_exception_ptr(e)); }

  void fail(std::exception_ptr error) {
    if (_failure) return;
    _failure = std::move(error);
    _connectTimer.stop();
    _stallTimer.stop();
    _pieces.clear();
    _size = 0;
    _inflater.reset();
    if (_reply && _reply->isRunning()) _reply->abort();
  }

  QPointer<QNetworkReply> _reply;
  qint64 _maxBytes;
  HttpLimits _limits;
  bool _undecoded = false;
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
  ReplyWatch watch(reply, maxBytes, applied, cancellation);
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
