/*
 * Turns typed calls about what happens in the app into named events with key/value parameters and
 * passes them to the registered trackers. The track methods of AnalyticsEvents convert enums,
 * numbers and optional values to QVariant and end in trackEvent. AnalyticsEventStubsImpl holds
 * events in memory while it waits for a tracker; the first registration replays them in order, and
 * from then on events go straight through. trackInit alone is asynchronous, because it awaits the
 * device information first. The queue, tracker list and drop counter are shared without a lock, so
 * calls must not overlap across threads.
 */
#include "app/bloc/analytics_events.h"

#include <QMetaType>

#include "base/logging.h"
#include "base/zentrel_platform.h"

namespace zentrel {

namespace {
// The logger is built on the first call, so logging does not depend on the order in which static
// objects of different source files are initialised.
const Logger& logger() {
  static const Logger l("analytics");
  return l;
}

QString prefixed(const char* type, const QString& name) {
  return QLatin1String(type) + QLatin1Char('.') + name;
}

// Decodes one character per byte, so literals passed here must stay within Latin-1; a UTF-8
// literal with accented letters would come out garbled.
QString s(const char* text) { return QString::fromLatin1(text); }
QVariant text(const char* t) { return QVariant(QString::fromLatin1(t)); }
QVariant text(const QString& t) { return QVariant(t); }
QVariant integer(qint64 v) { return QVariant(v); }
// An absent text becomes an invalid QVariant, not an empty string, so a receiver can still tell
// "no value" from "empty value".
QVariant optionalText(const std::optional<QString>& t) { return t ? QVariant(*t) : QVariant(); }
}  // namespace

// ---------------------------------------------------------------------------
// Enumerations

QString enumName(TryUnlockResult v) {
  // The returned names are what the track methods put into event parameters, so changing a string
  // changes the reported data. None of these switches has a default branch, which lets the
  // compiler warn when an enumerator is added without a name; a value outside the enumeration
  // falls through to a null QString.
  switch (v) {
    case TryUnlockResult::success: return s("success");
    case TryUnlockResult::invalidCredential: return s("invalidCredential");
    case TryUnlockResult::alreadyOpen: return s("alreadyOpen");
    case TryUnlockResult::failure: return s("failure");
  }
  return {};
}
QString enumName(AttachmentAddType v) {
  switch (v) {
    case AttachmentAddType::success: return s("success");
    case AttachmentAddType::canceled: return s("canceled");
  }
  return {};
}
QString enumName(BackupBannerAction v) {
  switch (v) {
    case BackupBannerAction::shown: return s("shown");
    case BackupBannerAction::dismissed: return s("dismissed");
    case BackupBannerAction::saved: return s("saved");
  }
  return {};
}
QString enumName(CloudAuthAction v) {
  switch (v) {
    case CloudAuthAction::authSend: return s("authSend");
    case CloudAuthAction::authResend: return s("authResend");
    case CloudAuthAction::authSuccess: return s("authSuccess");
    case CloudAuthAction::authCanceled: return s("authCanceled");
  }
  return {};
}
QString enumName(EntryActionType v) {
  switch (v) {
    case EntryActionType::generateEmail: return s("generateEmail");
    case EntryActionType::generatePassword: return s("generatePassword");
    case EntryActionType::openUrl: return s("openUrl");
  }
  return {};
}
QString enumName(GroupDeleteResult v) {
  switch (v) {
    case GroupDeleteResult::deleted: return s("deleted");
    case GroupDeleteResult::hasEntries: return s("hasEntries");
    case GroupDeleteResult::hasSubgroups: return s("hasSubgroups");
    case GroupDeleteResult::undo: return s("undo");
  }
  return {};
}
QString enumName(EntrySelectionType v) {
  switch (v) {
    case EntrySelectionType::activeOpen: return s("activeOpen");
    case EntrySelectionType::passiveHighlight: return s("passiveHighlight");
  }
  return {};
}
QString enumName(SystemBrightness v) {
  switch (v) {
    case SystemBrightness::dark: return s("dark");
    case SystemBrightness::light: return s("light");
  }
  return {};
}

// The qualified form joins type and enumerator with a dot: TryUnlockResult::success gives
// "TryUnlockResult.success". The track methods below send the bare enumName instead, so the two
// forms are not interchangeable in reports.
QString toString(TryUnlockResult v) { return prefixed("TryUnlockResult", enumName(v)); }
QString toString(AttachmentAddType v) { return prefixed("AttachmentAddType", enumName(v)); }
QString toString(BackupBannerAction v) { return prefixed("BackupBannerAction", enumName(v)); }
QString toString(CloudAuthAction v) { return prefixed("CloudAuthAction", enumName(v)); }
QString toString(EntryActionType v) { return prefixed("EntryActionType", enumName(v)); }
QString toString(GroupDeleteResult v) { return prefixed("GroupDeleteResult", enumName(v)); }
QString toString(EntrySelectionType v) { return prefixed("EntrySelectionType", enumName(v)); }
QString toString(SystemBrightness v) { return prefixed("SystemBrightness", enumName(v)); }

// ---------------------------------------------------------------------------

QString analyticsValueText(const QVariant& value) {
  // Catches the invalid variant that optionalText makes for an absent value, so it is written as
  // the word "null" and not as the empty string that toString would return.
  if (!value.isValid() || value.isNull()) return s("null");
  if (value.typeId() == QMetaType::Bool) return value.toBool() ? s("true") : s("false");
  return value.toString();
}

AnalyticsDeviceInfoProvider defaultAnalyticsDeviceInfoProvider() {
  // The lambda captures nothing, so the coroutine holds no reference to a closure that may be
  // destroyed before it finishes. It yields a default-constructed description.
  return []() -> QCoro::Task<AnalyticsDeviceInfo> { co_return AnalyticsDeviceInfo{}; };
}

// On Android and iOS the result is the model, or "unknown" when it is absent or empty. Elsewhere
// info is ignored and the text is built from the platform: version "6.1" on system "linux" gives
// "unknown 6.1 linux".
QString analyticsDeviceDescription(const AnalyticsDeviceInfo& info) {
  if (ZentrelPlatform::isAndroid() || ZentrelPlatform::isIOS()) {
    return info.model && !info.model->isEmpty() ? *info.model : s("unknown");
  }
  return s("unknown ") + ZentrelPlatform::operatingSystemVersion() + QLatin1Char(' ') +
         ZentrelPlatform::operatingSystem();
}

// ---------------------------------------------------------------------------
// AnalyticsEventStubsImpl

void AnalyticsEventStubsImpl::trackEvent(const QString& name, AnalyticsParams params) {
  // Both conditions matter: once queueing has ended, an event is never stored again, and with an
  // empty tracker list it would simply reach nobody.
  if (_queueing && _trackers.empty()) {
    if (_queue.size() >= kMaxQueuedEvents) {
      // The post-increment is zero only for the first event lost, so the warning is logged once
      // while the counter keeps running for the summary in registerTracker. The earliest events
      // are kept and the newest ones dropped.
      if (_dropped++ == 0) {
        logger().warning(QStringLiteral("No analytics tracker yet; dropping events beyond the first %1.")
                             .arg(kMaxQueuedEvents));
      }
      return;
    }
    _queue.push_back(QueuedEvent{name, std::move(params)});
    return;
  }
  // Copy: a tracker may register another tracker while being called.
  const auto trackers = _trackers;
  // A tracker added during this loop is not in the copy and first sees the next event. An
  // exception from one tracker leaves the loop, so those after it miss this event.
  for (const auto& tracker : trackers) tracker(name, params);
}

// Only the first tracker receives the backlog. One registered later gets just the events tracked
// after its registration.
void AnalyticsEventStubsImpl::registerTracker(AnalyticsTracker tracker) {
  _trackers.push_back(tracker);
  if (!_queueing) return;
  // Cleared before the replay, so a tracker that registers another one while being called makes
  // the nested call return above instead of starting a second replay.
  _queueing = false;
  // The backlog moves to a local variable, so nothing a tracker does during the replay can change
  // the container being iterated. The member is then reset to a known empty state, since a
  // moved-from object has unspecified contents.
  auto queue = std::move(_queue);
  _queue = {};
  if (_dropped > 0) {
    logger().info(QStringLiteral("Replaying %1 queued analytics events; %2 were dropped.")
                      .arg(queue.size())
                      .arg(_dropped));
  }
  // Calls the parameter and not the stored copy, so it stays valid if the tracker list grows
  // meanwhile. An event tracked from inside this callback is delivered at once and can therefore
  // arrive ahead of older queued ones.
  for (const auto& event : queue) tracker(event.name, event.params);
}

// ---------------------------------------------------------------------------
// AnalyticsEvents

AnalyticsEvents::AnalyticsEvents(AnalyticsDeviceInfoProvider deviceInfo)
    : _deviceInfo(deviceInfo ? std::move(deviceInfo) : defaultAnalyticsDeviceInfoProvider()) {}

void AnalyticsEvents::trackActionPressed(const QString& action) {
  trackEvent(s("actionPressed"), {{s("action"), text(action)}});
}

void AnalyticsEvents::trackAddField(const QString& key) {
  trackEvent(s("addField"), {{s("key"), text(key)}});
}

void AnalyticsEvents::trackAttachmentAction(const QString& action) {
  trackEvent(s("attachmentAction"), {{s("action"), text(action)}, {s("category"), text("attachment")}});
}

// The size travels under the key "value", next to the fixed category.
void AnalyticsEvents::trackAttachmentAdd(AttachmentAddType action, const QString& ext, qint64 size) {
  trackEvent(s("attachmentAdd"), {{s("action"), text(enumName(action))},
                                  {s("ext"), text(ext)},
                                  {s("value"), integer(size)},
                                  {s("category"), text("attachmentAdd")}});
}

// The three states of the filter are sent as the texts "true", "false" and "null", while a missing
// value is sent as the number 0. With both absent the event carries filter "null" and value 0, so
// a real zero and a missing value look the same.
void AnalyticsEvents::trackAutofillFilter(std::optional<bool> filter, std::optional<qint64> value) {
  const QString filterText = filter ? (*filter ? s("true") : s("false")) : s("null");
  trackEvent(s("autofillFilter"), {{s("filter"), text(filterText)},
                                   {s("category"), text("autofill")},
                                   {s("action"), text("filter")},
                                   {s("value"), integer(value.value_or(0))}});
}

void AnalyticsEvents::trackAutofillSelect() {
  trackEvent(s("autofillSelect"), {{s("category"), text("autofill")}, {s("action"), text("select")}});
}

void AnalyticsEvents::trackBackupBanner(BackupBannerAction action) {
  trackEvent(s("backupBanner"), {{s("action"), text(enumName(action))}});
}

void AnalyticsEvents::trackCloseAllFiles(qint64 count) {
  trackEvent(s("closeAllFiles"), {{s("count"), integer(count)}});
}

void AnalyticsEvents::trackCloseFile() { trackEvent(s("closeFile"), {}); }

void AnalyticsEvents::trackCloudAuth(CloudAuthAction action) {
  trackEvent(s("cloudAuth"), {{s("action"), text(enumName(action))},
                              {s("label"), text("auth")},
                              {s("category"), text("cloud")}});
}

void AnalyticsEvents::trackCopyField(const QString& key) {
  trackEvent(s("copyField"), {{s("key"), text(key)}});
}

void AnalyticsEvents::trackCreateFile() { trackEvent(s("createFile"), {}); }

void AnalyticsEvents::trackDrawerOpen() { trackEvent(s("drawerOpen"), {}); }

// Here the enumerator goes into the label and the action is the fixed text "entry", unlike the
// other enum events with an action, which put the enumerator there.
void AnalyticsEvents::trackEntryAction(EntryActionType label) {
  trackEvent(s("entryAction"), {{s("label"), text(enumName(label))}, {s("action"), text("entry")}});
}

void AnalyticsEvents::trackGroupCreate() {
  trackEvent(s("groupCreate"), {{s("category"), text("group")}});
}

void AnalyticsEvents::trackGroupDelete(GroupDeleteResult result) {
  trackEvent(s("groupDelete"), {{s("result"), text(enumName(result))}, {s("category"), text("group")}});
}

// The user type is taken by value because a reference could dangle once the coroutine suspends.
// This object must also outlive the task, as it is used again after the wait.
QCoro::Task<void> AnalyticsEvents::trackInit(std::optional<QString> userType, qint64 value) {
  // The constructor replaces an empty provider with the default, so there is a function to call.
  // Events tracked during the wait precede "init", and if the provider throws, no "init" event is
  // tracked.
  const AnalyticsDeviceInfo info = co_await _deviceInfo();
  trackInitImpl(userType, analyticsDeviceDescription(info), value);
}

void AnalyticsEvents::trackInitImpl(const std::optional<QString>& userType, const QString& device,
                                    qint64 value) {
  trackEvent(s("init"), {{s("userType"), optionalText(userType)},
                         {s("device"), text(device)},
                         {s("value"), integer(value)}});
}

void AnalyticsEvents::trackLaunch(SystemBrightness systemBrightness) {
  trackEvent(s("launch"), {{s("systemBrightness"), text(enumName(systemBrightness))}});
}

void AnalyticsEvents::trackLockAllFiles(qint64 count) {
  trackEvent(s("lockAllFiles"), {{s("count"), integer(count)}});
}

void AnalyticsEvents::trackOnboardingExisting() {
  trackEvent(s("onboardingExisting"), {{s("category"), text("onboarding")},
                                       {s("action"), text("click")},
                                       {s("label"), text("onboardingExisting")}});
}

// The label is "onboardingNewbie" and differs from the event name, whereas trackOnboardingExisting
// uses the same word for both.
void AnalyticsEvents::trackOnboardingNew() {
  trackEvent(s("onboardingNew"), {{s("category"), text("onboarding")},
                                  {s("action"), text("click")},
                                  {s("label"), text("onboardingNewbie")}});
}

void AnalyticsEvents::trackOpenFile(const QString& type) {
  trackEvent(s("openFile"), {{s("type"), text(type)}});
}

// A missing generator is replaced by the literal text "NULL", so receivers see an ordinary string;
// trackSaveCount passes the same absence on as an invalid variant.
void AnalyticsEvents::trackOpenFile2(const std::optional<QString>& generator, const QString& version) {
  trackEvent(s("openFile2"), {{s("generator"), text(generator.value_or(s("NULL")))},
                              {s("version"), text(version)}});
}

void AnalyticsEvents::trackPasswordListEmpty() { trackEvent(s("passwordListEmpty"), {}); }

// The setting's name is sent as the action and its new value as "to", with the text "null" when
// there is none.
void AnalyticsEvents::trackPreferences(const QString& setting, const std::optional<QString>& to) {
  trackPreferencesImpl(setting, to.value_or(s("null")), s("preferences"));
}

void AnalyticsEvents::trackPreferencesImpl(const QString& action, const QString& to,
                                           const QString& category) {
  trackEvent(s("preferences"), {{s("action"), text(action)},
                                {s("to"), text(to)},
                                {s("category"), text(category)}});
}

void AnalyticsEvents::trackQuickUnlock(qint64 value) {
  trackEvent(s("quickUnlock"), {{s("value"), integer(value)}});
}

void AnalyticsEvents::trackSave(const QString& type, qint64 value) {
  trackEvent(s("save"), {{s("type"), text(type)}, {s("value"), integer(value)}});
}

void AnalyticsEvents::trackSaveCount(const std::optional<QString>& generator, qint64 value) {
  trackEvent(s("saveCount"), {{s("generator"), optionalText(generator)}, {s("value"), integer(value)}});
}

void AnalyticsEvents::trackSelectEntry(EntrySelectionType type) {
  trackEvent(s("selectEntry"), {{s("type"), text(enumName(type))}});
}

void AnalyticsEvents::trackSwipeCopyPassword() {
  trackEvent(s("swipeCopyPassword"), {{s("action"), text("swipe")}, {s("label"), text("password")}});
}

void AnalyticsEvents::trackSwipeCopyUsername() {
  trackEvent(s("swipeCopyUsername"), {{s("action"), text("swipe")}, {s("label"), text("username")}});
}

void AnalyticsEvents::trackTryUnlock(TryUnlockResult action, const QString& ext, const QString& source) {
  trackEvent(s("tryUnlock"), {{s("action"), text(enumName(action))},
                              {s("ext"), text(ext)},
                              {s("source"), text(source)},
                              {s("category"), text("tryUnlock")}});
}

void AnalyticsEvents::trackUserType(const QString& userType) {
  trackEvent(s("userType"), {{s("userType"), text(userType)}});
}

}  // namespace zentrel
