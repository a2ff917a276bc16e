#pragma once

// The in-app message service as far as the root view uses it: options,
// context builder, custom actions, the event stream and disposal. Fetching
// and showing messages arrive with the message client; until then no message
// is ever shown, so the only events are those of triggerAction.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include "app/env/env.h"
#include "base/value_stream.h"

namespace zentrel {

enum class TavroEventType { shown, dismissed, triggerCustom };

struct TavroEventTypeToString {
  // "shown", "dismissed", "triggerCustom".
  static QString toStringBare(TavroEventType type);
};

struct TavroMessage {
  QString key;
};

struct TavroMessageAction {
  QString key;
  QUrl url;
};

class TavroEvent {
 public:
  TavroEvent(TavroEventType type, TavroMessage message) : _type(type), _message(std::move(message)) {}
  virtual ~TavroEvent() = default;
  TavroEventType type() const { return _type; }
  const TavroMessage& message() const { return _message; }
  // The pressed button, for the events that carry one.
  virtual const TavroMessageAction* action() const { return nullptr; }

 private:
  TavroEventType _type;
  TavroMessage _message;
};

class TavroEventDismissed : public TavroEvent {
 public:
  TavroEventDismissed(TavroMessage message, TavroMessageAction action)
      : TavroEvent(TavroEventType::dismissed, std::move(message)), _action(std::move(action)) {}
  const TavroMessageAction* action() const override { return &_action; }

 private:
  TavroMessageAction _action;
};

class TavroEventTriggerCustom : public TavroEvent {
 public:
  TavroEventTriggerCustom(TavroMessage message, TavroMessageAction action)
      : TavroEvent(TavroEventType::triggerCustom, std::move(message)), _action(std::move(action)) {}
  const TavroMessageAction* action() const override { return &_action; }

 private:
  TavroMessageAction _action;
};

struct TavroOpts {
  using PackageInfoProvider = std::function<QCoro::Task<TavroPackageInfo>()>;

  TavroOpts(bool disableFetch, std::optional<QByteArray> initialConfig, PackageInfoProvider getPackageInfo);

  bool disableFetch;
  // Without one: the default configuration (updated at the epoch, no messages).
  QByteArray initialConfig;
  PackageInfoProvider getPackageInfo;
  QUrl endpoint;
  std::chrono::seconds refetchInterval{3600};
  std::chrono::seconds firstCheckInterval{0};

  static QByteArray defaultConfig();
};

class TavroBloc {
 public:
  using ContextBuilder = std::function<QCoro::Task<QVariantMap>()>;
  using CustomAction = std::function<QCoro::Task<bool>(const TavroEventTriggerCustom&)>;
  using CustomActions = std::map<QString, CustomAction>;

  TavroBloc(ContextBuilder contextBuilder, CustomActions customActions, TavroOpts opts);
  ~TavroBloc();
  TavroBloc(const TavroBloc&) = delete;
  TavroBloc& operator=(const TavroBloc&) = delete;

  EventStream<std::shared_ptr<const TavroEvent>>& events() { return _events; }
  const TavroOpts& opts() const { return _opts; }
  // The values message conditions can read.
  QCoro::Task<QVariantMap> buildContext() { return _contextBuilder(); }

  // For an address of scheme "tavro": runs the custom action named by its
  // first path segment (a result other than true is logged), then publishes
  // the event.
  QCoro::Task<void> triggerAction(TavroMessage message, TavroMessageAction action);

  void dispose();
  bool isDisposed() const { return _disposed; }

 private:
  ContextBuilder _contextBuilder;
  CustomActions _customActions;
  TavroOpts _opts;
  EventStream<std::shared_ptr<const TavroEvent>> _events;
  bool _disposed = false;
};

}  // namespace zentrel
