#pragma once

// The secure credential store: named text entries kept in the operating
// system's protected storage. One process-wide SecureStore, chosen by the
// running system: the Windows credential manager on Windows, the credential
// store channel everywhere else (on Linux answered in-process by the Secret
// Service).

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <QString>

#include <qcoro/qcorotask.h>

#include "plugins/method_channel.h"

namespace zentrel {

// The application's fixed reverse-domain identifier; prefixes Windows credential targets.
inline constexpr const char* kSecureStoreApplicationId = "app.zentrel";

struct StorageFileInitOptions {
  int authenticationValidityDurationSeconds = 10;
  bool authenticationRequired = true;

  // {"authenticationValidityDurationSeconds": integer, "authenticationRequired": boolean}
  ChannelValue toJson() const;
  friend bool operator==(const StorageFileInitOptions&, const StorageFileInitOptions&) = default;
};

struct AndroidPromptInfo {
  QString title;
  std::optional<QString> subtitle;
  std::optional<QString> description;
  QString negativeButton;
  bool confirmationRequired = true;

  // The one prompt the application shows: "Authenticate to unlock data", "Cancel".
  static const AndroidPromptInfo& defaultPrompt();
  // {"title", "subtitle", "description", "negativeButton", "confirmationRequired"}, absent texts as null.
  ChannelValue toJson() const;
};

enum class CanAuthenticateResponse {
  success,
  errorHwUnavailable,
  errorNoBiometricEnrolled,
  errorNoHardware,
  unsupported,
  statusUnknown,
};
// "CanAuthenticateResponse.success" and so on.
QString toString(CanAuthenticateResponse value);

enum class AuthExceptionCode { userCanceled, timeout, unknown, linuxAppArmorDenied };
// "AuthExceptionCode.timeout" and so on.
QString toString(AuthExceptionCode value);

// An authentication that failed or was refused.
class AuthException : public std::exception, public HasNativeStackTrace {
 public:
  AuthException(AuthExceptionCode code, QString message, QString stackTrace = {});
  AuthExceptionCode code() const { return _code; }
  const QString& message() const { return _message; }
  const QString& stackTrace() const { return _stackTrace; }
  // "AuthException{code: AuthExceptionCode.timeout, message: ...}"
  QString toString() const;
  const char* what() const noexcept override { return _what.c_str(); }
  QString nativeStackTrace() const override { return _stackTrace; }

 private:
  AuthExceptionCode _code;
  QString _message;
  QString _stackTrace;
  std::string _what;
};

// A credential-manager operation that failed.
class SecureStoreException : public std::exception {
 public:
  explicit SecureStoreException(QString message);
  const QString& message() const { return _message; }
  // "SecureStoreException{message: ...}"
  QString toString() const;
  const char* what() const noexcept override { return _what.c_str(); }

 private:
  QString _message;
  std::string _what;
};

// The credential store cannot be reached at all (no session bus, no
// Secret Service on it): nothing is stored there and nothing can be kept.
// Still the channel's PlatformException, with its code and details.
class SecureStoreUnavailableException : public PlatformException {
 public:
  explicit SecureStoreUnavailableException(const PlatformException& cause) : PlatformException(cause) {}
};

class SecureStore;

// The handle of one entry. The store it came from outlives it (stores are process-wide).
class SecureStoreFile {
 public:
  SecureStoreFile() = default;  // an empty handle, bound to no store
  SecureStoreFile(SecureStore* store, QString name, AndroidPromptInfo prompt)
      : _store(store), _name(std::move(name)), _prompt(std::move(prompt)) {}

  // The entry name as the store addresses it (on Windows the full target name).
  const QString& name() const { return _name; }
  const AndroidPromptInfo& prompt() const { return _prompt; }

  // The content, or nothing when the entry does not exist. Any other failure raises.
  QCoro::Task<std::optional<QString>> read() const;
  // Replaces the entry's whole content, creating it when needed.
  QCoro::Task<void> write(QString content) const;
  // Removes the entry (the name `delete` is taken by the language).
  QCoro::Task<std::optional<bool>> remove() const;

 private:
  SecureStore* _store = nullptr;
  QString _name;
  AndroidPromptInfo _prompt;
};

class SecureStore {
 public:
  virtual ~SecureStore() = default;

  // The process-wide store, created on first use for the running system.
  static SecureStore& instance();

  // Replaces the process-wide store while it lives (tests of callers). Nests.
  class Override {
   public:
    explicit Override(std::shared_ptr<SecureStore> store);
    ~Override();
    Override(const Override&) = delete;
    Override& operator=(const Override&) = delete;

   private:
    std::shared_ptr<SecureStore> _previous;
  };

  virtual QCoro::Task<SecureStoreFile> getStorage(QString name,
                                                  std::optional<StorageFileInitOptions> options = std::nullopt) = 0;
  virtual QCoro::Task<CanAuthenticateResponse> canAuthenticate() = 0;
  virtual QCoro::Task<bool> linuxCheckAppArmorError() = 0;

  virtual QCoro::Task<std::optional<QString>> read(QString name, AndroidPromptInfo prompt) = 0;
  virtual QCoro::Task<void> write(QString name, QString content, AndroidPromptInfo prompt) = 0;
  virtual QCoro::Task<std::optional<bool>> remove(QString name, AndroidPromptInfo prompt) = 0;
};

// The storage namespace (ZENTREL_STORAGE_NAMESPACE, nothing when unset)
// followed by `name`: how the application's own entries are named
// (for example "devQuickUnlock").
QString storageNamespacedEntryName(const QString& name);

class CredentialManagerApi;

// A new store for the running system (ZentrelPlatform): a Win32SecureStore
// over `windowsApi` on Windows, otherwise a ChannelSecureStore over `channel`.
std::shared_ptr<SecureStore> createSecureStore(std::shared_ptr<CredentialManagerApi> windowsApi,
                                               std::shared_ptr<MethodChannel> channel);

}  // namespace zentrel
