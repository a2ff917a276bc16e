#pragma once

// The registry of handlers for what the operating system hands over through
// the document picker: opened documents, links and native errors. An event
// that no handler consumes stays pending (one at a time) and is offered to
// each handler registered later until one consumes it.

#include <functional>
#include <memory>
#include <vector>

#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include "plugins/document_picker/file_info.h"

namespace zentrel {

// A function with an identity: copies compare equal, two functions made
// separately never do (even from the same lambda). Keep the object to remove
// what was registered with it.
template <typename Sig>
class SharedFunction;

template <typename R, typename... A>
class SharedFunction<R(A...)> {
 public:
  SharedFunction() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, SharedFunction> &&
                                                    std::is_invocable_r_v<R, F&, A...>>>
  SharedFunction(F f) : _fn(std::make_shared<const std::function<R(A...)>>(std::move(f))) {}

  R operator()(A... a) const { return (*_fn)(std::forward<A>(a)...); }
  explicit operator bool() const { return _fn && *_fn; }
  friend bool operator==(const SharedFunction& a, const SharedFunction& b) { return a._fn == b._fn; }
  std::size_t hash() const { return std::hash<const void*>()(_fn.get()); }

 private:
  std::shared_ptr<const std::function<R(A...)>> _fn;
};

// (document record, path of the local copy) -> consumed?
using FileOpenFunction = SharedFunction<QCoro::Task<bool>(FileInfo, QString)>;
// link -> consumed?
using UriFunction = SharedFunction<bool(QUrl)>;
using ErrorEventFunction = SharedFunction<QCoro::Task<bool>(ErrorEvent)>;

class DocumentPickerEventHandler {
 public:
  virtual ~DocumentPickerEventHandler() = default;
  virtual QCoro::Task<bool> handleFileOpen(FileInfo fileInfo, QString file) = 0;
  virtual QCoro::Task<bool> handleFileInfo(FileInfo fileInfo) = 0;
  virtual QCoro::Task<bool> handleUri(QUrl uri) = 0;
  virtual QCoro::Task<bool> handleErrorEvent(ErrorEvent event) = 0;
};

// A handler made of up to three functions; a missing one answers false.
class DocumentPickerEventHandlerLambda : public DocumentPickerEventHandler {
 public:
  DocumentPickerEventHandlerLambda(FileOpenFunction fileOpen, UriFunction uri, ErrorEventFunction error)
      : _fileOpen(std::move(fileOpen)), _uri(std::move(uri)), _error(std::move(error)) {}

  QCoro::Task<bool> handleFileOpen(FileInfo fileInfo, QString file) override;
  QCoro::Task<bool> handleFileInfo(FileInfo fileInfo) override;
  QCoro::Task<bool> handleUri(QUrl uri) override;
  QCoro::Task<bool> handleErrorEvent(ErrorEvent event) override;

  friend bool operator==(const DocumentPickerEventHandlerLambda& a, const DocumentPickerEventHandlerLambda& b) {
    return a._fileOpen == b._fileOpen && a._uri == b._uri && a._error == b._error;
  }
  std::size_t hash() const;

 private:
  FileOpenFunction _fileOpen;
  UriFunction _uri;
  ErrorEventFunction _error;
};

class DocumentPickerEvent {
 public:
  virtual ~DocumentPickerEvent() = default;
  // Offers the event to one handler; true when it consumed it.
  virtual QCoro::Task<bool> dispatch(DocumentPickerEventHandler& handler) = 0;
  // Releases what the event holds.
  virtual QCoro::Task<void> dispose() = 0;
  virtual QString debugMessage() const = 0;
};

// A document opened by the operating system, with its local copy; the copy is
// deleted on dispose unless a handler kept the record only (handleFileInfo).
class DocumentPickerEventOpen : public DocumentPickerEvent {
 public:
  DocumentPickerEventOpen(FileInfo fileInfo, QString file)
      : _fileInfo(std::move(fileInfo)), _file(std::move(file)) {}
  QCoro::Task<bool> dispatch(DocumentPickerEventHandler& handler) override;
  QCoro::Task<void> dispose() override;
  QString debugMessage() const override { return QStringLiteral("fileOpen"); }

  const FileInfo& fileInfo() const { return _fileInfo; }
  const QString& file() const { return _file; }
  bool keep() const { return _keep; }

 private:
  FileInfo _fileInfo;
  QString _file;
  bool _keep = false;
};

class DocumentPickerEventLambda : public DocumentPickerEvent {
 public:
  using DispatchFunction = std::function<QCoro::Task<bool>(DocumentPickerEventHandler&)>;
  using DisposeFunction = std::function<QCoro::Task<void>()>;

  DocumentPickerEventLambda(DispatchFunction dispatch, DisposeFunction dispose, QString debugMessage)
      : _dispatch(std::move(dispatch)), _dispose(std::move(dispose)), _debugMessage(std::move(debugMessage)) {}

  // A link; its debug message names only the scheme and host.
  static std::shared_ptr<DocumentPickerEventLambda> forUri(QUrl uri);
  static std::shared_ptr<DocumentPickerEventLambda> forError(ErrorEvent event);

  QCoro::Task<bool> dispatch(DocumentPickerEventHandler& handler) override { return _dispatch(handler); }
  QCoro::Task<void> dispose() override;
  QString debugMessage() const override { return _debugMessage; }

 private:
  DispatchFunction _dispatch;
  DisposeFunction _dispose;
  QString _debugMessage;
};

class DocumentPickerState {
 public:
  DocumentPickerState();
  virtual ~DocumentPickerState();
  DocumentPickerState(const DocumentPickerState&) = delete;
  DocumentPickerState& operator=(const DocumentPickerState&) = delete;

  virtual void registerFileOpenHandler(FileOpenFunction handler);
  virtual void registerUriHandler(UriFunction handler);
  // Removes the first handler registered with this very function (see SharedFunction).
  virtual void removeUriHandler(const UriFunction& handler);
  virtual void registerErrorEventHandler(ErrorEventFunction handler);

  // Offers an event to the handlers in registration order; the first that
  // consumes it ends the offer and the event is disposed. Unconsumed, it
  // becomes the pending event (disposing the one it replaces). True when consumed.
  QCoro::Task<bool> fireEvent(std::shared_ptr<DocumentPickerEvent> event);
  QCoro::Task<bool> fireFileOpen(FileInfo fileInfo, QString file);
  QCoro::Task<bool> fireUri(QUrl uri);
  QCoro::Task<bool> fireErrorEvent(ErrorEvent event);

  std::size_t handlerCount() const;
  std::shared_ptr<DocumentPickerEvent> pendingEvent() const;

 private:
  struct Data;
  void registerHandler(std::shared_ptr<DocumentPickerEventHandlerLambda> handler);

  std::shared_ptr<Data> _d;
};

// The state used where there is no native picker (Windows, Linux): registrations do nothing.
class DocumentPickerStateNoop : public DocumentPickerState {
 public:
  void registerFileOpenHandler(FileOpenFunction) override {}
  void registerUriHandler(UriFunction) override {}
  void removeUriHandler(const UriFunction&) override {}
  void registerErrorEventHandler(ErrorEventFunction) override {}
};

}  // namespace zentrel
