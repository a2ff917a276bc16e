/*
 * Connects the application with the platform's document picker in both directions. Outgoing
 * requests await the method channel and turn the answer map into a FileInfo and a path. Incoming
 * calls pass through handleMethodCall(), which checks the arguments and awaits the matching fire
 * method of the shared state, while the event channel only feeds the log. To create a document,
 * the content is first written to a file in a fresh temporary directory, its path is handed to the
 * picker, and the directory is removed again whatever the outcome.
 */
#include "plugins/document_picker/document_picker.h"

#include <QDir>
#include <QFile>
#include <QFuture>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include "base/async.h"
#include "plugins/file_names.h"

namespace zentrel {

namespace {

const Logger& log() {
  static const Logger logger("document_picker");
  return logger;
}

const char* const kTempDirectoryPrefix = "zentrel_picker_";

DocumentPicker::TemporaryDirectory& defaultTemporaryDirectory() {
  static DocumentPicker::TemporaryDirectory fn;
  return fn;
}

// The call as a log line shows it: a link only by its scheme and host.
QString callForLog(const MethodCall& call) {
  if (call.method == QLatin1String("handleUri")) {
    // The call is logged before its argument is checked, so the argument may not be a string yet;
    // its text form is then redacted in the same way.
    const QString link = call.arguments.is_string() ? fromChannelText(call.arguments.get_ref<const std::string&>())
                                                    : channelValueToString(call.arguments);
    return MethodCall{call.method, toChannelText(redactedLink(link))}.toString();
  }
  return call.toString();
}

QString entryText(const ChannelValue& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end()) return QStringLiteral("null");
  return channelValueToString(*it);
}

}  // namespace

FileInfo fileInfoFromPickerResult(const ChannelValue& result) { return FileInfo::fromJson(result); }

QString fileFromPickerResult(const ChannelValue& result) { return requiredMapString(result, "path"); }

DocumentPicker::DocumentPicker(std::shared_ptr<MethodChannel> channel, std::shared_ptr<EventChannel> events,
                               TemporaryDirectory temporaryDirectory)
    : _channel(std::move(channel)),
      _events(std::move(events)),
      _temporaryDirectory(std::move(temporaryDirectory)),
      _state(std::make_unique<DocumentPickerState>()) {
  // Both callbacks capture this. They are set in the body, after the initialisers have created
  // _state, so a call that arrives at once finds it ready.
  _channel->setMethodCallHandler([this](MethodCall call) { return handleMethodCall(std::move(call)); });
  _eventSubscription = _events->listen([this](const ChannelValue& event) { handleEvent(event); });
}

// The channel is shared and may outlive the picker, so the handler that points to this object must
// go first.
DocumentPicker::~DocumentPicker() { _channel->setMethodCallHandler(nullptr); }

DocumentPicker& DocumentPicker::instance() {
  static DocumentPicker picker(
      std::make_shared<UnavailableMethodChannel>(QLatin1String(kDocumentPickerChannelName)),
      std::make_shared<UnavailableEventChannel>(QLatin1String(kDocumentPickerChannelName) + QStringLiteral("/events")),
      defaultTemporaryDirectory());
  return picker;
}

// Must run before the first instance() call: the picker takes its own copy of the function when it
// is built, and later changes do not reach it.
void DocumentPicker::setDefaultTemporaryDirectory(TemporaryDirectory temporaryDirectory) {
  defaultTemporaryDirectory() = std::move(temporaryDirectory);
}

// Returns the state without waiting for the channel's answer.
DocumentPickerState& DocumentPicker::init() {
  fireAndForget(_channel->invokeMethod(QStringLiteral("init")));
  return *_state;
}

