#pragma once

// The in-app message service. It owns the configuration client and, on the
// stored state, chooses per display label the message to show (by its dates,
// the dismissal history and its condition, evaluated over an expression
// context built for each selection), runs the action of a pressed button and
// records every dismissal.
//
//   auto bloc = TavroBloc::create(contextBuilder, {{"tavroOptIn", handler}}, opts, launcher);
//   auto sub = bloc->messageForLabel("banner").listen([](const auto& display) { ... });
//   co_await bloc->triggerMessageAction(action, *display);
//
// Only web and mail links reach the URL launcher; targets of the "tavro"
// scheme go to the custom action named by their first path segment, and any
// other scheme is refused (the press still counts as a dismissal).

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <QSet>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include "base/logging.h"
#include "base/value_stream.h"
#include "tavro_client/dto/tavro_dto.h"
#include "tavro_client/dto/tavro_store.h"
#include "tavro_client/expression/value.h"
#include "tavro_client/tavro_client.h"
#include "tavro_client/tavro_event.h"

class QObject;

namespace tavro {

// The selected message and the context it was selected with; button
// expressions are evaluated over that context.
struct TavroMessageDisplay {
  TavroMessage message;
  expression::Map context;
  // "TavroMessageDisplay(message: ..., context: {...})"
  QString toString() const;
};

class TavroBloc : public std::enable_shared_from_this<TavroBloc> {
 public:
  using ContextBuilder = std::function<QCoro::Task<std::optional<expression::Map>>()>;
  using CustomAction = std::function<QCoro::Task<bool>(const TavroEventTriggerCustom&)>;
  using CustomActions = std::map<QString, CustomAction>;
  // Opens a link outside the application; false when it could not.
  using UrlLauncher = std::function<QCoro::Task<bool>(QUrl)>;
  // The message to show, or none when no message is eligible.
  using MessageStream = zentrel::ValueStream<std::optional<TavroMessageDisplay>>;

  // Creates the client (which starts watching the store at once).
  static std::shared_ptr<TavroBloc> create(ContextBuilder contextBuilder, CustomActions customActions,
                                           TavroOpts opts, UrlLauncher urlLauncher);
  ~TavroBloc();
  TavroBloc(const TavroBloc&) = delete;
  TavroBloc& operator=(const TavroBloc&) = delete;

  const std::shared_ptr<TavroClient>& client() const { return _client; }
  const TavroOpts& opts() const { return _client->opts(); }

  // The same stream for every call with the same label. One selection runs
  // per state the store delivers, one at a time and in order; a selection
  // that fails is delivered as an error and the next state selects anew.
  MessageStream& messageForLabel(const QString& label);

  // Runs the button's action (its expression's target, else its url), then
  // publishes the dismissal. A malformed url, a "tavro" target without an
  // action name, a failing handler or launcher fail the call and record
  // nothing.
  QCoro::Task<void> triggerMessageAction(TavroMessageAction action, TavroMessageDisplay display);
  // Opens the event's target or runs the custom action it names.
  QCoro::Task<void> triggerAction(TavroEventTriggerCustom event);

  // Every published event, delivered from the event loop in the order of
  // publication to every listener.
  zentrel::EventStream<TavroEventPtr>& events() { return _events; }
  void publishEvent(TavroEventPtr event);

  void dispose();
  bool isDisposed() const { return _disposed; }

  // The schemes handed to the URL launcher: http, https and mailto.
  static bool isLaunchableScheme(const QString& scheme);
  static constexpr const char* kCustomScheme = "tavro";

 private:
  struct NewData {
    QSet<QString> dismissed;
    TavroData data;
  };
  using Pending = std::variant<NewData, std::exception_ptr>;
  struct LabelState {
    QString label;
    std::shared_ptr<MessageStream> stream = std::make_shared<MessageStream>();
    std::deque<Pending> queue;
    bool running = false;
    zentrel::Subscription subscription;
  };

  TavroBloc(ContextBuilder contextBuilder, CustomActions customActions, TavroOpts opts, UrlLauncher urlLauncher);
  void connectSeenMessages();
  void enqueue(const std::shared_ptr<LabelState>& state, Pending pending);
  QCoro::Task<void> runSelections(std::shared_ptr<LabelState> state);
  void handleEvent(const TavroEventPtr& event);

  QCoro::Task<expression::Map> createExpressionContext(const TavroData& data, const expression::Map& extra);
  QCoro::Task<std::optional<TavroMessageDisplay>> findNextMessageFromData(TavroData data, QSet<QString> dismissed,
                                                                          expression::Map extra);
  static expression::Value evaluateMessageAction(const QString& expression, const expression::Map& context);

  ContextBuilder _contextBuilder;
  CustomActions _customActions;
  UrlLauncher _urlLauncher;
  std::shared_ptr<TavroClient> _client;
  zentrel::EventStream<TavroEventPtr> _events;
  // Delivers published events from the event loop.
  std::unique_ptr<QObject> _queue;
  zentrel::ValueStream<NewData> _seenMessages;
  bool _seenConnected = false;
  std::map<QString, std::shared_ptr<LabelState>> _labels;
  std::vector<zentrel::Subscription> _subscriptions;
  bool _disposed = false;
};

// Query parameters of `uri` with `parameters` added, each replacing one of
// the same name: a list gives the name once per element, none the name
// alone, anything else its text form.
QUrl withQueryParameters(const QUrl& uri, const expression::Map& parameters);

}  // namespace tavro
