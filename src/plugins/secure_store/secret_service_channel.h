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

#include "plugins/method_channel.h"

namespace zentrel {

class SecretServiceChannel : public MethodChannel {
 public:
  SecretServiceChannel() = default;

  QString name() const override;
  QCoro::Task<ChannelValue> invokeMethod(QString method, ChannelValue arguments = nullptr) override;
  // The native side never calls in.
  void setMethodCallHandler(CallHandler) override {}
};

// The credential store channel of the running system: the Secret Service on
// Linux, a channel without native side elsewhere.
std::shared_ptr<MethodChannel> platformSecureStoreChannel();

}  // namespace zentrel
