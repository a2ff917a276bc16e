#include "zentrel_cloud_shared/http/http_limits.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include <QCoreApplication>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcoronetworkreply.h>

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

namespace {

constexpr qint64 kReadBufferBytes = qint64(1) << 20;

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

// Watches one reply: drains its body as it arrives, runs the two timers and
// aborts the reply on the first limit it hits. Lives as long as the code
// waiting on the reply has not resumed.
class ReplyWatch : public QObject {
 public:
  ReplyWatch(QNetworkReply* reply, qint64 maxBytes, const HttpLimits& limits, const CancellationPtr& cancellation)
      : _reply(reply), _maxBytes(maxBytes), _limits(limits) {
    watches().push_back(this);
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
    drain();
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
    // A compressed body is inflated by the client: only its inflated size counts.
    if (length.isValid() && _reply->rawHeader("Content-Encoding").isEmpty() && length.toLongLong() > _maxBytes) {
      fail(HttpLimitException::tooLarge(_maxBytes));
    }
  }

  void drain() {
    if (!_reply || _failure) return;
    const qint64 available = _reply->bytesAvailable();
    if (available <= 0) return;
    if (_size + available > _maxBytes) {
      fail(HttpLimitException::tooLarge(_maxBytes));
      return;
    }
    // Kept as read: growing one array would copy it (twice the memory for a moment).
    _pieces.push_back(_reply->read(available));
    _size += _pieces.back().size();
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
    if (_reply && _reply->isRunning()) _reply->abort();
  }

  QPointer<QNetworkReply> _reply;
  qint64 _maxBytes;
  HttpLimits _limits;
  QTimer _connectTimer;
  QTimer _stallTimer;
  std::deque<QByteArray> _pieces;
  qint64 _size = 0;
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
