#pragma once

// The client of the Android autofill service: its status, its preferences,
// the metadata of the application asking to be filled, and the answer with
// the chosen entry. Off Android the status is `unsupported` and nothing is sent.

#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "plugins/method_channel.h"

namespace zentrel {

inline constexpr const char* kAutofillChannelName = "app.zentrel/autofill";

enum class AutofillBridgeStatus { unsupported, disabled, enabled };
// "AutofillBridgeStatus.enabled" and so on.
QString toString(AutofillBridgeStatus status);

struct AutofillPreferences {
  bool enableDebug = false;

  ChannelValue toJson() const;  // {"enableDebug": boolean}
  // "enableDebug" must be a boolean (PluginTypeError otherwise).
  static AutofillPreferences fromJson(const ChannelValue& json);
  friend bool operator==(const AutofillPreferences&, const AutofillPreferences&) = default;
};

struct AutofillWebDomain {
  std::optional<QString> scheme;
  QString domain;

  ChannelValue toJson() const;  // {"scheme": text or null, "domain": text}
  static AutofillWebDomain fromJson(const ChannelValue& json);
  QString toString() const;
  friend bool operator==(const AutofillWebDomain&, const AutofillWebDomain&) = default;
};

struct AutofillMetadata {
  QStringList packageNames;  // a set, in the order received
  std::vector<AutofillWebDomain> webDomains;  // in the order received

  ChannelValue toJson() const;
  // Equal package names collapse into one; every web-domain map gives its own element.
  static AutofillMetadata fromJson(const ChannelValue& json);
  QString toString() const;
};

class AutofillBridge {
 public:
  explicit AutofillBridge(std::shared_ptr<MethodChannel> channel);

  // The process-wide client, created on first use.
  static AutofillBridge& instance();

  QCoro::Task<AutofillBridgeStatus> status();
  QCoro::Task<bool> requestSetAutofillService();
  QCoro::Task<void> disableAutofillServices();
  QCoro::Task<AutofillPreferences> getPreferences();
  QCoro::Task<void> setPreferences(AutofillPreferences preferences);
  QCoro::Task<std::optional<AutofillMetadata>> getAutofillMetadata();
  QCoro::Task<bool> resultWithDataset(std::optional<QString> label, std::optional<QString> username,
                                      std::optional<QString> password);

 private:
  std::shared_ptr<MethodChannel> _channel;
};

}  // namespace zentrel
