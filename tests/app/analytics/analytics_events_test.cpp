/*
 * Checks the typed analytics events from both ends: what a registered tracker receives when a
 * track method runs, and what analyticsEventToHit makes of that name and parameter list. The usual
 * path is to register a recording tracker, raise an event and compare the captured name,
 * parameters or hit. The queue cases turn that order round, raising events before a tracker exists
 * and looking at what the first registration replays. Where the expected text depends on the
 * platform, a ZentrelPlatform::Override fixes it, so results don't vary with the host machine.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <QVariant>

#include "analytics_test_support.h"
#include "app/bloc/analytics.h"
#include "app/bloc/analytics_events.h"

using namespace zentrel;
using namespace zentrel::testing_support;

namespace {

QVariant t(const char* s) { return QVariant(QString::fromUtf8(s)); }
// Takes qint64 because the type is compared along with the value: a QVariant built from a plain
// int would print as int, not qlonglong, and fail the match.
QVariant n(qint64 v) { return QVariant(v); }

// One tracker call, copied out of the references the callback receives so that it can be inspected
// after the call has returned.
struct Recorded {
  QString name;
  AnalyticsParams params;
};

// The tracker keeps a reference to out, so out must stay alive for as long as events can still be
// raised, not just for this call. Registration can fill out by itself, because the first tracker
// gets the queued events replayed. The returned pointer is just the address of out.
std::vector<Recorded>* recordInto(AnalyticsEventStubsImpl& events, std::vector<Recorded>& out) {
  events.registerTracker([&out](const QString& name, const AnalyticsParams& params) {
    out.push_back({name, params});
  });
  return &out;
}

// Renders the parameters in list order as key:type=value, so a wrong order, type or value shows up
// in one string. A count of 3 held as qint64 gives "count:qlonglong=3".
QString describe(const AnalyticsParams& params) {
  QStringList parts;
  for (const auto& [k, v] : params) {
    // An invalid QVariant has no type name. Printing "absent" keeps a parameter without a value
    // distinct from one that holds the text "null"; the table has both.
    parts << k + QStringLiteral(":") + QString::fromLatin1(v.typeName() ? v.typeName() : "absent") +
                 QStringLiteral("=") + analyticsValueText(v);
  }
  return parts.join(QStringLiteral(", "));
}

// Flattens a hit to "category / action / label / value ; dimensions". A missing value prints as
// "-" and a missing dimension as "<absent>", so neither can be mistaken for 0 or for empty text.
QString describe(const AnalyticsEventHit& hit) {
  QStringList dims;
  for (const auto& [k, v] : hit.dimensions) dims << k + QStringLiteral("=") + v.value_or(QStringLiteral("<absent>"));
  return hit.category + QStringLiteral(" / ") + hit.action + QStringLiteral(" / ") + hit.label +
         QStringLiteral(" / ") + (hit.value ? QString::number(*hit.value) : QStringLiteral("-")) +
         QStringLiteral(" ; ") + dims.join(QStringLiteral(","));
}

}  // namespace

// Every typed event: its name, its parameters in map order (with their kind)
// and what the tracker makes of it.
TEST(AnalyticsEvents, EventTable) {
  // Has to be in place before the rows run, because init puts the device text into its parameters:
  // the version "Debian 12" and the system "linux" become "unknown Debian 12 linux".
  ZentrelPlatform::Override platform(fixedPlatform());
  struct Row {
    // Not unique: an event is listed twice where an optional argument changes the outcome. A
    // missing argument is sent as the text "null" by trackPreferences and as "NULL" by
    // trackOpenFile2, but as an invalid QVariant by trackSaveCount and trackInit.
    const char* name;
    std::function<void(AnalyticsEvents&)> call;
    // Order counts, since the comparison follows the list. Some events put category after action
    // or even last, and the row has to match that.
    AnalyticsParams params;
    // Initialised as category, action, label, value, dimensions. An empty fourth place means no
    // value at all, which differs from the 0 in the first autofillFilter row.
    AnalyticsEventHit hit;
  };
  // The hit follows from the parameters. A text category or action replaces the defaults, "track"
  // and the event name; an integer under "value" becomes the hit's value; userType, device and
  // systemBrightness become cd2, cd3 and cd4; the rest is joined into the label. For tryUnlock,
  // action and category are taken out, which leaves "ext=.kdbx,source=local".
  const std::vector<Row> rows = {
      {"actionPressed", [](auto& e) { e.trackActionPressed(q("reportToForum")); },
       {{q("action"), t("reportToForum")}},
       {q("track"), q("reportToForum"), q(""), {}, {}}},
      {"addField", [](auto& e) { e.trackAddField(q("Notes 2")); },
       {{q("key"), t("Notes 2")}},
       {q("track"), q("addField"), q("key=Notes 2"), {}, {}}},
      {"attachmentAction", [](auto& e) { e.trackAttachmentAction(q("saveToDevice")); },
       {{q("action"), t("saveToDevice")}, {q("category"), t("attachment")}},
       {q("attachment"), q("saveToDevice"), q(""), {}, {}}},
      {"attachmentAdd", [](auto& e) { e.trackAttachmentAdd(AttachmentAddType::canceled, q(".pdf"), 20480); },
       {{q("action"), t("canceled")}, {q("ext"), t(".pdf")}, {q("value"), n(20480)},
        {q("category"), t("attachmentAdd")}},
       {q("attachmentAdd"), q("canceled"), q("ext=.pdf"), 20480, {}}},
      {"autofillFilter", [](auto& e) { e.trackAutofillFilter(true, std::nullopt); },
       {{q("filter"), t("true")}, {q("category"), t("autofill")}, {q("action"), t("filter")},
        {q("value"), n(0)}},
       {q("autofill"), q("filter"), q("filter=true"), 0, {}}},
      {"autofillFilter", [](auto& e) { e.trackAutofillFilter(std::nullopt, 7); },
       {{q("filter"), t("null")}, {q("category"), t("autofill")}, {q("action"), t("filter")},
        {q("value"), n(7)}},
       {q("autofill"), q("filter"), q("filter=null"), 7, {}}},
      {"autofillSelect", [](auto& e) { e.trackAutofillSelect(); },
       {{q("category"), t("autofill")}, {q("action"), t("select")}},
       {q("autofill"), q("select"), q(""), {}, {}}},
      {"backupBanner", [](auto& e) { e.trackBackupBanner(BackupBannerAction::dismissed); },
       {{q("action"), t("dismissed")}},
       {q("track"), q("dismissed"), q(""), {}, {}}},
      {"closeAllFiles", [](auto& e) { e.trackCloseAllFiles(3); },
       {{q("count"), n(3)}},
       {q("track"), q("closeAllFiles"), q("count=3"), {}, {}}},
      {"closeFile", [](auto& e) { e.trackCloseFile(); }, {}, {q("track"), q("closeFile"), q(""), {}, {}}},
      {"cloudAuth", [](auto& e) { e.trackCloudAuth(CloudAuthAction::authResend); },
       {{q("action"), t("authResend")}, {q("label"), t("auth")}, {q("category"), t("cloud")}},
       {q("cloud"), q("authResend"), q("label=auth"), {}, {}}},
      {"copyField", [](auto& e) { e.trackCopyField(q("Password")); },
       {{q("key"), t("Password")}},
       {q("track"), q("copyField"), q("key=Password"), {}, {}}},
      {"createFile", [](auto& e) { e.trackCreateFile(); }, {}, {q("track"), q("createFile"), q(""), {}, {}}},
      {"drawerOpen", [](auto& e) { e.trackDrawerOpen(); }, {}, {q("track"), q("drawerOpen"), q(""), {}, {}}},
      {"entryAction", [](auto& e) { e.trackEntryAction(EntryActionType::generatePassword); },
       {{q("label"), t("generatePassword")}, {q("action"), t("entry")}},
       {q("track"), q("entry"), q("label=generatePassword"), {}, {}}},
      {"groupCreate", [](auto& e) { e.trackGroupCreate(); },
       {{q("category"), t("group")}},
       {q("group"), q("groupCreate"), q(""), {}, {}}},
      {"groupDelete", [](auto& e) { e.trackGroupDelete(GroupDeleteResult::hasSubgroups); },
       {{q("result"), t("hasSubgroups")}, {q("category"), t("group")}},
       {q("group"), q("groupDelete"), q("result=hasSubgroups"), {}, {}}},
      {"init", [](auto& e) { QCoro::waitFor(e.trackInit(q("power"), 12)); },
       {{q("userType"), t("power")}, {q("device"), t("unknown Debian 12 linux")}, {q("value"), n(12)}},
       {q("track"), q("init"), q(""), 12, {{q("cd2"), q("power")}, {q("cd3"), q("unknown Debian 12 linux")}}}},
      {"init", [](auto& e) { QCoro::waitFor(e.trackInit(std::nullopt, 0)); },
       {{q("userType"), QVariant()}, {q("device"), t("unknown Debian 12 linux")}, {q("value"), n(0)}},
       {q("track"), q("init"), q(""), 0, {{q("cd2"), std::nullopt}, {q("cd3"), q("unknown Debian 12 linux")}}}},
      {"launch", [](auto& e) { e.trackLaunch(SystemBrightness::dark); },
       {{q("systemBrightness"), t("dark")}},
       {q("track"), q("launch"), q(""), {}, {{q("cd4"), q("dark")}}}},
      {"lockAllFiles", [](auto& e) { e.trackLockAllFiles(2); },
       {{q("count"), n(2)}},
       {q("track"), q("lockAllFiles"), q("count=2"), {}, {}}},
      {"onboardingExisting", [](auto& e) { e.trackOnboardingExisting(); },
       {{q("category"), t("onboarding")}, {q("action"), t("click")}, {q("label"), t("onboardingExisting")}},
       {q("onboarding"), q("click"), q("label=onboardingExisting"), {}, {}}},
      {"onboardingNew", [](auto& e) { e.trackOnboardingNew(); },
       {{q("category"), t("onboarding")}, {q("action"), t("click")}, {q("label"), t("onboardingNewbie")}},
       {q("onboarding"), q("click"), q("label=onboardingNewbie"), {}, {}}},
      {"openFile", [](auto& e) { e.trackOpenFile(q("local")); },
       {{q("type"), t("local")}},
       {q("track"), q("openFile"), q("type=local"), {}, {}}},
      {"openFile2", [](auto& e) { e.trackOpenFile2(std::nullopt, q("4.0")); },
       {{q("generator"), t("NULL")}, {q("version"), t("4.0")}},
       {q("track"), q("openFile2"), q("generator=NULL,version=4.0"), {}, {}}},
      {"openFile2", [](auto& e) { e.trackOpenFile2(q("KeePassXC"), q("3.1")); },
       {{q("generator"), t("KeePassXC")}, {q("version"), t("3.1")}},
       {q("track"), q("openFile2"), q("generator=KeePassXC,version=3.1"), {}, {}}},
      {"passwordListEmpty", [](auto& e) { e.trackPasswordListEmpty(); }, {},
       {q("track"), q("passwordListEmpty"), q(""), {}, {}}},
      {"preferences", [](auto& e) { e.trackPreferences(q("theme"), std::nullopt); },
       {{q("action"), t("theme")}, {q("to"), t("null")}, {q("category"), t("preferences")}},
       {q("preferences"), q("theme"), q("to=null"), {}, {}}},
      {"preferences", [](auto& e) { e.trackPreferences(q("themeFontSizeFactor"), q("1.2")); },
       {{q("action"), t("themeFontSizeFactor")}, {q("to"), t("1.2")}, {q("category"), t("preferences")}},
       {q("preferences"), q("themeFontSizeFactor"), q("to=1.2"), {}, {}}},
      {"quickUnlock", [](auto& e) { e.trackQuickUnlock(2); },
       {{q("value"), n(2)}},
       {q("track"), q("quickUnlock"), q(""), 2, {}}},
      {"save", [](auto& e) { e.trackSave(q("webdav"), 4096); },
       {{q("type"), t("webdav")}, {q("value"), n(4096)}},
       {q("track"), q("save"), q("type=webdav"), 4096, {}}},
      {"saveCount", [](auto& e) { e.trackSaveCount(std::nullopt, 5); },
       {{q("generator"), QVariant()}, {q("value"), n(5)}},
       {q("track"), q("saveCount"), q("generator=null"), 5, {}}},
      {"saveCount", [](auto& e) { e.trackSaveCount(q("Zentrel"), 6); },
       {{q("generator"), t("Zentrel")}, {q("value"), n(6)}},
       {q("track"), q("saveCount"), q("generator=Zentrel"), 6, {}}},
      {"selectEntry", [](auto& e) { e.trackSelectEntry(EntrySelectionType::passiveHighlight); },
       {{q("type"), t("passiveHighlight")}},
       {q("track"), q("selectEntry"), q("type=passiveHighlight"), {}, {}}},
      {"swipeCopyPassword", [](auto& e) { e.trackSwipeCopyPassword(); },
       {{q("action"), t("swipe")}, {q("label"), t("password")}},
       {q("track"), q("swipe"), q("label=password"), {}, {}}},
      {"swipeCopyUsername", [](auto& e) { e.trackSwipeCopyUsername(); },
       {{q("action"), t("swipe")}, {q("label"), t("username")}},
       {q("track"), q("swipe"), q("label=username"), {}, {}}},
      {"tryUnlock", [](auto& e) { e.trackTryUnlock(TryUnlockResult::alreadyOpen, q(".kdbx"), q("local")); },
       {{q("action"), t("alreadyOpen")}, {q("ext"), t(".kdbx")}, {q("source"), t("local")},
        {q("category"), t("tryUnlock")}},
       {q("tryUnlock"), q("alreadyOpen"), q("ext=.kdbx,source=local"), {}, {}}},
      {"userType", [](auto& e) { e.trackUserType(q("business")); },
       {{q("userType"), t("business")}},
       {q("track"), q("userType"), q(""), {}, {{q("cd2"), q("business")}}}},
  };

  // One event source serves all rows. Its tracker is registered before the first call, so events
  // go straight to got instead of into the queue.
  AnalyticsEvents events;
  std::vector<Recorded> got;
  recordInto(events, got);
  for (const Row& row : rows) {
    // Clearing per row lets the size check catch an event raised twice as well as one not raised.
    // That check is an ASSERT because the lines after it read got[0].
    got.clear();
    row.call(events);
    ASSERT_EQ(got.size(), 1u) << row.name;
    EXPECT_EQ(got[0].name, q(row.name));
    EXPECT_EQ(describe(got[0].params), describe(row.params)) << row.name;
    // The string form gives a readable failure message. The comparison after it uses the hit's own
    // equality, so a difference that the rendering hides still fails.
    EXPECT_EQ(describe(analyticsEventToHit(got[0].name, got[0].params)), describe(row.hit)) << row.name;
    EXPECT_EQ(analyticsEventToHit(got[0].name, got[0].params), row.hit) << row.name;
  }
}

// Feeds hand-built lists straight into the conversion under the name "ev", without an event
// source, so the rules are tested apart from the typed events.
TEST(AnalyticsEvents, TrackerLabelRules) {
  const auto hit = [](AnalyticsParams p) { return analyticsEventToHit(q("ev"), p); };
  // Being an integer isn't enough to become the hit's value: under the key "count" it stays in the
  // label. With no category or action given, both defaults apply.
  EXPECT_EQ(hit({{q("count"), n(3)}}).label, q("count=3"));
  EXPECT_EQ(hit({{q("count"), n(3)}}).category, q("track"));
  EXPECT_EQ(hit({{q("count"), n(3)}}).action, q("ev"));
  // Label parts are sorted by key, whatever their order in the list.
  EXPECT_EQ(hit({{q("b"), n(1)}, {q("a"), n(2)}}).label, q("a=2,b=1"));
  // Plain ordinal order: upper case before lower case.
  EXPECT_EQ(hit({{q("b"), n(1)}, {q("B"), n(2)}, {q("a"), n(3)}}).label, q("B=2,a=3,b=1"));
  // A value that is not an integer, or a category/action that is not text,
  // ends up in the label.
  const auto textValue = hit({{q("value"), t("abc")}});
  EXPECT_EQ(textValue.label, q("value=abc"));
  EXPECT_FALSE(textValue.value.has_value());
  // Each unsuitable key falls back to its default and then appears in the label, where sorting
  // puts action before category although it was passed second.
  const auto numericCategory = hit({{q("category"), n(5)}, {q("action"), QVariant(true)}});
  EXPECT_EQ(numericCategory.category, q("track"));
  EXPECT_EQ(numericCategory.action, q("ev"));
  EXPECT_EQ(numericCategory.label, q("action=true,category=5"));
  // "platform" is a custom dimension as well.
  EXPECT_EQ(hit({{q("platform"), t("x")}}).dimensions, (AnalyticsHitParams{{q("cd1"), q("x")}}));
}

// Events are queued until the first registration, which replays them in the order they were raised
// and ends the queueing. Later trackers receive just what is raised after they register.
TEST(AnalyticsEvents, QueuedEventsReplayToFirstTrackerOnlyOnce) {
  AnalyticsEvents events;
  events.trackCloseFile();
  events.trackOpenFile(q("local"));
  EXPECT_TRUE(events.isQueueing());
  EXPECT_EQ(events.queuedEventCount(), 2u);

  std::vector<Recorded> first;
  // The replay happens inside registerTracker, so first is already filled when this returns and no
  // event loop has to run.
  recordInto(events, first);
  EXPECT_FALSE(events.isQueueing());
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].name, q("closeFile"));
  EXPECT_EQ(first[1].name, q("openFile"));

  // Raised between two registrations, so it reaches first alone. It must not be queued again for
  // the second tracker.
  events.trackCreateFile();
  std::vector<Recorded> second;
  recordInto(events, second);
  EXPECT_TRUE(second.empty());  // nothing replayed to a later tracker

  std::vector<QString> order;
  events.registerTracker([&](const QString& name, const AnalyticsParams&) { order.push_back(q("3:") + name); });
  // Three trackers are registered by now and each gets this event. first ends with two replayed
  // events plus createFile and drawerOpen, four in all, while the other two hold one each.
  events.trackDrawerOpen();
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[2].name, q("createFile"));
  EXPECT_EQ(first[3].name, q("drawerOpen"));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].name, q("drawerOpen"));
  EXPECT_EQ(order, std::vector<QString>{q("3:drawerOpen")});
}

// Both trackers append to the same vector, so the expected sequence shows the order within one
// event and also that both have been called before the next event is raised.
TEST(AnalyticsEvents, TrackersAreCalledInRegistrationOrder) {
  AnalyticsEvents events;
  std::vector<QString> calls;
  events.registerTracker([&](const QString& name, const AnalyticsParams&) { calls.push_back(q("a:") + name); });
  events.registerTracker([&](const QString& name, const AnalyticsParams&) { calls.push_back(q("b:") + name); });
  events.trackCloseFile();
  events.trackCreateFile();
  EXPECT_EQ(calls, (std::vector<QString>{q("a:closeFile"), q("b:closeFile"), q("a:createFile"), q("b:createFile")}));
}

TEST(AnalyticsEvents, QueueBeforeFirstTrackerIsBounded) {
  AnalyticsEvents events;
  const std::size_t extra = 25;
  for (std::size_t i = 0; i < AnalyticsEventStubsImpl::kMaxQueuedEvents + extra; ++i) {
    // The loop index travels as the count parameter, so each event can be identified after the
    // replay: 0 to kMaxQueuedEvents - 1 must survive, and the last 25 are the ones discarded.
    events.trackCloseAllFiles(static_cast<qint64>(i));
  }
  EXPECT_EQ(events.queuedEventCount(), AnalyticsEventStubsImpl::kMaxQueuedEvents);
  // Overflow is counted, so queued and dropped events together add up to the number raised.
  EXPECT_EQ(events.droppedEventCount(), extra);

  std::vector<Recorded> got;
  recordInto(events, got);
  ASSERT_EQ(got.size(), AnalyticsEventStubsImpl::kMaxQueuedEvents);
  // The first ones are kept, in order.
  for (std::size_t i = 0; i < got.size(); ++i) {
    // count is the sole parameter of closeAllFiles, hence index 0.
    ASSERT_EQ(got[i].params.at(0).second.toLongLong(), static_cast<qint64>(i));
  }
  // The limit applies to the queue, not to delivery: once a tracker is registered, an event beyond
  // kMaxQueuedEvents still arrives.
  events.trackCloseFile();
  EXPECT_EQ(got.size(), AnalyticsEventStubsImpl::kMaxQueuedEvents + 1);
}

// An enumerator has two text forms. toString puts the type in front, as in
// "TryUnlockResult.failure", while enumName gives the bare name, the form the event parameters in
// the table carry.
TEST(AnalyticsEvents, EnumerationTexts) {
  EXPECT_EQ(toString(TryUnlockResult::failure), q("TryUnlockResult.failure"));
  EXPECT_EQ(enumName(TryUnlockResult::invalidCredential), q("invalidCredential"));
  EXPECT_EQ(enumName(CloudAuthAction::authCanceled), q("authCanceled"));
  EXPECT_EQ(toString(EntrySelectionType::activeOpen), q("EntrySelectionType.activeOpen"));
  EXPECT_EQ(enumName(SystemBrightness::light), q("light"));
}

// The operating system decides where the text comes from. Each block keeps its override in a scope
// of its own, so that one platform is in force at a time.
TEST(AnalyticsEvents, DeviceDescription) {
  {
    ZentrelPlatform::Override platform(fixedPlatform(q("android")));
    // On android the second field is the result and the first, "13", is not used. Without a second
    // field the text is just "unknown", with no version or system added.
    EXPECT_EQ(analyticsDeviceDescription({q("13"), q("Pixel 7")}), q("Pixel 7"));
    EXPECT_EQ(analyticsDeviceDescription({q("13"), std::nullopt}), q("unknown"));
  }
  {
    ZentrelPlatform::Override platform(fixedPlatform(q("ios")));
    EXPECT_EQ(analyticsDeviceDescription({q("16.1"), q("iPhone14,2")}), q("iPhone14,2"));
  }
  {
    PlatformInfo windows = fixedPlatform(q("windows"));
    // The quotes are part of the version text and must come through unchanged, between "unknown"
    // and the system name.
    windows.operatingSystemVersion = q("\"Windows 10 Pro\" 10.0 (Build 19045)");
    ZentrelPlatform::Override platform(windows);
    // On windows both fields are ignored, which the marker text "ignored" would reveal if it
    // turned up in the result.
    const QString device = analyticsDeviceDescription({q("ignored"), q("ignored")});
    EXPECT_TRUE(device.startsWith(q("unknown "))) << device.toStdString();
    EXPECT_EQ(device, q("unknown \"Windows 10 Pro\" 10.0 (Build 19045) windows"));
  }
}

TEST(AnalyticsEvents, InitWaitsForTheDeviceInformation) {
  ZentrelPlatform::Override platform(fixedPlatform(q("android")));
  // Stands in as the source of the device information. The lambda captures nothing, which suits a
  // coroutine: captures live in the closure object, not in the coroutine's own frame.
  AnalyticsEvents events([]() -> QCoro::Task<AnalyticsDeviceInfo> {
    co_return AnalyticsDeviceInfo{q("14"), q("SM-G991B")};
  });
  std::vector<Recorded> got;
  recordInto(events, got);
  // trackInit returns a task, and waiting for it to finish ensures that the device information has
  // arrived and the event has been delivered before got is read.
  QCoro::waitFor(events.trackInit(q("free"), 1));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(analyticsEventToHit(got[0].name, got[0].params).dimensions,
            (AnalyticsHitParams{{q("cd2"), q("free")}, {q("cd3"), q("SM-G991B")}}));
}
