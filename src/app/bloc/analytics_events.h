#pragma once

// The typed front of every usage event of the application. Each method turns
// its arguments into an event name and an ordered map of named parameters and
// hands them to the registered trackers. Events that arrive before the first
// tracker registers are kept (the first kMaxQueuedEvents of them) and replayed
// to that tracker.

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <QString>
#include <QVariant>
#include <qcoro/qcorotask.h>

namespace zentrel {

// ---------------------------------------------------------------------------
// Enumerations carried by events. `toString` gives the text form
// ("TryUnlockResult.failure"), `enumName` the bare value name that events send.

enum class TryUnlockResult { success, invalidCredential, alreadyOpen, failure };
enum class AttachmentAddType { success, canceled };
enum class BackupBannerAction { shown, dismissed, saved };
enum class CloudAuthAction { authSend, authResend, authSuccess, authCanceled };
enum class EntryActionType { generateEmail, generatePassword, openUrl };
enum class GroupDeleteResult { deleted, hasEntries, hasSubgroups, undo };
enum class EntrySelectionType { activeOpen, passiveHighlight };
enum class SystemBrightness { dark, light };

QString enumName(TryUnlockResult v);
QString enumName(AttachmentAddType v);
QString enumName(BackupBannerAction v);
QString enumName(CloudAuthAction v);
QString enumName(EntryActionType v);
QString enumName(GroupDeleteResult v);
QString enumName(EntrySelectionType v);
QString enumName(SystemBrightness v);

QString toString(TryUnlockResult v);
QString toString(AttachmentAddType v);
QString toString(BackupBannerAction v);
QString toString(CloudAuthAction v);
QString toString(EntryActionType v);
QString toString(GroupDeleteResult v);
QString toString(EntrySelectionType v);
QString toString(SystemBrightness v);

// ---------------------------------------------------------------------------
// Event data

// The parameters of one event, in map order. A value is a QString, an integer
// (qint64), a bool, or an invalid QVariant for an absent value.
using AnalyticsParams = std::vector<std::pair<QString, QVariant>>;
using AnalyticsTracker = std::function<void(const QString& name, const AnalyticsParams& params)>;

// The text form of a parameter value; "null" for an absent one.
QString analyticsValueText(const QVariant& value);

struct QueuedEvent {
  QString name;
  AnalyticsParams params;
};

// What the device-information facility reports: on Android the release
// version and the model, on iOS the system version and the machine
// identifier; nothing on desktop systems.
struct AnalyticsDeviceInfo {
  std::optional<QString> systemVersion;
  std::optional<QString> model;
};
using AnalyticsDeviceInfoProvider = std::function<QCoro::Task<AnalyticsDeviceInfo>()>;

// The default provider: no device-information plugin on this system.
AnalyticsDeviceInfoProvider defaultAnalyticsDeviceInfoProvider();

// The "device" parameter of the init event: the model on Android and iOS
// ("unknown" when there is none); elsewhere "unknown <os version> <os name>".
QString analyticsDeviceDescription(const AnalyticsDeviceInfo& info);

// ---------------------------------------------------------------------------

class AnalyticsEventStubsImpl {
 public:
  // Events kept before the first tracker registers; later ones are counted
  // and dropped, so a tracker that never comes does not grow the queue.
  static constexpr std::size_t kMaxQueuedEvents = 500;

  AnalyticsEventStubsImpl() = default;
  AnalyticsEventStubsImpl(const AnalyticsEventStubsImpl&) = delete;
  AnalyticsEventStubsImpl& operator=(const AnalyticsEventStubsImpl&) = delete;
  virtual ~AnalyticsEventStubsImpl() = default;

  // Queues the event while no tracker exists, otherwise calls every tracker
  // in registration order.
  void trackEvent(const QString& name, AnalyticsParams params);
  // Appends the tracker; the first one receives every queued event, in order,
  // and the queue is dropped for good.
  void registerTracker(AnalyticsTracker tracker);

  bool isQueueing() const { return _queueing; }
  std::size_t queuedEventCount() const { return _queue.size(); }
  std::size_t droppedEventCount() const { return _dropped; }

 private:
  std::vector<AnalyticsTracker> _trackers;
  std::vector<QueuedEvent> _queue;
  bool _queueing = true;
  std::size_t _dropped = 0;
};

class AnalyticsEvents : public AnalyticsEventStubsImpl {
 public:
  explicit AnalyticsEvents(AnalyticsDeviceInfoProvider deviceInfo = defaultAnalyticsDeviceInfoProvider());

  void trackActionPressed(const QString& action);
  void trackAddField(const QString& key);
  // action: "remove", "saveToDevice", "share" or "open".
  void trackAttachmentAction(const QString& action);
  void trackAttachmentAdd(AttachmentAddType action, const QString& ext, qint64 size);
  // filter: whether a search term was supplied; value: a count (0 when none).
  void trackAutofillFilter(std::optional<bool> filter, std::optional<qint64> value);
  void trackAutofillSelect();
  void trackBackupBanner(BackupBannerAction action);
  void trackCloseAllFiles(qint64 count);
  void trackCloseFile();
  void trackCloudAuth(CloudAuthAction action);
  void trackCopyField(const QString& key);
  void trackCreateFile();
  void trackDrawerOpen();
  void trackEntryAction(EntryActionType label);
  void trackGroupCreate();
  void trackGroupDelete(GroupDeleteResult result);
  // Completes once the event (with the device description) is handed on.
  QCoro::Task<void> trackInit(std::optional<QString> userType, qint64 value);
  void trackLaunch(SystemBrightness systemBrightness);
  void trackLockAllFiles(qint64 count);
  void trackOnboardingExisting();
  void trackOnboardingNew();
  void trackOpenFile(const QString& type);
  // An absent generator is sent as "NULL".
  void trackOpenFile2(const std::optional<QString>& generator, const QString& version);
  void trackPasswordListEmpty();
  // setting: the changed setting's name; to: the new value's text ("null"
  // when absent).
  void trackPreferences(const QString& setting, const std::optional<QString>& to);
  void trackQuickUnlock(qint64 value);
  void trackSave(const QString& type, qint64 value);
  void trackSaveCount(const std::optional<QString>& generator, qint64 value);
  void trackSelectEntry(EntrySelectionType type);
  void trackSwipeCopyPassword();
  void trackSwipeCopyUsername();
  void trackTryUnlock(TryUnlockResult action, const QString& ext, const QString& source);
  void trackUserType(const QString& userType);

 private:
  void trackPreferencesImpl(const QString& action, const QString& to, const QString& category);
  void trackInitImpl(const std::optional<QString>& userType, const QString& device, qint64 value);

  AnalyticsDeviceInfoProvider _deviceInfo;
};

}  // namespace zentrel
