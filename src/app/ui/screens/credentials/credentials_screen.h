#pragma once

// The unlock screen "/credentials" of one file source: the master password
// and/or a key file; the registry opens the database and, on the first copy,
// the whole screen stack is replaced by the main scaffold. While the user
// types, the source's bytes are already fetched into its memory copy.

#include <exception>
#include <memory>
#include <optional>

#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "app/storage/file_source.h"
#include "app/ui/navigation/navigator.h"
#include "base/cancellation.h"
#include "kdbx/crypto/credentials.h"
#include "kdbx/crypto/protected_value.h"
#include "plugins/document_picker/file_info.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace zentrel {

class Analytics;
class AppBar;
class BusyIndicator;
class DocumentPicker;
class FileDialogs;
class KdbxBloc;
class LinkButton;
class PasswordInputField;

// A chosen key file.
class KeyFile {
 public:
  virtual ~KeyFile() = default;
  virtual std::optional<QString> displayName() const = 0;
  // The key the file gives (only the key is ever kept, never the file's
  // bytes). OperationCancelledException once `cancellation` fires.
  virtual QCoro::Task<kdbx::KeyFileCredentials> readKey(CancellationPtr cancellation) const = 0;
};

// A key file picked in the open dialog: read at the moment of the attempt,
// in pieces on a worker (LocalKeyFile).
class KeyFileFile : public KeyFile {
 public:
  explicit KeyFileFile(QString path) : _path(std::move(path)) {}
  const QString& path() const { return _path; }
  std::optional<QString> displayName() const override { return _path; }
  // FileSystemException in words when the path leads to no regular file or
  // the file cannot be read.
  QCoro::Task<kdbx::KeyFileCredentials> readKey(CancellationPtr cancellation) const override;

 private:
  QString _path;
};

// A key file picked through the writable picker: the picker's record and the
// key read from its copy when it was picked (the copy is gone afterwards).
class KeyFileInfo : public KeyFile {
 public:
  KeyFileInfo(FileInfo fileInfo, kdbx::KeyFileCredentials key)
      : _fileInfo(std::move(fileInfo)), _key(std::move(key)) {}
  const FileInfo& fileInfo() const { return _fileInfo; }
  // The record's file name (the picker may know none).
  std::optional<QString> displayName() const override { return _fileInfo.fileName; }
  QCoro::Task<kdbx::KeyFileCredentials> readKey(CancellationPtr cancellation) const override;

 private:
  FileInfo _fileInfo;
  kdbx::KeyFileCredentials _key;
};

class CredentialsScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kRouteName = "/credentials";

  CredentialsScreen(const Scope& scope, FileSourcePtr fileSource, QWidget* parent = nullptr);
  ~CredentialsScreen() override;
  static RoutePtr route(FileSourcePtr fileSource);

  const FileSourcePtr& fileSource() const { return _fileSource; }

  // The validator of the password field: a message, or none.
  std::optional<QString> validatePassword(const QString& text) const;
  // The file-name extension of a path, dot included ("" without one).
  static QString fileExtension(const QString& displayPath);

  bool isUnlockPending() const { return _pendingUnlock; }
  bool supportsBiometricStore() const { return _supportsBiometricStore; }
  const std::shared_ptr<const KeyFile>& keyFile() const { return _keyFile; }

  // Starts an attempt (the continue button, Enter in the field).
  void tryUnlock();
  // Chooses the key file (the key-file button).
  void chooseKeyFile();
  // Stops the running attempt (the "Cancel" button beside the progress
  // indicator): back to the form, no error shown.
  void cancelUnlock();

 private:
  // Fills the source's memory copy and reports what its bytes alone show to
  // be wrong (unless an attempt has started meanwhile).
  static QCoro::Task<void> precache(QPointer<CredentialsScreen> self, FileSourcePtr source);
  // The error's words followed by the file's name and path.
  QString namedError(const QString& words) const;
  QCoro::Task<void> runUnlock();
  // `expected`: a failure the program expects, told in words without the
  // ways to report an error.
  QCoro::Task<void> handleOpenError(QString title, QString message, int result, qint64 elapsedMs,
                                    bool expected = true);
  QCoro::Task<void> askBiometric();
  // Runs the validator and shows its message; true when it passes.
  bool validateForm();
  void focusPasswordField();
  void showValidation();
  void refresh();
  // The catalog's texts of the form (its message too); again at every
  // change of language.
  void retranslate();

  FileSourcePtr _fileSource;
  std::shared_ptr<KdbxBloc> _kdbxBloc;
  std::shared_ptr<Analytics> _analytics;
  std::shared_ptr<FileDialogs> _fileDialogs;
  std::shared_ptr<DocumentPicker> _documentPicker;

  std::optional<kdbx::ProtectedValue> _rejectedPassword;
  // The field's text that was refused, while the field still shows it (see
  // the rejection), then wiped.
  QString _rejectedText;
  bool _pendingUnlock = false;
  bool _supportsBiometricStore = false;
  std::optional<bool> _saveWithBiometric;
  std::shared_ptr<const KeyFile> _keyFile;
  bool _interacted = false;
  // Set by the first attempt: from then on the attempts report the file.
  bool _attempted = false;
  // Why the pre-fetch failed, when it was told before any attempt and left
  // no copy to open: the next attempt asks before the file is read again.
  std::exception_ptr _prefetchFailure;

  PasswordInputField* _password;
  QLabel* _passwordError;
  AppBar* _appBar;
  QLabel* _intro;
  QLabel* _passwordLabel;
  QPushButton* _keyFileButton;
  QCheckBox* _biometric;
  LinkButton* _continue;
  BusyIndicator* _progress;
  QPushButton* _cancel;
  // The running attempt's cancellation (none between attempts).
  std::shared_ptr<Cancellation> _cancellation;
  // Set while this screen lives; attempts check it before touching it.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace zentrel
