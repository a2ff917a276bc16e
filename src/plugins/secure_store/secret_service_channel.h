#pragma once

// The native side of the credential store channel on Linux, in-process: the
// entries live in the Secret Service (libsecret, default collection). The
// blocking libsecret calls run on a background task and are awaited.
//
// "init" answers false (nothing is created ahead of the first write);
// "canAuthenticate" answers "ErrorHwUnavailable": the Secret Service cannot
// ask the user to authenticate at each read, so nothing that needs it (quick
// unlock) is offered. A missing entry reads as null and deletes as false; any
// failure of the service (no session bus, a locked collection, an access
// refusal) is a PlatformException with code "SecretServiceError", its message
// and the details {"message", "domain", "code"}.

//
// An entry's content also goes in and out past the channel's values
// (SecretContentChannel): the text read is decoded straight from libsecret's
// secure memory into the text handed back, the text written is encoded into
// one buffer that is overwritten once libsecret took it.

#include "plugins/method_channel.h"
#include "plugins/secure_store/channel_secure_store.h"

namespace zentrel {

class SecretServiceChannel : public MethodChannel, public SecretContentChannel {
 public:
  SecretServiceChannel() = default;

  QString name() const override;
  QCoro::Task<ChannelValue> invokeMethod(QString method, ChannelValue arguments = nullptr) override;
  QCoro::Task<std::optional<QString>> readContent(QString name) override;
  QCoro::Task<void> writeContent(QString name, QString content) override;
  // The native side never calls in.
  void setMethodCallHandler(CallHandler) override {}
};

// The credential store channel of the running system: the Secret Service on
// Linux, a channel without native side elsewhere.
std::shared_ptr<MethodChannel> platformSecureStoreChannel();

}  // namespace zentrel
