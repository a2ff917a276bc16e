#pragma once

// The credential store over its method channel ("init", "read", "write",
// "delete", "canAuthenticate"). Native errors of "read", "write" and "delete"
// are translated: authentication failures and sandbox refusals become an
// AuthException, a store that cannot be reached a
// SecureStoreUnavailableException, everything else passes unchanged.

#include "plugins/secure_store/secure_store.h"

namespace zentrel {

// The name of the credential store channel.
inline constexpr const char* kSecureStoreChannelName = "app.zentrel/secure_store";

// A channel that takes and gives an entry's content itself, past the
// channel's values: those are copied on their way (into the codec's texts,
// the result of a background task) and freed as they are, and an entry's
// content is a secret. The content travels in texts of their final size
// that their last holder overwrites. Failures are the channel's own
// PlatformException, as invokeMethod raises them.
class SecretContentChannel {
 public:
  virtual ~SecretContentChannel() = default;
  // The entry's content, none when there is no entry; the caller holds the
  // only copy.
  virtual QCoro::Task<std::optional<QString>> readContent(QString name) = 0;
  // Replaces the entry's content; the copies this makes are overwritten
  // (the caller overwrites its own).
  virtual QCoro::Task<void> writeContent(QString name, QString content) = 0;
};

class ChannelSecureStore : public SecureStore {
 public:
  explicit ChannelSecureStore(std::shared_ptr<MethodChannel> channel);

  QCoro::Task<SecureStoreFile> getStorage(QString name,
                                          std::optional<StorageFileInitOptions> options = std::nullopt) override;
  QCoro::Task<CanAuthenticateResponse> canAuthenticate() override;
  QCoro::Task<bool> linuxCheckAppArmorError() override;

  QCoro::Task<std::optional<QString>> read(QString name, AndroidPromptInfo prompt) override;
  QCoro::Task<void> write(QString name, QString content, AndroidPromptInfo prompt) override;
  QCoro::Task<std::optional<bool>> remove(QString name, AndroidPromptInfo prompt) override;

  // The translation of native errors: rethrows the current exception as the
  // caller is to see it. Call only from inside a catch block.
  [[noreturn]] static void rethrowTransformed();

 private:
  ChannelValue entryArguments(const QString& name, const AndroidPromptInfo& prompt,
                              const std::optional<QString>& content = std::nullopt) const;
  QCoro::Task<ChannelValue> invokeTransformed(QString method, ChannelValue arguments);

  std::shared_ptr<MethodChannel> _channel;
};

// Maps an answer of "canAuthenticate"; PluginStateError
// "Invalid response from native platform. {answer}" for anything else.
CanAuthenticateResponse canAuthenticateResponseFromAnswer(const ChannelValue& answer);

}  // namespace zentrel
