/*
 * Chooses the message to show for each label and carries out the action picked on it. Data from
 * the client's store passes through _seenMessages into a queue per label, where runSelections
 * works through it in order and puts each outcome on the label's stream. In the other direction,
 * triggerMessageAction runs a handler or opens a link and then publishes a dismissal, which
 * handleEvent writes to the store; that change sets off a new selection for the connected labels.
 * The object must be owned by a shared_ptr: its coroutines hold it while they run, and its
 * listeners refer to it weakly. After dispose() events and selection results are dropped.
 */
#include "tavro_client/tavro_bloc.h"

#include <cstdlib>
#include <typeinfo>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QStringList>

#include "base/async.h"
#include "base/bounded_json.h"
#include "base/form_encoding.h"
#include "kdbx/kdbx_exceptions.h"
#include "tavro_client/expression/evaluator.h"
#include "tavro_client/expression/parser.h"

namespace tavro {

namespace {

using expression::List;
using expression::Map;
using expression::Value;

const zentrel::Logger& logger() {
  static const zentrel::Logger instance("tavro.tavro_bloc");
  return instance;
}

const expression::MapAwareEvaluator& evaluator() {
  static const expression::MapAwareEvaluator instance;
  return instance;
}

// The first factor is 64 bits wide because the product, 86,400,000,000, does not fit in 32.
constexpr qint64 kMicrosecondsPerDay = qint64(86400) * 1000 * 1000;

// Sets `key` in `map`, replacing an entry of the same key in its place.
void setEntry(Map& map, const Value& key, Value value) {
  // A linear search that keeps the map's order: a replaced entry stays where it was, a new one
  // goes to the end.
  for (auto& entry : map) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  map.emplace_back(key, std::move(value));
}

QString messagesText(const std::optional<TavroConfig>& config) {
  if (!config) return QStringLiteral("null");
  QStringList parts;
  for (const TavroMessage& m : config->messages) parts << m.toString();
  return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Strictly after the start and strictly before the end, where set.
bool isInRange(const kdbx::IsoDateTime& time, const std::optional<kdbx::IsoDateTime>& start,
               const std::optional<kdbx::IsoDateTime>& end) {
  if (start && !(time > *start)) return false;
  if (end && !(time < *end)) return false;
  return true;
}

// The path's segments without the leading "/"; none for an empty path.
QStringList pathSegments(const QUrl& uri) {
  QString path = uri.path();
  // Only one slash is removed and empty segments are kept: "/a/b" gives "a" and "b", and "/a/"
  // gives "a" and an empty segment.
  if (path.startsWith(QLatin1Char('/'))) path.remove(0, 1);
  if (path.isEmpty()) return {};
  return path.split(QLatin1Char('/'));
}

QString decodeQueryComponent(QString text) {
  // The plus signs must go before percent-decoding, or an encoded plus would turn into a blank as
  // well: "a+b%2Bc" becomes "a b+c".
  text.replace(QLatin1Char('+'), QLatin1Char(' '));
  return QUrl::fromPercentEncoding(text.toUtf8());
}

// A parameter's values; none stands for the name alone.
using ParameterValues = std::vector<std::optional<QString>>;

// Nested lists are flattened into `out` in order. An empty list adds nothing, which leaves its
// parameter without values.
void appendAsStringOrIterable(const Value& value, ParameterValues& out) {
  if (value.isList()) {
    for (const Value& element : value.toList()) appendAsStringOrIterable(element, out);
  } else if (value.isNone()) {
    out.emplace_back(std::nullopt);
  } else {
    out.emplace_back(value.toString());
  }
}

// The `url` function offered to action expressions: a strictly parsed address and, optionally, a
// map of parameters to merge into its query. None as the second argument counts as no parameters.
// Wrong arguments raise EvaluationError, which evaluateMessageAction catches.
Value urlFunction(const List& arguments) {
  if (arguments.empty() || arguments.size() > 2 || !arguments[0].isText()) {
    throw expression::EvaluationError(QStringLiteral("url expects a text and a map"));
  }
  const QUrl uri(arguments[0].toText(), QUrl::StrictMode);
  if (!uri.isValid()) {
    throw expression::EvaluationError(QStringLiteral("Invalid URI: ") + uri.errorString());
  }
  Map parameters;
  if (arguments.size() == 2 && !arguments[1].isNone()) {
    if (!arguments[1].isMap()) throw expression::EvaluationError(QStringLiteral("url expects a map of parameters"));
    parameters = arguments[1].toMap();
  }
  return Value(withQueryParameters(uri, parameters));
}

}  // namespace

// Gathers the values of the existing query by name, lets each given parameter replace all values
// of its name, and writes everything back. With the query "a=1&b=2&a=3" and the parameters a = "9"
// and c = ["4", none], the gathered a (1, 3) becomes 9 in its first place, b stays and c is
// appended: "a=9&b=2&c=4&c".
QUrl withQueryParameters(const QUrl& uri, const Map& parameters) {
  std::vector<std::pair<QString, ParameterValues>> gathered;
  // The returned pointer is valid only until `gathered` grows. The loops below use it at once and
  // append only when nothing was found.
  auto find = [&gathered](const QString& name) -> ParameterValues* {
    for (auto& [n, values] : gathered) {
      if (n == name) return &values;
    }
    return nullptr;
  };
  const QString query = uri.query(QUrl::FullyEncoded);
  for (const QString& part : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
    // The first "=" separates name and value, so "a=b=c" gives the value "b=c". A part without "="
    // gets an empty value, not none, and is therefore written back as "name=".
    const qsizetype eq = part.indexOf(QLatin1Char('='));
    const QString name = decodeQueryComponent(eq < 0 ? part : part.left(eq));
    const QString value = eq < 0 ? QString() : decodeQueryComponent(part.mid(eq + 1));
    if (ParameterValues* values = find(name)) {
      values->emplace_back(value);
    } else {
      gathered.emplace_back(name, ParameterValues{value});
    }
  }
  for (const auto& [key, value] : parameters) {
    ParameterValues values;
    appendAsStringOrIterable(value, values);
    const QString name = key.toString();
    if (ParameterValues* existing = find(name)) {
      *existing = std::move(values);
    } else {
      gathered.emplace_back(name, std::move(values));
    }
  }
  QStringList parts;
  // A name without values writes no part, so passing an empty list removes that parameter from the
  // address.
  for (const auto& [name, values] : gathered) {
    for (const auto& value : values) {
      QString part = zentrel::encodeQueryComponent(name);
      if (value) part += QLatin1Char('=') + zentrel::encodeQueryComponent(*value);
      parts << part;
    }
  }
  QUrl out = uri;
  // A null query takes the "?" away as well, where an empty one would leave it.
  if (parts.isEmpty()) {
    out.setQuery(QString());
  } else {
    // The parts are already percent-encoded, so the text is set strictly rather than repaired a
    // second time.
    out.setQuery(parts.join(QLatin1Char('&')), QUrl::StrictMode);
  }
  return out;
}

QString TavroMessageDisplay::toString() const {
  return QStringLiteral("TavroMessageDisplay(message: ") + message.toString() + QStringLiteral(", context: ") +
         Value(context).toString() + QLatin1Char(')');
}

// ---------------------------------------------------------------------------
// TavroBloc

TavroBloc::TavroBloc(ContextBuilder contextBuilder, CustomActions customActions, TavroOpts opts,
                     UrlLauncher urlLauncher)
    : _contextBuilder(std::move(contextBuilder)),
      _customActions(std::move(customActions)),
      _urlLauncher(std::move(urlLauncher)),
      _client(TavroClient::create(std::move(opts))),
      _queue(std::make_unique<QObject>()) {}

std::shared_ptr<TavroBloc> TavroBloc::create(ContextBuilder contextBuilder, CustomActions customActions,
                                             TavroOpts opts, UrlLauncher urlLauncher) {
  std::shared_ptr<TavroBloc> bloc(
      new TavroBloc(std::move(contextBuilder), std::move(customActions), std::move(opts), std::move(urlLauncher)));
  // The bloc listens to its own events. This is done here and not in the constructor because a
  // weak pointer exists only once the shared_ptr owns the object; a strong one in the listener
  // would keep the bloc alive through its own subscription.
  std::weak_ptr<TavroBloc> weak = bloc;
  bloc->_subscriptions.push_back(bloc->_events.listen([weak](const TavroEventPtr& event) {
    if (auto self = weak.lock()) self->handleEvent(event);
  }));
  return bloc;
}

// Covers owners that never called dispose(); after an explicit call this does nothing.
TavroBloc::~TavroBloc() { dispose(); }

// Compares exactly, so the caller must pass the scheme in lower case, as triggerAction does.
bool TavroBloc::isLaunchableScheme(const QString& scheme) {
  return scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto");
}

// Delivers the event in a later turn of the event loop, so listeners do not run inside the
// publisher's call. A null event, or one published after disposal, is dropped.
void TavroBloc::publishEvent(TavroEventPtr event) {
  if (_disposed || !event) return;
  std::weak_ptr<TavroBloc> weak = weak_from_this();
  auto deliver = [weak, event]() {
    auto self = weak.lock();
    // Checked again, since the bloc may have been disposed between posting and delivery.
    if (self && !self->_disposed) self->_events.add(event);
  };
  // The call is posted to _queue, so it is discarded if that object is destroyed first. Without an
  // application there is no loop to post to, and listeners run at once.
  if (QCoreApplication::instance()) {
    QMetaObject::invokeMethod(_queue.get(), deliver, Qt::QueuedConnection);
  } else {
    deliver();
  }
}

void TavroBloc::handleEvent(const TavroEventPtr& event) {
  logger().fine(QStringLiteral("handling event ") + event->toString());
  // The exact type is compared, which makes the static_cast below valid; an event of a derived
  // type would be ignored here.
  if (typeid(*event) != typeid(TavroEventDismissed)) return;
  const auto& dismissed = static_cast<const TavroEventDismissed&>(*event);
  logger().finer(QStringLiteral("setting ") + dismissed.message().uuid + QStringLiteral(" as dismissed."));
  const kdbx::IsoDateTime now = _client->opts().nowUtc();
  // Copies what is needed out of the event, because the write finishes after this call has
  // returned.
  TavroHistory entry{dismissed.message().uuid, dismissed.message().key,
                     kdbx::IsoDateTime::fromMicroseconds(now.microsecondsSinceEpoch(), false),
                     dismissed.action().key};
  auto store = _client->store();
  zentrel::fireAndForgetCall([store, entry]() -> QCoro::Task<void> {
    // The entry is appended to the value the store holds when the change runs under its lock, not
    // to an earlier snapshot, so two dismissals close together are both kept. The store then
    // publishes the new data to the listener set up in connectSeenMessages.
    auto updating = store->update([entry](TavroData data) {
      data.seen.push_back(entry);
      return data;
    });
    co_await updating;
  });
}

// Connects the store to _seenMessages once, however many labels there are. Listening also starts
// the store's load when it has no value yet.
void TavroBloc::connectSeenMessages() {
  if (_seenConnected) return;
  _seenConnected = true;
  std::weak_ptr<TavroBloc> weak = weak_from_this();
  _subscriptions.push_back(_client->store()->listen(
      [weak](const TavroData& data) {
        auto self = weak.lock();
        if (!self) return;
        NewData next{{}, data};
        for (const TavroHistory& h : data.seen) {
          // Only entries with a closing time count as dismissed; a message recorded without one
          // can still be chosen.
          if (h.closedAt) next.dismissed.insert(h.messageUuid);
        }
        self->_seenMessages.add(std::move(next));
      },
      [weak](std::exception_ptr error) {
        if (auto self = weak.lock()) self->_seenMessages.addError(error);
      }));
}

// Returns the same stream for the same label, creating its state on first use. The reference
// belongs to that state, which _labels holds until dispose() clears it, so it should not be kept
// beyond that.
TavroBloc::MessageStream& TavroBloc::messageForLabel(const QString& label) {
  if (auto it = _labels.find(label); it != _labels.end()) return *it->second->stream;
  auto state = std::make_shared<LabelState>();
  state->label = label;
  _labels.emplace(label, state);
  // Both pointers are weak: the state owns the subscription whose listener this is, and a strong
  // pointer back would keep the two alive forever.
  std::weak_ptr<TavroBloc> weak = weak_from_this();
  std::weak_ptr<LabelState> weakState = state;
  state->subscription = _seenMessages.listen(
      [weak, weakState](const NewData& data) {
        auto self = weak.lock();
        auto st = weakState.lock();
        if (!self || !st) return;
        logger().finer(QStringLiteral("messageForLabel - data: ") + data.data.toString());
        self->enqueue(st, data);
      },
      [weak, weakState](std::exception_ptr error) {
        auto self = weak.lock();
        auto st = weakState.lock();
        if (self && st) self->enqueue(st, error);
      });
  // Connecting comes last, so the label is already listening when the store delivers its first
  // value.
  if (!_disposed) connectSeenMessages();
  return *state->stream;
}

// Keeps at most one runSelections per label, so results appear in the order of the data even when
// a selection has to wait. The flag is set before the start, because the coroutine may run at once
// and new data arriving meanwhile must only be queued. There is no lock: calls have to come from
// one thread.
void TavroBloc::enqueue(const std::shared_ptr<LabelState>& state, Pending pending) {
  if (_disposed) return;
  state->queue.push_back(std::move(pending));
  if (state->running) return;
  state->running = true;
  zentrel::fireAndForget(runSelections(state));
}

// Takes the state as a shared_ptr by value, since dispose() may drop it from _labels while a
// selection is still waiting.
QCoro::Task<void> TavroBloc::runSelections(std::shared_ptr<LabelState> state) {
  auto self = shared_from_this();
  while (!state->queue.empty() && !_disposed) {
    // Moved out and removed before the wait below, during which enqueue may add to the queue.
    Pending next = std::move(state->queue.front());
    state->queue.pop_front();
    if (auto* error = std::get_if<std::exception_ptr>(&next)) {
      state->stream->addError(*error);
      continue;
    }
    const NewData& data = std::get<NewData>(next);
    // The failure is kept rather than reported in the handler, so the disposed check comes before
    // anything reaches the stream.
    std::exception_ptr failure;
    std::optional<TavroMessageDisplay> result;
    try {
      auto finding = findNextMessageFromData(data.data, data.dismissed, Map{{Value("label"), Value(state->label)}});
      result = co_await finding;
    } catch (...) {
      failure = std::current_exception();
    }
    // The bloc can be disposed during the wait; an outcome that arrives after that is dropped.
    if (_disposed) break;
    if (failure) {
      state->stream->addError(failure);
    } else {
      // An empty result is published too, which tells listeners that no message fits any more.
      state->stream->add(std::move(result));
    }
  }
  // Nothing is awaited between the loop's last look at the queue and this line, so no entry can be
  // left behind without a runner.
  state->running = false;
}

// Builds the names an expression can use in three layers, where a later one replaces equal keys of
// an earlier one: the built-in entries, those of the application's builder, then `extra`. The
// label passed by runSelections therefore wins over an application entry called "label". Both
// arguments are references used across waits, so the caller must keep them alive until the task is
// done.
QCoro::Task<Map> TavroBloc::createExpressionContext(const TavroData& data, const Map& extra) {
  auto self = shared_from_this();
  Map context;
  const qint64 now = _client->opts().nowUtc().microsecondsSinceEpoch();
  // Whole days, rounded down. The absolute value keeps the count from going negative when the
  // clock is set before the first launch: 36 hours in either direction give 1.
  const qint64 days = std::llabs(now - data.firstLaunch.microsecondsSinceEpoch()) / kMicrosecondsPerDay;
  setEntry(context, Value("user"), Value(Map{{Value("days"), Value(static_cast<std::int64_t>(days))}}));

  auto asking = _client->opts().getPackageInfo();
  const TavroPackageInfo info = co_await asking;
  bool isNumber = false;
  // A build number that is not a whole number, such as "1.2", is passed on as an empty Value
  // instead of 0.
  const qlonglong buildNumber = info.buildNumber.toLongLong(&isNumber);
  setEntry(context, Value("packageInfo"),
           Value(Map{{Value("version"), Value(info.version)},
                     {Value("buildNumber"), isNumber ? Value(static_cast<std::int64_t>(buildNumber)) : Value()},
                     {Value("packageName"), Value(info.packageName)}}));

  // The function below captures its own copy, because the context travels on inside
  // TavroMessageDisplay and can outlive `data`.
  const QList<TavroHistory> seen = data.seen;
  setEntry(context, Value("action"), Value(expression::Function([seen](const List& arguments) -> Value {
             if (arguments.size() != 1) {
               throw expression::EvaluationError(QStringLiteral("action expects one message key"));
             }
             const Value& key = arguments[0];
             Value result;
             // New entries are appended at the end, so searching backwards finds the latest action
             // for the key. Entries without an action are skipped: with "later", "ok" and then one
             // without an action, the result is "ok". If nothing matches, the result stays empty.
             for (auto it = seen.crbegin(); it != seen.crend(); ++it) {
               if (it->action && Value(it->messageKey) == key) {
                 result = Value(*it->action);
                 break;
               }
             }
             logger().fine(QStringLiteral("finding action for ") + key.toString() + QStringLiteral(" = ") +
                           result.toString());
             return result;
           })));

  if (_contextBuilder) {
    auto building = _contextBuilder();
    const std::optional<Map> application = co_await building;
    if (application) {
      for (const auto& [key, value] : *application) setEntry(context, key, value);
    }
  }
  for (const auto& [key, value] : extra) setEntry(context, key, value);
  co_return context;
}

// Goes through the messages in configuration order and returns the first that is not dismissed, is
// within its dates and whose condition does not say false. None means that no message fits; a
// failed context or a missing configuration is thrown, and runSelections passes it to the stream.
// The arguments are taken by value so that they last across the waits.
QCoro::Task<std::optional<TavroMessageDisplay>> TavroBloc::findNextMessageFromData(TavroData data,
                                                                                    QSet<QString> dismissed,
                                                                                    Map extra) {
  auto self = shared_from_this();
  try {
    const kdbx::IsoDateTime now = _client->opts().nowUtc();
    logger().finest(QStringLiteral("Find next message. ") + messagesText(data.lastConfig));
    auto building = createExpressionContext(data, extra);
    Map context = co_await building;
    // Before a configuration has been stored, listeners get an error rather than an empty result.
    if (!data.lastConfig) throw kdbx::StateError(QStringLiteral("No message configuration loaded yet."));
    for (const TavroMessage& message : data.lastConfig->messages) {
      if (dismissed.contains(message.uuid)) {
        logger().finest(QStringLiteral("message was already seen ") + message.uuid);
        continue;
      }
      if (!isInRange(now, message.dateStart, message.dateEnd)) continue;
      // A message without a condition fits as soon as its dates do.
      if (!message.expression) {
        std::optional<TavroMessageDisplay> found = TavroMessageDisplay{message, context};
        co_return found;
      }
      Value result;
      // The inner handler limits a bad expression to its own message; the search goes on with the
      // next one.
      try {
        // Blanks around a condition (a trailing newline from the server)
        // are no part of it.
        const expression::NodePtr node = expression::Parser::parse(message.expression->trimmed());
        result = evaluator().eval(node, context);
      } catch (const std::exception& e) {
        logger().warning(QStringLiteral("Error while evaluating expression ") +
                             zentrel::cutForMessage(*message.expression) + QStringLiteral(". Skipping."),
                         e);
        continue;
      }
      logger().finest(QStringLiteral("Evaluated expression ") + zentrel::cutForMessage(*message.expression) +
                      QStringLiteral(" with ") + Value(context).toString() + QStringLiteral(": ") + result.toString());
      // Only a boolean false rejects the message. A result of another type, such as a text, lets
      // it through.
      if (result.isBool() && !result.toBool()) continue;
      std::optional<TavroMessageDisplay> found = TavroMessageDisplay{message, context};
      co_return found;
    }
    logger().finer(QStringLiteral("no message found."));
    co_return std::nullopt;
  } catch (const std::exception& e) {
    logger().severe(QStringLiteral("Error while finding next message"), e);
    throw;
  }
}

// Evaluates an action's expression. A standard exception is logged and turned into an empty Value,
// so triggerMessageAction can still fall back on the action's fixed url.
Value TavroBloc::evaluateMessageAction(const QString& expressionText, const Map& context) {
  try {
    const expression::NodePtr node = expression::Parser::parse(expressionText.trimmed());
    // `url` is added to a copy, replacing an entry of that name, and leaves the display's context
    // as it was. The conditions in findNextMessageFromData do not get it from here.
    Map extended = context;
    setEntry(extended, Value("url"), Value(expression::Function(&urlFunction)));
    return evaluator().eval(node, extended);
  } catch (const std::exception& e) {
    logger().severe(QStringLiteral("Error while evaluating message action. {") + expressionText + QLatin1Char('}'), e);
  }
  return Value();
}

// Finds the target, runs it and then publishes the dismissal. The expression's result comes first,
// then the action's own url; with neither, the message is simply dismissed. It is also dismissed
// when the link is refused or cannot be opened, but an exception on the way leaves it undismissed.
QCoro::Task<void> TavroBloc::triggerMessageAction(TavroMessageAction action, TavroMessageDisplay display) {
  auto self = shared_from_this();
  std::optional<QUrl> target;
  if (action.expression) {
    const Value result = evaluateMessageAction(*action.expression, display.context);
    logger().finer(QStringLiteral("action expression result: ") + result.typeName() + QStringLiteral(": ") +
                   result.toString());
    if (result.isUri()) {
      target = result.toUri();
    } else if (result.isText()) {
      // A text result is parsed tolerantly, unlike the fixed url below. If it is still invalid,
      // the target stays unset and the fixed url gets its turn.
      const QUrl lenient(result.toText(), QUrl::TolerantMode);
      if (lenient.isValid()) target = lenient;
    } else {
      logger().warning(QStringLiteral("Unexpected expression result: ") + result.typeName() + QStringLiteral(": ") +
                       result.toString());
    }
  }
  if (!target && action.url) {
    const QUrl strict(*action.url, QUrl::StrictMode);
    if (!strict.isValid()) {
      throw kdbx::FormatException(QStringLiteral("Invalid url of action ") + action.key + QStringLiteral(": ") +
                                  strict.errorString());
    }
    target = strict;
  }
  if (target) {
    // Awaited, so a custom handler has finished before the message counts as dismissed.
    auto triggering = triggerAction(TavroEventTriggerCustom(display.message, action, *target));
    co_await triggering;
  }
  publishEvent(std::make_shared<TavroEventDismissed>(display.message, action));
}

// Handles two kinds of target: the custom scheme runs a registered handler and publishes the
// event, and a launchable scheme goes to the url launcher. Others are logged and dropped without
// an error to the caller.
QCoro::Task<void> TavroBloc::triggerAction(TavroEventTriggerCustom event) {
  auto self = shared_from_this();
  const QUrl& uri = event.uri();
  const QString scheme = uri.scheme().toLower();
  if (scheme == QLatin1String(kCustomScheme)) {
    const QStringList segments = pathSegments(uri);
    if (segments.isEmpty()) {
      throw kdbx::StateError(QStringLiteral("No custom action named in ") + uri.toString());
    }
    // Only the first segment selects the handler: the path "/share/now" runs "share". The handler
    // can read the rest from the event it receives.
    const QString name = segments.front();
    const auto handler = _customActions.find(name);
    if (handler == _customActions.end()) {
      logger().warning(QStringLiteral("No action handler for ") + name);
    } else {
      auto running = handler->second(event);
      const bool ok = co_await running;
      if (!ok) {
        logger().warning(QStringLiteral("action did not return true for ") + name + QStringLiteral(" (false)"));
      }
    }
    // Published even when no handler was found or it returned false. The event is moved only here,
    // after the last use of `uri`, which may refer into it.
    publishEvent(std::make_shared<TavroEventTriggerCustom>(std::move(event)));
    co_return;
  }
  if (!isLaunchableScheme(scheme)) {
    // Downloaded text decides the target: nothing but web and mail links
    // leaves the application.
    logger().warning(QStringLiteral("Refusing to launch url with scheme ") + scheme);
    co_return;
  }
  // Stays false when no launcher was given, so that case ends in the same warning as a failed
  // launch.
  bool launched = false;
  if (_urlLauncher) {
    auto launching = _urlLauncher(uri);
    launched = co_await launching;
  }
  if (!launched) logger().warning(QStringLiteral("Unable to launch url ") + uri.toString());
}

void TavroBloc::dispose() {
  if (_disposed) return;
  logger().fine(QStringLiteral("Disposing."));
  // Set before anything is torn down, so that publishEvent, enqueue and the selections under way
  // already see it during the steps below.
  _disposed = true;
  _subscriptions.clear();
  // Cancelled one by one, because a selection still running may hold its state after the map is
  // cleared.
  for (auto& [label, state] : _labels) state->subscription.cancel();
  _labels.clear();
  // Not awaited, since this also runs from the destructor, which cannot wait for a task.
  if (_client) zentrel::fireAndForget(_client->dispose());
}

}  // namespace tavro