QCoro::Task<std::optional<DocumentPicker::PickedDocument>> DocumentPicker::requestOpenFilePicker() {
  log().finest(QStringLiteral("openFilePicker()"));
  const ChannelValue result = co_await _channel->invokeMethod(QStringLiteral("openFilePicker"));
  // Null is the user's cancellation here, an ordinary outcome; in requestReadFile() it is an
  // error.
  if (result.is_null()) {
    log().finer(QStringLiteral("User cancelled file picker."));
    co_return std::nullopt;
  }
  co_return PickedDocument{fileInfoFromPickerResult(result), fileFromPickerResult(result)};
}

QCoro::Task<DocumentPicker::PickedDocument> DocumentPicker::requestReadFile(QString identifier) {
  log().finest(QStringLiteral("readFile()"));
  ChannelValue args = ChannelValue::object();
  args["identifier"] = toChannelText(identifier);
  const ChannelValue result = co_await _channel->invokeMethod(QStringLiteral("readFileWithIdentifier"), std::move(args));
  if (result.is_null()) {
    throw PluginStateError(QStringLiteral("Error while reading file with identifier ") + identifier);
  }
  co_return PickedDocument{fileInfoFromPickerResult(result), fileFromPickerResult(result)};
}

void DocumentPicker::logReaderError(const std::exception_ptr& error) {
  log().warning(QStringLiteral("Error while calling reader method."), channelLogError(error));
}

void DocumentPicker::deleteInBackground(QString file) {
  // The path is a parameter, not a capture: parameters are kept in the coroutine frame, while
  // captures would die with the temporary lambda at the end of this statement, possibly before the
  // coroutine resumes.
  fireAndForget([](QString f) -> QCoro::Task<void> {
    // Named future: the compiler in use destroys temporaries of a co_await expression twice.
    QFuture<void> removal = QtConcurrent::run([f]() { QFile::remove(f); });
    co_await removal;
  }(std::move(file)));
}

QCoro::Task<FileInfo> DocumentPicker::writeFileWithIdentifier(QString identifier, QString file) {
  // A relative path is resolved against this process's current directory before it is handed over.
  const QString absolute = QFileInfo(file).absoluteFilePath();
  log().finest(QStringLiteral("writeFileWithIdentifier(file: ") + absolute + QLatin1Char(')'));
  ChannelValue args = ChannelValue::object();
  args["identifier"] = toChannelText(identifier);
  args["path"] = toChannelText(absolute);
  const ChannelValue result = co_await _channel->invokeMethod(QStringLiteral("writeFileWithIdentifier"), std::move(args));
  if (result.is_null()) throw PluginStateError(QStringLiteral("Got null response for writeFileWithIdentifier"));
  co_return fileInfoFromPickerResult(result);
}

QString DocumentPicker::createFileInNewTempDirectory(const QString& fileName) {
  // Refuse a bad name before anything is created.
  const QString name = safeFileName(fileName, kDocumentPickerMaxFileNameLength);
  const QString root = _temporaryDirectory ? _temporaryDirectory() : QDir::tempPath();
  // QTemporaryDir creates only the last directory level, so its parent must exist. If this fails,
  // the isValid() check below reports it.
  QDir().mkpath(root);
  QTemporaryDir dir(QDir(root).filePath(QLatin1String(kTempDirectoryPrefix) + QStringLiteral("XXXXXX")));
  if (!dir.isValid()) {
    throw PluginStateError(QStringLiteral("Unable to create a temporary directory in ") + root + QStringLiteral(": ") +
                           dir.errorString());
  }
  // Otherwise the directory would vanish when dir goes out of scope on return. The caller now has
  // to remove it; the returned path names a file that does not exist yet.
  dir.setAutoRemove(false);
  return QDir(dir.path()).filePath(name);
}

