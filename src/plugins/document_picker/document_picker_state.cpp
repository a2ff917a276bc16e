/*
 * Offers opened documents, links and native errors to registered handlers until one consumes them.
 * The fire methods wrap their input in an event and pass it to fireEvent, which disposes it once
 * consumed or, if every handler declines, stores it as pending. A later registration replays that
 * pending event to the new handler alone. Handlers, pending event and replay lock sit in Data,
 * held by shared pointer, so a coroutine suspended inside a handler keeps them alive after the
 * state object is gone.
 */
#include "plugins/document_picker/document_picker_state.h"

#include <QFile>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include "base/async.h"
#include "base/async_mutex.h"
#include "base/logging.h"

namespace zentrel {

namespace {

const Logger& log() {
  static const Logger logger("document_picker");
  return logger;
}

// Removes the file on a pool thread so disk access does not block the caller's thread. The result
// of remove is dropped, so a file that is already gone raises no error.
QCoro::Task<void> deleteFile(QString file) {
  // Named future: see SecretServiceChannel::invokeMethod.
  QFuture<void> removal = QtConcurrent::run([file]() { QFile::remove(file); });
  co_await removal;
}

QCoro::Task<void> nothing() { co_return; }

}  // namespace

// ---- handlers ----

QCoro::Task<bool> DocumentPickerEventHandlerLambda::handleFileOpen(FileInfo fileInfo, QString file) {
  if (!_fileOpen) co_return false;
  co_return co_await _fileOpen(std::move(fileInfo), std::move(file));
}

// Declines the record-only offer, so an open event consumed through this class never sets _keep
// and its local copy is deleted on dispose.
QCoro::Task<bool> DocumentPickerEventHandlerLambda::handleFileInfo(FileInfo) { co_return false; }

QCoro::Task<bool> DocumentPickerEventHandlerLambda::handleUri(QUrl uri) {
  if (!_uri) co_return false;
  co_return _uri(std::move(uri));
}

QCoro::Task<bool> DocumentPickerEventHandlerLambda::handleErrorEvent(ErrorEvent event) {
  if (!_error) co_return false;
  co_return co_await _error(std::move(event));
}

// Mixes the same three functions that operator== compares, so equal handlers give equal hashes. A
// missing function adds the hash of a null pointer.
std::size_t DocumentPickerEventHandlerLambda::hash() const {
  std::size_t h = _fileOpen.hash();
  h = h * 31 + _uri.hash();
  h = h * 31 + _error.hash();
  return h;
}

// ---- events ----

QCoro::Task<bool> DocumentPickerEventOpen::dispatch(DocumentPickerEventHandler& handler) {
  // The document with its local copy is offered before the record alone. Both calls receive
  // copies, so a declined event still has its data for the next handler.
  if (co_await handler.handleFileOpen(_fileInfo, _file)) co_return true;
  if (co_await handler.handleFileInfo(_fileInfo)) {
    _keep = true;
    co_return true;
  }
  co_return false;
}

QCoro::Task<void> DocumentPickerEventOpen::dispose() {
  if (_keep) co_return;
  co_await deleteFile(_file);
}

std::shared_ptr<DocumentPickerEventLambda> DocumentPickerEventLambda::forUri(QUrl uri) {
  // The debug text ends up in the log when a handler fails, so it takes the redacted link. The
  // lambda captures the full link by value because the event can stay pending after this call.
  const QString debug = QStringLiteral("handleUri(") + redactedLink(uri.toString()) + QLatin1Char(')');
  return std::make_shared<DocumentPickerEventLambda>(
      [uri](DocumentPickerEventHandler& handler) { return handler.handleUri(uri); }, nullptr, debug);
}

std::shared_ptr<DocumentPickerEventLambda> DocumentPickerEventLambda::forError(ErrorEvent event) {
  const QString debug = QStringLiteral("error: ") + event.toString();
  return std::make_shared<DocumentPickerEventLambda>(
      [event](DocumentPickerEventHandler& handler) { return handler.handleErrorEvent(event); }, nullptr, debug);
}

QCoro::Task<void> DocumentPickerEventLambda::dispose() {
  if (_dispose) return _dispose();
  return nothing();
}

// ---- state ----

struct DocumentPickerState::Data {
  std::vector<std::shared_ptr<DocumentPickerEventHandlerLambda>> handlers;
  std::shared_ptr<DocumentPickerEvent> pending;
  AsyncMutex replayLock;
};

namespace {

// Offers the pending event to one newly registered handler, one replay at a time.
template <typename D>
QCoro::Task<void> replayPending(std::shared_ptr<D> d, std::shared_ptr<DocumentPickerEventHandler> handler) {
  auto guard = co_await d->replayLock.lock();
  // Read only once the lock is held: of two handlers registered in a row, the first may consume
  // the event while the second waits, which then finds nothing pending.
  const auto event = d->pending;
  if (!event) co_return;
  if (co_await event->dispatch(*handler)) {
    // Only when nothing replaced it meanwhile (a replaced event was disposed then).
    if (d->pending == event) {
      d->pending.reset();
      fireAndForget(event->dispose());
    }
  }
}

}  // namespace

DocumentPickerState::DocumentPickerState() : _d(std::make_shared<Data>()) {}

DocumentPickerState::~DocumentPickerState() = default;

void DocumentPickerState::registerHandler(std::shared_ptr<DocumentPickerEventHandlerLambda> handler) {
  // Has to precede the push_back, which moves the handler away; the replay holds its own copies of
  // both pointers.
  if (_d->pending) fireAndForget(replayPending(_d, handler));
  _d->handlers.push_back(std::move(handler));
}

void DocumentPickerState::registerFileOpenHandler(FileOpenFunction handler) {
  registerHandler(std::make_shared<DocumentPickerEventHandlerLambda>(std::move(handler), UriFunction(),
                                                                     ErrorEventFunction()));
}

void DocumentPickerState::registerUriHandler(UriFunction handler) {
  registerHandler(std::make_shared<DocumentPickerEventHandlerLambda>(FileOpenFunction(), std::move(handler),
                                                                     ErrorEventFunction()));
}

void DocumentPickerState::removeUriHandler(const UriFunction& handler) {
  // Equality covers all three functions, so the probe leaves the other two empty, just as
  // registerUriHandler does. A function registered twice needs two removals.
  const DocumentPickerEventHandlerLambda probe(FileOpenFunction(), handler, ErrorEventFunction());
  auto& handlers = _d->handlers;
  for (auto it = handlers.begin(); it != handlers.end(); ++it) {
    if (**it == probe) {
      handlers.erase(it);
      return;
    }
  }
}

void DocumentPickerState::registerErrorEventHandler(ErrorEventFunction handler) {
  registerHandler(std::make_shared<DocumentPickerEventHandlerLambda>(FileOpenFunction(), UriFunction(),
                                                                     std::move(handler)));
}

QCoro::Task<bool> DocumentPickerState::fireEvent(std::shared_ptr<DocumentPickerEvent> event) {
  const auto d = _d;
  bool consumed = false;
  std::exception_ptr error;
  try {
    // Iterates over a copy, since a handler may register or remove others while it is awaited,
    // which would invalidate iterators into the live list.
    const auto handlers = d->handlers;
    const std::size_t count = handlers.size();
    auto checkUnchanged = [&]() {
      // Compares counts only. With two handlers, if the first registers a third and declines, 3 !=
      // 2 throws before the second is asked.
      if (d->handlers.size() != count) {
        throw PluginStateError(QStringLiteral("Concurrent modification during iteration: the handlers changed."));
      }
    };
    for (const auto& handler : handlers) {
      checkUnchanged();
      if (co_await event->dispatch(*handler)) {
        consumed = true;
        break;
      }
    }
    // Skipped after consumption, so a handler that consumes the event may also unregister itself
    // without causing an error.
    if (!consumed) checkUnchanged();
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    log().severe(QStringLiteral("Error while dispatching ") + event->debugMessage() + QStringLiteral(" event."),
                 channelLogError(error));
    std::rethrow_exception(error);
  }
  if (consumed) {
    fireAndForget(event->dispose());
    co_return true;
  }
  // Firing the event that is already pending must not dispose it, as that would delete the local
  // copy it still refers to.
  if (auto previous = std::exchange(d->pending, event); previous && previous != event) {
    fireAndForget(previous->dispose());
  }
  co_return false;
}

QCoro::Task<bool> DocumentPickerState::fireFileOpen(FileInfo fileInfo, QString file) {
  return fireEvent(std::make_shared<DocumentPickerEventOpen>(std::move(fileInfo), std::move(file)));
}

QCoro::Task<bool> DocumentPickerState::fireUri(QUrl uri) {
  return fireEvent(DocumentPickerEventLambda::forUri(std::move(uri)));
}

QCoro::Task<bool> DocumentPickerState::fireErrorEvent(ErrorEvent event) {
  log().fine(QStringLiteral("Firing error event for ") + event.toString());
  return fireEvent(DocumentPickerEventLambda::forError(std::move(event)));
}

std::size_t DocumentPickerState::handlerCount() const { return _d->handlers.size(); }

std::shared_ptr<DocumentPickerEvent> DocumentPickerState::pendingEvent() const { return _d->pending; }

}  // namespace zentrel
