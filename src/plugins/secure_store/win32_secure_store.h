#pragma once

// The credential store on Windows: each entry is a generic credential of the
// credential manager whose target name is the application id, a point and
// the entry name. It never authenticates the user, so it answers
// errorHwUnavailable to canAuthenticate and no quick unlock is offered.

#include "plugins/secure_store/credential_manager_api.h"
#include "plugins/secure_store/secure_store.h"

namespace zentrel {

class Win32SecureStore : public SecureStore {
 public:
  explicit Win32SecureStore(std::shared_ptr<CredentialManagerApi> api,
                            QString applicationId = QLatin1String(kSecureStoreApplicationId),
                            QString userName = QStringLiteral("zentrel"));

  // The handle's name is the target name; the options are ignored.
  QCoro::Task<SecureStoreFile> getStorage(QString name,
                                          std::optional<StorageFileInitOptions> options = std::nullopt) override;
  QCoro::Task<CanAuthenticateResponse> canAuthenticate() override;
  QCoro::Task<bool> linuxCheckAppArmorError() override;

  // A credential that does not exist reads as nothing; any other failure of
  // the credential manager raises SecureStoreException, stored bytes that
  // are not UTF-8 raise PluginFormatError.
  QCoro::Task<std::optional<QString>> read(QString name, AndroidPromptInfo prompt) override;
  QCoro::Task<void> write(QString name, QString content, AndroidPromptInfo prompt) override;
  // True when removed; false when missing or refused (logged).
  QCoro::Task<std::optional<bool>> remove(QString name, AndroidPromptInfo prompt) override;

  // The same operations without the asynchronous frame (they are synchronous calls).
  std::optional<QString> readNow(const QString& targetName);
  void writeNow(const QString& targetName, const QString& content);
  bool removeNow(const QString& targetName);

 private:
  char16_t* nativeUtf16(const QString& text);

  std::shared_ptr<CredentialManagerApi> _api;
  QString _applicationId;
  QString _userName;
};

}  // namespace zentrel