QCoro::Task<std::optional<FileInfo>> DocumentPicker::openFileForCreate(
    QString fileName, std::function<QCoro::Task<void>(QString)> writer) {
  log().finest(QStringLiteral("openFilePickerForCreate(") + fileName + QLatin1Char(')'));
  // Stays outside the try block: if it throws, there is no directory to clean up.
  const QString file = createFileInNewTempDirectory(fileName);
  const QString directory = QFileInfo(file).absolutePath();
  std::optional<FileInfo> created;
  // Holds a failure of the writer or the channel until the removal of the directory has been
  // started, so success, cancellation and error share one cleanup path.
  std::exception_ptr error;
  try {
    co_await writer(file);
    ChannelValue args = ChannelValue::object();
    args["path"] = toChannelText(QFileInfo(file).absoluteFilePath());
    const ChannelValue result = co_await _channel->invokeMethod(QStringLiteral("openFilePickerForCreate"), std::move(args));
    if (result.is_null()) {
      log().finer(QStringLiteral("User cancelled file picker."));
    } else {
      created = fileInfoFromPickerResult(result);
    }
  } catch (...) {
    error = std::current_exception();
  }
  // The result does not wait for the removal, and a failed removal is only logged.
  fireAndForget([](QString dir) -> QCoro::Task<void> {
    QFuture<bool> removal = QtConcurrent::run([dir]() { return QDir(dir).removeRecursively(); });
    const bool removed = co_await removal;
    if (!removed) {
      log().warning(QStringLiteral("Error while deleting temp dir."),
                    LogError{QStringLiteral("FileSystemException"),
                             QStringLiteral("Unable to delete ") + dir, {}});
    }
  }(directory));
  if (error) std::rethrow_exception(error);
  co_return created;
}

// The answer goes back only after the awaited fire method has finished: true for openFile and
// handleUri, null for handleError. An exception is logged, then rethrown to the channel.
QCoro::Task<ChannelValue> DocumentPicker::handleMethodCall(MethodCall call) {
  log().fine(QStringLiteral("Got method call: {") + callForLog(call) + QLatin1Char('}'));
  std::exception_ptr error;
  ChannelValue answer;
  try {
    if (call.method == QLatin1String("openFile")) {
      // Both parts are read before the state is told, so malformed arguments throw without an
      // event being fired.
      FileInfo info = fileInfoFromPickerResult(call.arguments);
      QString file = fileFromPickerResult(call.arguments);
      co_await _state->fireFileOpen(std::move(info), std::move(file));
      answer = true;
    } else if (call.method == QLatin1String("handleUri")) {
      const QString link = channelString(call.arguments, "handleUri");
      co_await _state->fireUri(QUrl(link));
      answer = true;
    } else if (call.method == QLatin1String("handleError")) {
      co_await _state->fireErrorEvent(ErrorEvent::fromJson(call.arguments));
      answer = nullptr;
    } else {
      // Thrown inside the try block, so an unknown method is logged like the other failures.
      throw PlatformException(QStringLiteral("MethodNotImplemented"),
                              QStringLiteral("method ") + call.method + QStringLiteral(" not implemented."));
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    log().fine(QStringLiteral("Error while handling method call."), channelLogError(error));
    std::rethrow_exception(error);
  }
  co_return answer;
}

void DocumentPicker::handleEvent(const ChannelValue& event) {
  if (!event.is_object()) return;
  const auto type = event.find("type");
  // The string check must come before get_ref(), which needs a string. Events of another type or
  // shape are dropped without an error.
  if (type == event.end() || !type->is_string() || type->get_ref<const std::string&>() != "log") return;
  QString exceptionPart;
  const auto exception = event.find("exception");
  if (exception != event.end() && !exception->is_null()) {
    const QString text = channelValueToString(*exception);
    if (!text.isEmpty()) exceptionPart = QStringLiteral(" Exception: ") + text;
  }
  // An entry with neither level nor message still gives a line: "Native Log: null: null ".
  log().fine(QStringLiteral("Native Log: ") + entryText(event, "level") + QStringLiteral(": ") +
             entryText(event, "message") + QLatin1Char(' ') + exceptionPart);
}

}  // namespace zentrel
