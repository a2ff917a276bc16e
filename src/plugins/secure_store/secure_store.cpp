/*
 * Ties the store's parts together: it chooses the process-wide store, forwards entry handles to
 * it, and turns options, prompts and error codes into channel values or text. A caller gets the
 * store from SecureStore::instance, asks it for a SecureStoreFile, and each call on that handle
 * goes back to the store with the handle's name and prompt. An Override swaps the store that
 * instance returns for as long as it lives. Handles keep a plain pointer, so they must not be used
 * after their store is gone.
 */
#include "plugins/secure_store/secure_store.h"

#include "base/zentrel_platform.h"
#include "plugins/secure_store/channel_secure_store.h"
#include "plugins/secure_store/secret_service_channel.h"
#include "plugins/secure_store/win32_secure_store.h"

namespace zentrel {

ChannelValue StorageFileInitOptions::toJson() const {
  return channelMap({{"authenticationValidityDurationSeconds", authenticationValidityDurationSeconds},
                     {"authenticationRequired", authenticationRequired}});
}

const AndroidPromptInfo& AndroidPromptInfo::defaultPrompt() {
  static const AndroidPromptInfo prompt{QStringLiteral("Authenticate to unlock data"), std::nullopt, std::nullopt,
                                        QStringLiteral("Cancel"), true};
  return prompt;
}

ChannelValue AndroidPromptInfo::toJson() const {
  return channelMap({{"title", toChannelText(title)},
                     {"subtitle", channelOptionalText(subtitle)},
                     {"description", channelOptionalText(description)},
                     {"negativeButton", toChannelText(negativeButton)},
                     {"confirmationRequired", confirmationRequired}});
}

// The switch has no default label, so a value outside the enumerators keeps the initial
// "unsupported".
QString toString(CanAuthenticateResponse value) {
  const char* name = "unsupported";
  switch (value) {
    case CanAuthenticateResponse::success: name = "success"; break;
    case CanAuthenticateResponse::errorHwUnavailable: name = "errorHwUnavailable"; break;
    case CanAuthenticateResponse::errorNoBiometricEnrolled: name = "errorNoBiometricEnrolled"; break;
    case CanAuthenticateResponse::errorNoHardware: name = "errorNoHardware"; break;
    case CanAuthenticateResponse::unsupported: name = "unsupported"; break;
    case CanAuthenticateResponse::statusUnknown: name = "statusUnknown"; break;
  }
  return QStringLiteral("CanAuthenticateResponse.") + QLatin1String(name);
}

QString toString(AuthExceptionCode value) {
  const char* name = "unknown";
  switch (value) {
    case AuthExceptionCode::userCanceled: name = "userCanceled"; break;
    case AuthExceptionCode::timeout: name = "timeout"; break;
    case AuthExceptionCode::unknown: name = "unknown"; break;
    case AuthExceptionCode::linuxAppArmorDenied: name = "linuxAppArmorDenied"; break;
  }
  return QStringLiteral("AuthExceptionCode.") + QLatin1String(name);
}

AuthException::AuthException(AuthExceptionCode code, QString message, QString stackTrace)
    : _code(code), _message(std::move(message)), _stackTrace(std::move(stackTrace)) {
  // what() returns a pointer into _what, so the text is built once here, after the members it
  // reads, and lives as long as the exception.
  _what = toString().toStdString();
}

QString AuthException::toString() const {
  // Qualified because the member toString hides the free functions of that name.
  return QStringLiteral("AuthException{code: ") + zentrel::toString(_code) + QStringLiteral(", message: ") +
         _message + QLatin1Char('}');
}

SecureStoreException::SecureStoreException(QString message) : _message(std::move(message)) {
  _what = toString().toStdString();
}

QString SecureStoreException::toString() const {
  return QStringLiteral("SecureStoreException{message: ") + _message + QLatin1Char('}');
}

// This and the two calls below hand back the store's own task and dereference _store unchecked, so
// the handle must be bound to a store; a default-constructed one is not.
QCoro::Task<std::optional<QString>> SecureStoreFile::read() const {
  return _store->read(_name, _prompt);
}

QCoro::Task<void> SecureStoreFile::write(QString content) const {
  return _store->write(_name, std::move(content), _prompt);
}

QCoro::Task<std::optional<bool>> SecureStoreFile::remove() const {
  return _store->remove(_name, _prompt);
}

namespace {
// Returned by reference so that Override can assign to it. A null slot means that no override is
// active.
std::shared_ptr<SecureStore>& overrideSlot() {
  static std::shared_ptr<SecureStore> slot;
  return slot;
}
}  // namespace

// The slot is consulted at each call, so an override works even after the real store exists. The
// real store is created on the first call made without an override and then kept.
SecureStore& SecureStore::instance() {
  if (const auto& o = overrideSlot()) return *o;
  static const std::shared_ptr<SecureStore> store =
      createSecureStore(platformCredentialManager(), platformSecureStoreChannel());
  return *store;
}

// Saves the current slot before replacing it. With A active, creating B saves A, and destroying B
// brings A back; overrides must therefore end in reverse order of creation. A null store makes
// instance() return the real one.
SecureStore::Override::Override(std::shared_ptr<SecureStore> store) : _previous(overrideSlot()) {
  overrideSlot() = std::move(store);
}

SecureStore::Override::~Override() { overrideSlot() = _previous; }

QString storageNamespacedEntryName(const QString& name) {
  return ZentrelPlatform::environment().value(QStringLiteral("ZENTREL_STORAGE_NAMESPACE")) + name;
}

std::shared_ptr<SecureStore> createSecureStore(std::shared_ptr<CredentialManagerApi> windowsApi,
                                               std::shared_ptr<MethodChannel> channel) {
  // On Windows without a credential manager api the channel store is used as well, so `channel`
  // matters there too.
  if (ZentrelPlatform::isWindows() && windowsApi) return std::make_shared<Win32SecureStore>(std::move(windowsApi));
  return std::make_shared<ChannelSecureStore>(std::move(channel));
}

}  // namespace zentrel
