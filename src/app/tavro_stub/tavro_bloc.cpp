/*
 * Runs the custom action that a message button's address names and then publishes the press on the
 * event stream.
 */
#include "app/tavro_stub/tavro_bloc.h"
#include "tavro_client/tavro_client.h"

#include "base/logging.h"

namespace zentrel {

namespace {
const Logger& logger() {
  static const Logger l("tavro.bloc");
  return l;
}
}  // namespace

QString TavroEventTypeToString::toStringBare(TavroEventType type) {
  switch (type) {
    case TavroEventType::shown: return QStringLiteral("shown");
    case TavroEventType::dismissed: return QStringLiteral("dismissed");
    case TavroEventType::triggerCustom: return QStringLiteral("triggerCustom");
  }
  // Reached only by a value that matches no enumerator.
  return QString();
}

QByteArray TavroOpts::defaultConfig() {
  return QByteArrayLiteral("{\"updatedAt\":\"1970-01-01T00:00:00.000Z\",\"messages\":[]}");
}

// Only an absent configuration is replaced by the default; one that is present but empty is kept.
TavroOpts::TavroOpts(bool disableFetch, std::optional<QByteArray> initialConfig, PackageInfoProvider getPackageInfo)
    : disableFetch(disableFetch),
      initialConfig(initialConfig ? *initialConfig : defaultConfig()),
      getPackageInfo(std::move(getPackageInfo)),
      endpoint(QStringLiteral("https://tavro.zentrel.app/config.json")) {}

TavroBloc::TavroBloc(ContextBuilder contextBuilder, CustomActions customActions, TavroOpts opts)
    : _contextBuilder(std::move(contextBuilder)), _customActions(std::move(customActions)), _opts(std::move(opts)) {}

TavroBloc::~TavroBloc() { dispose(); }

QCoro::Task<void> TavroBloc::triggerAction(TavroMessage message, TavroMessageAction action) {
  if (action.url.scheme() == QLatin1String("tavro")) {
    // The first path segment names the action; without one, the host does.
    const QString segment = action.url.path().section(u'/', 0, 0, QString::SectionSkipEmpty);
    const QString name = segment.isEmpty() ? action.url.host() : segment;
    const auto it = _customActions.find(name);
    // Built from copies that live in the coroutine's frame: the reference stays valid while the
    // action is suspended, and the originals can still be moved below.
    const TavroEventTriggerCustom event(message, action);
    bool ok = false;
    if (it != _customActions.end()) ok = co_await it->second(event);
    // An unknown name ends here too, since ok stays false.
    if (!ok) logger().warning(QStringLiteral("action did not return true for ") + action.url.toString());
  }
  // Published for other schemes as well, and after the action has finished; an action that throws
  // leaves the event unpublished.
  _events.add(std::make_shared<const TavroEventTriggerCustom>(std::move(message), std::move(action)));
}

void TavroBloc::dispose() {
  // The destructor calls this again after an explicit dispose, which then does nothing.
  if (_disposed) return;
  _disposed = true;
  logger().fine(QStringLiteral("Disposing."));
}

}  // namespace zentrel
