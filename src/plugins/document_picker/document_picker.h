#pragma once

// The client of the native document picker (iOS, Android, macOS): it asks the
// picker for documents over the file picker channel, answers the calls the
// native side makes when the operating system hands over a document, a link
// or an error, and writes the native side's log lines (event channel) to the
// log. Where there is no native picker the application uses
// DocumentPickerStateNoop and never creates this client.

#include <functional>
#include <memory>
#include <optional>

#include <QString>

#include <qcoro/qcorotask.h>

#include "base/logging.h"
#include "base/value_stream.h"
#include "plugins/document_picker/document_picker_state.h"
#include "plugins/document_picker/file_info.h"
#include "plugins/method_channel.h"

namespace zentrel {

// The file picker channel; its event channel has "/events" appended.
inline constexpr const char* kDocumentPickerChannelName = "app.zentrel/file_picker";
// How long a file name handed to the picker for a new document may be.
inline constexpr int kDocumentPickerMaxFileNameLength = 30;

class DocumentPicker {
 public:
  // The directory below which picker work gets fresh temporary directories.
  using TemporaryDirectory = std::function<QString()>;

  // A document the picker answered with: its record and the local copy of its content.
  struct PickedDocument {
    FileInfo fileInfo;
    QString file;
  };

  DocumentPicker(std::shared_ptr<MethodChannel> channel, std::shared_ptr<EventChannel> events,
                 TemporaryDirectory temporaryDirectory = {});
  ~DocumentPicker();
  DocumentPicker(const DocumentPicker&) = delete;
  DocumentPicker& operator=(const DocumentPicker&) = delete;

  // The process-wide client, created on first use.
  static DocumentPicker& instance();
  // The temporary directory of the process-wide client (set before its first use;
  // the system temporary directory otherwise).
  static void setDefaultTemporaryDirectory(TemporaryDirectory temporaryDirectory);

  // Sends "init" (not awaited) and gives the client's state.
  DocumentPickerState& init();
  DocumentPickerState& state() { return *_state; }

  // Lets the user pick a document and hands the reader its record and a local
  // copy, which is deleted afterwards (also when the reader fails). Nothing
  // when the user cancelled.
  template <typename T>
  QCoro::Task<std::optional<T>> openFile(std::function<QCoro::Task<T>(FileInfo, QString)> reader);

  // Lets the writer fill a file of that name in a fresh temporary directory,
  // then lets the user place it. Nothing when the user cancelled. The name
  // keeps only its last path component and is cut to 30 characters.
  QCoro::Task<std::optional<FileInfo>> openFileForCreate(QString fileName,
                                                         std::function<QCoro::Task<void>(QString)> writer);

  // Reads the document with that identifier again.
  template <typename T>
  QCoro::Task<T> readFile(QString identifier, std::function<QCoro::Task<T>(FileInfo, QString)> reader);

  // Writes the local file's content back to the document; the file stays the caller's.
  QCoro::Task<FileInfo> writeFileWithIdentifier(QString identifier, QString file);

  // A fresh directory (created with a fixed name prefix under the temporary
  // directory) joined with the safe form of `fileName`; the directory exists, the file not.
  QString createFileInNewTempDirectory(const QString& fileName);

 private:
  QCoro::Task<std::optional<PickedDocument>> requestOpenFilePicker();
  QCoro::Task<PickedDocument> requestReadFile(QString identifier);
  static void deleteInBackground(QString file);
  static void logReaderError(const std::exception_ptr& error);
  QCoro::Task<ChannelValue> handleMethodCall(MethodCall call);
  void handleEvent(const ChannelValue& event);

  std::shared_ptr<MethodChannel> _channel;
  std::shared_ptr<EventChannel> _events;
  TemporaryDirectory _temporaryDirectory;
  std::unique_ptr<DocumentPickerState> _state;
  Subscription _eventSubscription;
};

// The record and local copy named by a picker result map.
FileInfo fileInfoFromPickerResult(const ChannelValue& result);
QString fileFromPickerResult(const ChannelValue& result);

template <typename T>
QCoro::Task<std::optional<T>> DocumentPicker::openFile(std::function<QCoro::Task<T>(FileInfo, QString)> reader) {
  const std::optional<PickedDocument> picked = co_await requestOpenFilePicker();
  if (!picked) co_return std::nullopt;
  std::optional<T> value;
  std::exception_ptr error;
  try {
    value = co_await reader(picked->fileInfo, picked->file);
  } catch (...) {
    error = std::current_exception();
  }
  deleteInBackground(picked->file);
  if (error) std::rethrow_exception(error);
  co_return value;
}

template <typename T>
QCoro::Task<T> DocumentPicker::readFile(QString identifier, std::function<QCoro::Task<T>(FileInfo, QString)> reader) {
  const PickedDocument document = co_await requestReadFile(std::move(identifier));
  std::optional<T> value;
  std::exception_ptr error;
  try {
    value = co_await reader(document.fileInfo, document.file);
  } catch (...) {
    error = std::current_exception();
  }
  deleteInBackground(document.file);
  if (error) {
    logReaderError(error);
    std::rethrow_exception(error);
  }
  co_return std::move(*value);
}

}  // namespace zentrel
