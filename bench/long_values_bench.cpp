// Timing tool for values that others made (not a test). Each case is a
// database whose one entry (or whose names) hold what a foreign file can
// hold: a title of 1 MiB or 10 MiB, a user name, website, notes or field
// value of 1 MiB, notes of 100 MiB, a protected value of 100 MiB, 10,000
// and 100,000 fields, 10,000 to 1,000,000 attachments, 100,000 custom
// icons, group and database names of
// 1 MiB and 10 MiB, an attachment name of 10 MiB, a field name of 1 MiB; a
// mail whose subject is 100,000 characters; and the baseline of large
// databases (100,000 entries, 100,000 groups, groups 990 deep, 100,000
// history entries, 100,000 tags). The documents are written here and put
// into KDBX 4 files by the format library's own envelope writer.
//
// In an offscreen main window of 1024x768 (two panes) a case
//   open    opens the file through the registry until the list is painted,
//   click   clicks the entry's row until its page is painted beside the list
//           (the icon case then clicks the icon and waits for the chooser),
//   clicks  (the protected case) clicks on the masked value and into another
//           field, three times each, each until painted,
//   eye     (the protected case) clicks the masked value's eye until the
//           full-screen view shows, and closes it,
//   resize  resizes the window three times, each until painted,
//   type    types five characters into the case's field (Title otherwise;
//           the icon case moves through the chooser and picks an icon),
//   save    presses the page's Save until the file is written.
// Each step reports the longest time the event loop took to answer a ping
// (a thread asks every 2 ms, as a window manager asks whether the window
// still answers; target: 0.5 s); the case reports the memory the entry page
// added (resident, from before the click to the most after it; target:
// 100 MiB) and whether the window kept the size the bench gave it.
//
// The views of names (database names of 100 KiB to 10 MiB, a group name of
// 1 MiB and 10 MiB) have cases of their own, in a second table:
//   manage-name-*  opens the manage-database screen (view), resizes it, opens
//                  the rename dialog (dialog), keeps it open for 1.5 s
//                  (blink: the share of that time the window's thread was
//                  busy) and types a letter at the start of the name and
//                  Return (edit: until saved; "(failed)" unless the name
//                  saved is the old one with that letter before it);
//   start-name-*   locks the files (view: Lock Files until the start screen
//                  with its "Last opened files" tile is painted), resizes
//                  it, starts again from the saved settings (restart: new
//                  settings and registry, the start screen until painted),
//                  once more from settings that hold the whole name (old:
//                  as a version that kept it wrote them) and clicks the
//                  tile (unlock: until the credentials screen is painted;
//                  "(failed)" unless its password field lies inside the
//                  window);
//   filter-group-* ticks the group of the long name as the list's filter
//                  (view: until the "Group: …" row is painted) and resizes.
// Each reports the longest ping answer of every step (target: 0.4 s) and
// the memory the views added (resident, most above the start of the view
// step).
//
// Every case runs in a process of its own (the bench starts itself with
// --case=NAME); a step still running after the time limit (30 s; --limit=S)
// or a process above 6 GiB stops the case with "> limit".
//
//   long_values_bench [--limit=S] [--smallest] [case...]   (default: every case)
//   long_values_bench --list
//
// --smallest runs each kind of case once at its smallest size (the
// continuous-integration run: that nothing breaks unseen).

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QBuffer>
#include <QDialog>
#include <QEventLoop>
#include <QLineEdit>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>
#include <QToolButton>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include "app/bloc/app_data.h"
#include "app/bloc/kdbx_bloc.h"
#include "app/bloc/zentrel_cloud_bloc.h"
#include "app/cloud_storage/cloud_storage_bloc.h"
#include "app/env/env.h"
#include "app/gen_l10n/localizations_host.h"
#include "app/storage/file_source_local.h"
#include "app/ui/flows/unsaved_changes.h"
#include "app/ui/navigation/navigator.h"
#include "app/ui/screens/common_fields.h"
#include "app/ui/screens/credentials/credentials_screen.h"
#include "app/ui/screens/entry_details/entry_details_screen.h"
#include "app/ui/screens/entry_details/entry_field.h"
#include "app/ui/screens/main_app_scaffold.h"
#include "app/ui/screens/manage_file/manage_file_screen.h"
#include "app/ui/screens/password_list/entry_list_state.h"
#include "app/ui/screens/password_list/password_list.h"
#include "app/ui/screens/password_list/password_list_view.h"
#include "app/ui/screens/select_file_screen/select_file_screen.h"
#include "app/ui/screens/zentrel_cloud/email_read_screen.h"
#include "app/ui/widgets/icons/icon_selector.h"
#include "app/ui/widgets/primary_button.h"
#include "app/ui/widgets/screen_task.h"
#include "app/utils/bounded_text.h"
#include "app/utils/mime_message.h"
#include "app/utils/path_utils.h"
#include "base/huge_page_heap.h"
#include "base/logging.h"
#include "plugins/secure_store/secure_store.h"
#include "kdbx/internal/kdbx_envelope.h"
#include "kdbx/kdbx.h"
#include "bench_paths.h"
#include "bench_text.h"
#include "bench_screens.h"

namespace {

using namespace zentrel;
using Clock = std::chrono::steady_clock;

constexpr qsizetype kMiB = 1024 * 1024;
constexpr const char* kPassword = "pw";

double nowMs() {
  return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

void spin() { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); }

void waitForVoid(QCoro::Task<void> task) {
  bool done = false;
  auto run = [&]() -> QCoro::Task<void> {
    co_await std::move(task);
    done = true;
  };
  auto t = run();
  while (!done) spin();
}

template <typename T>
T benchWait(QCoro::Task<T> task) {
  std::optional<T> value;
  auto run = [&]() -> QCoro::Task<void> { value = co_await std::move(task); };
  auto t = run();
  while (!value) spin();
  return std::move(*value);
}

long residentKiB(long pid = 0) {
  QFile f(pid ? QStringLiteral("/proc/%1/status").arg(pid) : QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').front().toLong();
  }
  return 0;
}

// --- the ping probe ----------------------------------------------------------------

// A thread asks the event loop every 2 ms, one question at a time, and the
// loop answers when it gets to it: the longest wait for an answer since the
// last reset is the longest time the window did not answer.
class PingProbe : public QObject {
 public:
  PingProbe() {
    _thread = std::thread([this]() {
      while (!_stop) {
        if (!_waiting.exchange(true)) {
          const double sent = nowMs();
          QMetaObject::invokeMethod(this, [this, sent]() { answered(sent); }, Qt::QueuedConnection);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~PingProbe() override {
    _stop = true;
    _thread.join();
  }
  void reset() {
    _resetAt = nowMs();
    _longest = 0;
  }
  // The longest wait since the reset, once the loop answered a question
  // asked after the caller's last step.
  double longest() {
    const double asked = nowMs();
    while (_lastAnswer < asked + 4) spin();
    return _longest;
  }

 private:
  void answered(double sent) {
    const double now = nowMs();
    _longest = std::max(_longest, now - std::max(sent, _resetAt));
    _lastAnswer = now;
    _waiting = false;
  }
  std::thread _thread;
  std::atomic_bool _stop{false};
  std::atomic_bool _waiting{false};
  double _resetAt = 0;
  double _longest = 0;
  double _lastAnswer = 0;
};

// Paints of a widget or of anything inside it.
class PaintWatch : public QObject {
 public:
  explicit PaintWatch(QWidget* widget) : _widget(widget) { qApp->installEventFilter(this); }
  ~PaintWatch() override { qApp->removeEventFilter(this); }
  int paints = 0;
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::Paint && _widget) {
      auto* w = qobject_cast<QWidget*>(watched);
      if (w && (w == _widget || _widget->isAncestorOf(w))) ++paints;
    }
    return false;
  }

 private:
  QPointer<QWidget> _widget;
};

// Runs the loop until `ready` holds (and, with a widget, until that widget
// painted after it); false when it takes longer than `limitMs`.
bool until(const std::function<bool()>& ready, QWidget* painted = nullptr, double limitMs = 600000) {
  const double start = nowMs();
  while (!ready()) {
    spin();
    if (nowMs() - start > limitMs) return false;
  }
  if (!painted) return true;
  PaintWatch watch(painted);
  painted->update();
  while (watch.paints == 0) {
    spin();
    if (nowMs() - start > limitMs) return false;
  }
  return true;
}

// --- the documents ------------------------------------------------------------------

QByteArray uuidOf(quint32 n, quint8 kind) {
  QByteArray bytes(16, '\0');
  bytes[0] = static_cast<char>(kind);
  for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return bytes.toBase64();
}

// A one-line value: letters and digits without a place to break the line.
QByteArray oneLine(qsizetype bytes) {
  static const QByteArray unit = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  QByteArray out;
  out.reserve(bytes);
  while (out.size() + unit.size() <= bytes) out += unit;
  out += unit.left(bytes - out.size());
  return out;
}

using bench_text::field;
using bench_text::lines;

QByteArray png() {
  QImage image(48, 48, QImage::Format_ARGB32);
  image.fill(QColor(30, 120, 200));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// What a case's file holds.
struct Document {
  QByteArray databaseName = "Bench";
  QByteArray meta;             // more of Meta (custom icons)
  QByteArray groupName = "Passwords";
  int depth = 1;               // groups from the root down to the entry's
  int siblingGroups = 0;       // empty groups beside the entry's
  int otherEntries = 3;        // ordinary entries beside it
  QByteArray title = "Target";
  std::map<QByteArray, QByteArray> standard;  // replaces UserName, URL, Notes
  QByteArray more;             // more of the entry (fields, attachments, tags, history)
  bool oneAttachment = false;  // the inner header holds one attachment (Ref 0)
};

QByteArray targetUuid() { return uuidOf(1, 1); }

QByteArray entryXml(const QByteArray& uuid, const QByteArray& title, const std::map<QByteArray, QByteArray>& values,
                    const QByteArray& more) {
  QByteArray out = "<Entry><UUID>" + uuid + "</UUID><IconID>0</IconID><Times/>";
  out += field("Title", title);
  for (const auto& [key, value] : values) out += field(key, value);
  out += more;
  out += "</Entry>";
  return out;
}

QByteArray documentXml(const Document& d) {
  std::map<QByteArray, QByteArray> values = {
      {"UserName", "user@example.org"}, {"URL", "https://example.org/"}, {"Password", "pw-secret"}, {"Notes", "notes"}};
  for (const auto& [key, value] : d.standard) values[key] = value;
  QByteArray out = "<?xml version=\"1.0\" encoding=\"utf-8\"?><KeePassFile><Meta><Generator>bench</Generator>"
                   "<DatabaseName>" + d.databaseName + "</DatabaseName>" + d.meta +
                   "</Meta><Root><Group><UUID>" + uuidOf(0, 2) + "</UUID><Name>Bench</Name><Times/>";
  for (int i = 0; i < d.siblingGroups; ++i) {
    out += "<Group><UUID>" + uuidOf(quint32(100 + i), 3) + "</UUID><Name>Group " + QByteArray::number(i) +
           "</Name><Times/></Group>";
  }
  for (int level = 0; level < d.depth; ++level) {
    out += "<Group><UUID>" + uuidOf(quint32(level), 4) + "</UUID><Name>" +
           (level + 1 == d.depth ? d.groupName : "Level " + QByteArray::number(level)) + "</Name><Times/>";
  }
  out += entryXml(targetUuid(), d.title, values, d.more);
  for (int i = 0; i < d.otherEntries; ++i) {
    out += entryXml(uuidOf(quint32(10 + i), 5), "Entry " + QByteArray::number(i) + " site",
                    {{"UserName", "user" + QByteArray::number(i)}, {"Password", "pw"}}, {});
  }
  for (int level = 0; level < d.depth; ++level) out += "</Group>";
  out += "</Group></Root></KeePassFile>";
  return out;
}

QByteArray fileOf(const Document& d) {
  kdbx::KdbxHeader header = kdbx::KdbxHeader::createV4();
  kdbx::VarDictionary aes;
  aes.set(kdbx::ValueType::typeBytes, QStringLiteral("$UUID"), kdbx::VarValue(kdbx::KdfIds::aesKdf().toBytes()));
  aes.set(kdbx::ValueType::typeBytes, QStringLiteral("S"), kdbx::VarValue(QByteArray(32, 's')));
  aes.set(kdbx::ValueType::typeUInt64, QStringLiteral("R"), kdbx::VarValue(uint64_t(100)));
  header.writeKdfParameters(aes);
  kdbx::KdbxEnvelopeWriter writer(header, kdbx::Credentials::create(kdbx::ProtectedValue::fromString(kPassword)),
                                  nullptr);
  waitForVoid(writer.deriveKeys());
  if (d.oneAttachment) {
    QByteArray binary(1, '\0');
    binary += QByteArray(64, 'b');
    header.innerHeader().updateBinaries({kdbx::InnerHeaderField{kdbx::InnerHeaderFields::Binary, binary}});
  }
  return benchWait(writer.finish(documentXml(d)));
}

// --- the cases ----------------------------------------------------------------------

// What a case looks at after the open: the entry's page (the first table)
// or one of the views of names (the second).
enum class View { entry, manage, start, filter };

struct Case {
  const char* name;
  std::function<Document()> document;  // none: the mail case
  QString typeInto = QStringLiteral("Title");
  bool iconChooser = false;
  // Set on the entry once it is open (a protected value: the documents
  // here hold plain text only); its clicks and eye steps run.
  std::function<void(kdbx::KdbxEntry&)> prepare = nullptr;
  View view = View::entry;
};

QByteArray manyFields(int count) {
  QByteArray out;
  for (int i = 0; i < count; ++i) out += field("Field " + QByteArray::number(i), "value " + QByteArray::number(i));
  return out;
}

QByteArray manyAttachments(int count) {
  QByteArray out;
  for (int i = 0; i < count; ++i) {
    out += "<Binary><Key>file" + QByteArray::number(i) + ".txt</Key><Value Ref=\"0\"/></Binary>";
  }
  return out;
}

QByteArray manyIcons(int count) {
  const QByteArray data = png().toBase64();
  QByteArray out = "<CustomIcons>";
  for (int i = 0; i < count; ++i) out += "<Icon><UUID>" + uuidOf(quint32(i), 6) + "</UUID><Data>" + data + "</Data></Icon>";
  out += "</CustomIcons>";
  return out;
}

Document with(const std::function<void(Document&)>& fill) {
  Document d;
  fill(d);
  return d;
}

const QString kLongFieldName = QString::fromLatin1(oneLine(kMiB));

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"title-1MiB", [] { return with([](Document& d) { d.title = oneLine(kMiB); }); }});
  out.push_back({"title-10MiB", [] { return with([](Document& d) { d.title = oneLine(10 * kMiB); }); }});
  out.push_back({"user-1MiB", [] { return with([](Document& d) { d.standard["UserName"] = oneLine(kMiB); }); },
                 QStringLiteral("UserName")});
  out.push_back({"website-1MiB", [] { return with([](Document& d) { d.standard["URL"] = oneLine(kMiB); }); },
                 QStringLiteral("URL")});
  out.push_back({"notes-1MiB", [] { return with([](Document& d) { d.standard["Notes"] = lines(kMiB); }); },
                 QStringLiteral("Notes")});
  out.push_back({"field-value-1MiB", [] { return with([](Document& d) { d.more = field("Custom", oneLine(kMiB)); }); },
                 QStringLiteral("Custom")});
  out.push_back({"notes-100MiB", [] { return with([](Document& d) { d.standard["Notes"] = lines(100 * kMiB); }); },
                 QStringLiteral("Notes")});
  out.push_back({"protected-100MiB", [] { return with([](Document&) {}); }, QStringLiteral("Title"), false,
                 [](kdbx::KdbxEntry& e) {
                   e.setString(kdbx::KdbxKey(QStringLiteral("Custom")),
                               kdbx::ProtectedValue::create(QString::fromLatin1(oneLine(100 * kMiB))));
                 }});
  out.push_back({"fields-10k", [] { return with([](Document& d) { d.more = manyFields(10000); }); },
                 QStringLiteral("Field 0")});
  out.push_back({"fields-100k", [] { return with([](Document& d) { d.more = manyFields(100000); }); },
                 QStringLiteral("Field 0")});
  for (const auto& [name, n] : {std::pair<const char*, int>{"attachments-10k", 10000},
                                {"attachments-100k", 100000}, {"attachments-1M", 1000000}}) {
    out.push_back({name, [n = n] {
                     return with([n](Document& d) {
                       d.more = manyAttachments(n);
                       d.oneAttachment = true;
                     });
                   }});
  }
  out.push_back({"icons-100k", [] { return with([](Document& d) { d.meta = manyIcons(100000); }); },
                 QStringLiteral("Title"), true});
  out.push_back({"group-name-1MiB", [] { return with([](Document& d) { d.groupName = oneLine(kMiB); }); }});
  out.push_back({"group-name-10MiB", [] { return with([](Document& d) { d.groupName = oneLine(10 * kMiB); }); }});
  out.push_back({"database-name-1MiB", [] { return with([](Document& d) { d.databaseName = oneLine(kMiB); }); }});
  out.push_back({"database-name-10MiB", [] { return with([](Document& d) { d.databaseName = oneLine(10 * kMiB); }); }});
  out.push_back({"attachment-name-10MiB", [] {
                   return with([](Document& d) {
                     d.more = "<Binary><Key>" + oneLine(10 * kMiB) + "</Key><Value Ref=\"0\"/></Binary>";
                     d.oneAttachment = true;
                   });
                 }});
  out.push_back({"field-name-1MiB", [] { return with([](Document& d) { d.more = field(kLongFieldName.toLatin1(), "v"); }); },
                 kLongFieldName});
  out.push_back({"mail-subject-100k", nullptr});
  // The views of names.
  for (const auto& [name, size] : {std::pair<const char*, qsizetype>{"manage-name-100KiB", 100 * 1024},
                                   {"manage-name-1MiB", kMiB}, {"manage-name-10MiB", 10 * kMiB}}) {
    out.push_back({name, [size = size] { return with([size](Document& d) { d.databaseName = oneLine(size); }); },
                   QString(), false, nullptr, View::manage});
  }
  for (const auto& [name, size] :
       {std::pair<const char*, qsizetype>{"start-name-1MiB", kMiB}, {"start-name-10MiB", 10 * kMiB}}) {
    out.push_back({name, [size = size] { return with([size](Document& d) { d.databaseName = oneLine(size); }); },
                   QString(), false, nullptr, View::start});
  }
  for (const auto& [name, size] :
       {std::pair<const char*, qsizetype>{"filter-group-1MiB", kMiB}, {"filter-group-10MiB", 10 * kMiB}}) {
    out.push_back({name, [size = size] { return with([size](Document& d) { d.groupName = oneLine(size); }); },
                   QString(), false, nullptr, View::filter});
  }
  // The baseline: large databases of ordinary values.
  out.push_back({"base-entries-100k", [] { return with([](Document& d) { d.otherEntries = 100000; }); }});
  out.push_back({"base-groups-100k", [] { return with([](Document& d) { d.siblingGroups = 100000; }); }});
  out.push_back({"base-groups-990-deep", [] { return with([](Document& d) { d.depth = 990; }); }});
  out.push_back({"base-history-100k", [] {
                   return with([](Document& d) {
                     QByteArray history = "<History>";
                     for (int i = 0; i < 100000; ++i) {
                       history += entryXml(targetUuid(), "Target " + QByteArray::number(i),
                                           {{"UserName", "user"}, {"Password", "pw"}}, {});
                     }
                     d.more = history + "</History>";
                   });
                 }});
  out.push_back({"base-tags-100k", [] {
                   return with([](Document& d) {
                     QByteArray tags = "<Tags>";
                     for (int i = 0; i < 100000; ++i) tags += (i ? ";tag" : "tag") + QByteArray::number(i);
                     d.more = tags + "</Tags>";
                   });
                 }});
  return out;
}

// --- one case, in this process ------------------------------------------------------

struct App {
  std::shared_ptr<Production> env;
  std::shared_ptr<CloudStorageBloc> cloud;
  QString settings;  // the settings' folder
  std::shared_ptr<KdbxBloc> bloc;
  std::shared_ptr<AppDataBloc> appData;
  std::shared_ptr<Scope> scope;
  QMainWindow* window = nullptr;
  Navigator* navigator = nullptr;
  QSize size{1024, 768};
};

// A credential store that cannot authenticate (as on a desktop without
// one): quick unlock stores and finds nothing, and no dialog asks.
class BenchSecureStore : public SecureStore {
 public:
  QCoro::Task<SecureStoreFile> getStorage(QString name, std::optional<StorageFileInitOptions>) override {
    co_return SecureStoreFile(this, name, AndroidPromptInfo{});
  }
  QCoro::Task<CanAuthenticateResponse> canAuthenticate() override { co_return CanAuthenticateResponse::unsupported; }
  QCoro::Task<bool> linuxCheckAppArmorError() override { co_return false; }
  QCoro::Task<std::optional<QString>> read(QString, AndroidPromptInfo) override { co_return std::nullopt; }
  QCoro::Task<void> write(QString, QString, AndroidPromptInfo) override { co_return; }
  QCoro::Task<std::optional<bool>> remove(QString, AndroidPromptInfo) override { co_return std::nullopt; }
};

// Settings and a registry read from the settings' folder, and a navigator
// over them as the window's content (a start of the program).
void startServices(App& app) {
  const QString settings = app.settings;
  app.appData = std::make_shared<AppDataBloc>(app.env, [settings]() -> QCoro::Task<QString> { co_return settings; });
  app.bloc = std::make_shared<KdbxBloc>(nullptr, app.appData, app.cloud, app.env);
  waitForVoid([](std::shared_ptr<AppDataBloc> a) -> QCoro::Task<void> {
    auto loading = a->store().load();
    co_await std::move(loading);
  }(app.appData));
  app.scope = std::make_shared<Scope>();
  app.scope->provide<Env>(app.env);
  app.scope->provide<KdbxBloc>(app.bloc);
  app.scope->provide<AppDataBloc>(app.appData);
  app.scope->provide<CommonFields>(std::make_shared<CommonFields>(AppLocalizations::of(qApp)));
  app.navigator = new Navigator(app.scope, app.window);
  app.window->setCentralWidget(app.navigator);
}

template <class T>
T* topOf(App& app) {
  auto* route = app.navigator->currentRoute();
  return route ? qobject_cast<T*>(route->widget()) : nullptr;
}

using bench_screens::detailsOf;
using bench_screens::listOf;
using bench_screens::scaffoldOf;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  std::fflush(stdout);
}

struct Steps {
  App& app;
  PingProbe& ping;
  long baseKiB = 0;
  long mostKiB = 0;
  bool sizeKept = true;
  std::string current;

  void begin(const char* step) {
    current = step;
    say("BEGIN %s", step);
    ping.reset();
  }
  void end(bool ok = true) {
    const double longest = ping.longest();
    const long rss = residentKiB();
    mostKiB = std::max(mostKiB, rss);
    const bool kept = app.window->size() == app.size;
    sizeKept = sizeKept && kept;
    say("END %s %.1f %ld %d %d", current.c_str(), longest, rss / 1024, kept ? 1 : 0, ok ? 1 : 0);
    if (!kept) say("INFO the window is %dx%d", app.window->width(), app.window->height());
  }
  // The share of `ms` the window's thread was busy while its event loop
  // ran (waiting in between as a window does).
  double busyShare(int ms) {
    const auto cpuMs = [] {
      rusage u{};
      getrusage(RUSAGE_THREAD, &u);
      return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    };
    const double cpu = cpuMs();
    const double start = nowMs();
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return (cpuMs() - cpu) / std::max(1.0, nowMs() - start);
  }
  void resizes(QWidget* painted) {
    begin("resize");
    bool ok = true;
    for (const QSize s : {QSize(900, 700), QSize(1280, 800), QSize(1024, 768)}) {
      app.size = s;
      app.window->resize(s);
      ok = until([] { return true; }, painted ? painted : app.window, 60000) && ok;
    }
    end(ok);
  }
};

int runMailCase(App& app, PingProbe& ping) {
  Steps steps{app, ping, 0, 0, true, {}};
  // The reader asks its bloc for the mail; the stand-in parses the source.
  class SourceBloc : public ZentrelCloudBlocDummy {
   public:
    explicit SourceBloc(QByteArray source) : _source(std::move(source)) {}
    QCoro::Task<std::optional<zentrel_cloud::Mailbox>> findMailboxByUuid(QString) override {
      zentrel_cloud::Mailbox mailbox;
      mailbox.label = QStringLiteral("Bench");
      co_return mailbox;
    }
    QCoro::Task<MimeMessage> loadMail(zentrel_cloud::EmailMessage) override { co_return MimeMessage::parse(_source); }

   private:
    QByteArray _source;
  };
  const QByteArray subject = oneLine(100000);
  const QByteArray source = "From: Bench <bench@x.example>\r\nSubject: " + subject +
                            "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello.\r\n";
  auto bloc = std::make_shared<SourceBloc>(source);
  zentrel_cloud::EmailMessage message;
  message.id = QStringLiteral("m1");
  message.subject = QString::fromLatin1(subject);
  message.isRead = true;
  steps.baseKiB = residentKiB();
  steps.begin("open");
  app.navigator->push(EmailReadScreen::route(bloc, message));
  QWidget* screen = nullptr;
  const bool shown = until(
      [&] {
        auto* route = app.navigator->currentRoute();
        screen = route ? route->widget() : nullptr;
        return screen && screen->findChild<QWidget*>(QStringLiteral("emailHeader"));
      },
      app.window);
  steps.end(shown);
  steps.resizes(screen);
  steps.begin("type");
  for (int i = 0; i < 5; ++i) {
    QTest::keyClick(app.window, Qt::Key_Tab);
    spin();
  }
  steps.end();
  say("PAGE %ld", (steps.mostKiB - steps.baseKiB) / 1024);
  return 0;
}

// The manage-database screen of the open database and its rename.
int runManage(App& app, Steps& steps, const FileSourcePtr& source) {
  const std::shared_ptr<kdbx::KdbxFile> file = app.bloc->openedFilesKdbx().front();
  const QString old = file->meta()->databaseName().get().value_or(QString());
  steps.begin("view");
  app.navigator->push(ManageFileScreen::route(source));
  ManageFileScreen* screen = nullptr;
  const bool shown = until([&] { return (screen = topOf<ManageFileScreen>(app)) != nullptr; }, app.window);
  steps.end(shown);
  if (!shown) return 1;
  steps.resizes(screen);

  steps.begin("dialog");
  QTest::mouseClick(screen->findChild<QToolButton*>(QStringLiteral("renameButton")), Qt::LeftButton);
  QDialog* dialog = nullptr;
  const auto dialogShown = [&] {
    for (auto* d : app.window->findChildren<QDialog*>()) {
      if (d->isVisible()) return (dialog = d) != nullptr;
    }
    return false;
  };
  const bool opened = until(dialogShown, app.window);
  steps.end(opened);
  if (!opened) return 1;

  // While the dialog stays open its field's cursor blinks.
  steps.begin("blink");
  const double busy = steps.busyShare(1500);
  steps.end();
  say("FIGURE blink %.0f %% busy", busy * 100);

  // A letter at the start of the name, then Return.
  steps.begin("edit");
  QWidget* editor = QApplication::focusWidget();
  if (!editor || !dialog->isAncestorOf(editor)) editor = dialog->findChild<QLineEdit*>();
  bool edited = editor != nullptr;
  if (editor) {
    QTest::keyClick(editor, Qt::Key_Home);
    QTest::keyClick(editor, Qt::Key_X, Qt::NoModifier);
    QTest::keyClick(editor, Qt::Key_Return);
    edited = until(
        [&] {
          const QString now = file->meta()->databaseName().get().value_or(QString());
          return now != old && !screen->body()->tasks()->isBusy() && !file->isDirty() && !dialogShown();
        },
        app.window);
    const QString now = file->meta()->databaseName().get().value_or(QString());
    if (edited && (now.size() != old.size() + 1 || !now.startsWith(QLatin1Char('x')) ||
                   QStringView(now).mid(1) != QStringView(old))) {
      say("INFO the name saved has %lld characters, not %lld", static_cast<long long>(now.size()),
          static_cast<long long>(old.size() + 1));
      edited = false;
    }
  }
  steps.end(edited);
  return 0;
}

// Lock Files, the start screen, a start from the saved settings and the
// unlock screen of the recent file.
int runStart(App& app, Steps& steps) {
  const QString database = app.bloc->openedFilesKdbx().front()->meta()->databaseName().get().value_or(QString());
  steps.begin("view");
  fireAndForget(UnsavedChanges::lockAll(listOf(app)));
  SelectFileScreen* start = nullptr;
  const bool shown = until(
      [&] {
        start = topOf<SelectFileScreen>(app);
        return start && !start->recentTiles().empty();
      },
      app.window);
  steps.end(shown);
  if (!shown) return 1;
  steps.resizes(start);

  // Whatever the settings still write lands first.
  QEventLoop settle;
  QTimer::singleShot(300, &settle, &QEventLoop::quit);
  settle.exec();
  steps.begin("restart");
  startServices(app);
  app.navigator->push(SelectFileScreen::route());
  const bool restarted = until(
      [&] {
        start = topOf<SelectFileScreen>(app);
        return start && !start->recentTiles().empty();
      },
      app.window);
  steps.end(restarted);
  if (!restarted) return 1;

  // The same start from settings that hold the whole name (as a version
  // that kept it wrote them).
  {
    QFile file(app.settings + QStringLiteral("/AppData.json"));
    QByteArray json;
    if (file.open(QIODevice::ReadOnly)) json = file.readAll();
    file.close();
    const QByteArray whole = database.toUtf8();
    const QByteArray kept = bounded_text::prefix(database).toUtf8();
    if (kept != whole && json.contains(kept) && file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      file.write(json.replace(kept, whole));
      file.close();
    }
  }
  steps.begin("old");
  startServices(app);
  app.navigator->push(SelectFileScreen::route());
  const bool oldStart = until(
      [&] {
        start = topOf<SelectFileScreen>(app);
        return start && !start->recentTiles().empty();
      },
      app.window);
  steps.end(oldStart);
  if (!oldStart) return 1;

  steps.begin("unlock");
  OpenedFileTile* tile = start->recentTiles().front();
  QTest::mouseClick(tile, Qt::LeftButton, Qt::NoModifier, QPoint(tile->width() / 2, tile->height() / 2));
  CredentialsScreen* credentials = nullptr;
  const bool unlocking = until([&] { return (credentials = topOf<CredentialsScreen>(app)) != nullptr; }, app.window);
  bool inSight = false;
  if (unlocking) {
    auto* field = credentials->findChild<QWidget*>(QStringLiteral("masterPassword"));
    if (field && field->isVisible()) {
      const QRect shownAt(field->mapTo(app.window, QPoint(0, 0)), field->size());
      inSight = QRect(QPoint(0, 0), app.window->size()).contains(shownAt);
    }
    if (!inSight) say("INFO the password field is out of sight");
  }
  steps.end(unlocking && inSight);
  return 0;
}

// The long group ticked as the list's filter.
int runFilter(App& app, Steps& steps, const std::shared_ptr<kdbx::KdbxEntry>& target) {
  steps.begin("view");
  PasswordListContent* list = listOf(app);
  list->state()->createGroupFilter({target->parent()});
  const bool shown = until(
      [&] {
        auto* row = listOf(app) ? listOf(app)->findChild<QWidget*>(QStringLiteral("groupFilterBanner")) : nullptr;
        return row && row->isVisible();
      },
      app.window);
  steps.end(shown);
  if (!shown) return 1;
  steps.resizes(listOf(app));
  return 0;
}

int runViewCase(const Case& c, App& app, Steps& steps, const std::shared_ptr<kdbx::KdbxEntry>& target,
                const FileSourcePtr& source) {
  steps.baseKiB = residentKiB();
  steps.mostKiB = steps.baseKiB;
  int result = 1;
  switch (c.view) {
    case View::manage: result = runManage(app, steps, source); break;
    case View::start: result = runStart(app, steps); break;
    case View::filter: result = runFilter(app, steps, target); break;
    case View::entry: break;
  }
  say("PAGE %ld", (steps.mostKiB - steps.baseKiB) / 1024);
  return result;
}

int runCase(const Case& c, const QString& dir) {
  QTemporaryDir tmp(dir + QStringLiteral("/case-XXXXXX"));
  auto paths = std::make_shared<bench_paths::BenchPaths>(tmp.path());
  PathUtils::Override pathsOverride(paths);
  SecureStore::Override store(std::make_shared<BenchSecureStore>());
  App app;
  app.env = std::make_shared<Production>();
  app.settings = tmp.path() + QStringLiteral("/settings");
  QDir().mkpath(app.settings);
  app.cloud = std::make_shared<CloudStorageBloc>(app.env, *paths, std::vector<CloudStorageProviderPtr>{});
  QMainWindow window;
  app.window = &window;
  startServices(app);
  window.resize(app.size);
  app.navigator->push(
      Route::page(QStringLiteral("/bench"), [](const Scope&, QWidget* parent) { return new QWidget(parent); }));
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) return 1;
  PingProbe ping;
  if (!c.document) return runMailCase(app, ping);

  const double made = nowMs();
  const QString path = tmp.path() + QStringLiteral("/case.kdbx");
  {
    const QByteArray bytes = fileOf(c.document());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) return 1;
    say("INFO file of %.1f MiB made in %.0f ms", bytes.size() / double(kMiB), nowMs() - made);
  }
  Steps steps{app, ping, 0, 0, true, {}};

  // open
  steps.begin("open");
  const auto source = std::make_shared<FileSourceLocal>(path, AppDataBloc::createUuid());
  bool opened = false;
  auto opening = [&]() -> QCoro::Task<void> {
    auto gen = app.bloc->openFile(source, kdbx::Credentials::create(kdbx::ProtectedValue::fromString(kPassword)));
    for (auto it = co_await gen.begin(); it != gen.end(); co_await ++it) {
    }
    opened = true;
  };
  auto task = opening();
  bool pushed = false;
  std::shared_ptr<kdbx::KdbxEntry> target;
  const bool listed = until(
      [&] {
        if (!pushed && !app.bloc->openedFilesKdbx().empty()) {
          app.navigator->pushAndRemoveUntil(MainAppScaffold::route(), [](const Route&) { return false; });
          pushed = true;
        }
        auto* content = pushed ? listOf(app) : nullptr;
        if (!content) return false;
        for (const auto& vm : content->state()->allEntries()) {
          if (vm->entry()->uuid().uuid() == QString::fromLatin1(targetUuid())) target = vm->entry();
        }
        return opened && target != nullptr;
      },
      app.window);
  steps.end(listed);
  if (!listed) return 1;
  if (c.view != View::entry) return runViewCase(c, app, steps, target, source);

  if (c.prepare) c.prepare(*target);

  // click
  auto* list = listOf(app)->listView();
  const int row = list->entryModel()->rowOf(target);
  list->scrollTo(list->model()->index(row, 0));
  for (int i = 0; i < 3; ++i) spin();
  const QRect rowRect = list->visualRect(list->model()->index(row, 0));
  steps.baseKiB = residentKiB();
  steps.mostKiB = steps.baseKiB;
  steps.begin("click");
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, rowRect.center());
  EntryDetailsScreen* page = nullptr;
  const bool paged = until(
      [&] {
        page = detailsOf(app);
        return page && page->entry() == target;
      },
      app.window);
  steps.end(paged);
  if (!paged) return 1;

  IconSelectorDialog* chooser = nullptr;
  if (c.iconChooser) {
    steps.begin("chooser");
    auto* card = page->findChild<IconSelectorFormField*>(QStringLiteral("entryIconField"));
    QTest::mouseClick(card, Qt::LeftButton);
    const bool shownChooser = until(
        [&] {
          chooser = window.findChild<IconSelectorDialog*>();
          return chooser && chooser->isVisible();
        },
        app.window);
    steps.end(shownChooser);
    if (!shownChooser) return 1;
  }

  if (c.prepare) {
    // Clicks on the masked value and into another field, then its eye.
    steps.begin("clicks");
    EntryField* masked = page->rowFor(QStringLiteral("Custom"));
    EntryField* other = page->rowFor(QStringLiteral("Title"));
    QWidget* stars = masked ? masked->findChild<QWidget*>(QStringLiteral("obscuredStars")) : nullptr;
    bool clicked = stars && other && other->editor();
    for (int i = 0; clicked && i < 6; ++i) {
      QWidget* on = i % 2 ? other->editor()->viewport() : stars;
      QTest::mouseClick(on, Qt::LeftButton, Qt::NoModifier, QPoint(4, 4));
      clicked = until([] { return true; }, page) && clicked;
    }
    steps.end(clicked);
    steps.begin("eye");
    auto* eye = masked ? masked->findChild<QToolButton*>(QStringLiteral("showProtectedButton")) : nullptr;
    bool shown = eye && masked->showsObscuredEditor();
    if (shown) {
      QTest::mouseClick(eye, Qt::LeftButton);
      QPointer<QDialog> hud;
      shown = until(
          [&] {
            hud = app.window->findChild<QDialog*>(QStringLiteral("fullScreenHud"));
            return hud && hud->isVisible();
          },
          app.window);
      if (shown) {
        hud->accept();
        until([&] { return !hud || !hud->isVisible(); });
      }
    }
    steps.end(shown);
  }

  steps.resizes(page);

  // type
  steps.begin("type");
  bool typed = true;
  if (chooser) {
    QWidget* focus = QApplication::focusWidget();
    for (int i = 0; i < 5; ++i) {
      QTest::keyClick(focus ? focus : chooser, Qt::Key_Tab);
      spin();
      focus = QApplication::focusWidget();
    }
    // A custom icon other than the entry's, by a click.
    const auto& tiles = chooser->selector()->tiles();
    if (tiles.size() > 3) QTest::mouseClick(tiles[3], Qt::LeftButton);
    spin();
    auto* select = chooser->findChild<QPushButton*>(QStringLiteral("iconSelectorSelect"));
    QTest::mouseClick(select, Qt::LeftButton);
    typed = until([&] { return !window.findChild<IconSelectorDialog*>() || !chooser->isVisible(); }, page);
  } else {
    EntryField* fieldRow = page->rowFor(c.typeInto);
    QPlainTextEdit* editor = fieldRow ? fieldRow->editor() : nullptr;
    if (!editor) {
      say("INFO no editor for the field");
      typed = false;
    } else {
      editor->setFocus();
      for (const char key : {'x', 'y', 'z', 'w', 'v'}) {
        QTest::keyClick(editor, key);
        spin();
      }
      typed = until([] { return true; }, editor);
    }
  }
  steps.end(typed);
  say("PAGE %ld", (steps.mostKiB - steps.baseKiB) / 1024);

  // save
  if (!page->saveButton()->isEnabled()) say("INFO nothing to save");
  steps.begin("save");
  QTest::mouseClick(page->saveButton(), Qt::LeftButton);
  const double saveStart = nowMs();
  bool told = false;
  const bool saved = until(
      [&] {
        if (!told && nowMs() - saveStart > 3000) {
          told = true;
          say("INFO busy %d unsaved %d file dirty %d", page->tasks()->isBusy(), page->hasUnsavedChanges(),
              target->file()->isDirty());
        }
        return !page->tasks()->isBusy() && !page->hasUnsavedChanges() && !target->file()->isDirty();
      },
      app.window);
  steps.end(saved);
  return 0;
}

// --- every case, each in a process of its own ----------------------------------------

struct Result {
  std::map<std::string, std::string> steps;  // step -> figure
  std::string page = "-";
  std::string window = "kept";
  std::string note;
};

Result runChild(const QString& self, const std::string& name, double limitS) {
  Result result;
  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child.start(self, {QStringLiteral("--case=") + QString::fromStdString(name)});
  if (!child.waitForStarted(10000)) {
    result.note = "did not start";
    return result;
  }
  QByteArray pending;
  std::string step;
  double stepStart = nowMs();
  constexpr long kMostKiB = 6L * 1024 * 1024;
  while (child.state() != QProcess::NotRunning) {
    child.waitForReadyRead(100);
    pending += child.readAllStandardOutput();
    qsizetype nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const QByteArray line = pending.left(nl);
      pending.remove(0, nl + 1);
      const QList<QByteArray> parts = line.split(' ');
      if (parts.front() == "BEGIN") {
        step = parts.value(1).toStdString();
        stepStart = nowMs();
      } else if (parts.front() == "END" && parts.size() >= 6) {
        char figure[64];
        std::snprintf(figure, sizeof figure, "%.0f ms%s", parts[2].toDouble(), parts[5] == "1" ? "" : " (failed)");
        result.steps[parts[1].toStdString()] = figure;
        if (parts[4] != "1") result.window = "changed";
        step.clear();
      } else if (parts.front() == "FIGURE" && parts.size() >= 3) {
        result.steps[parts[1].toStdString()] = line.mid(parts[0].size() + parts[1].size() + 2).toStdString();
      } else if (parts.front() == "PAGE") {
        result.page = parts.value(1).toStdString() + " MiB";
      } else if (parts.front() == "INFO") {
        std::printf("    %s: %s\n", name.c_str(), line.mid(5).constData());
      }
    }
    const long rss = residentKiB(child.processId());
    const bool tooLong = !step.empty() && nowMs() - stepStart > limitS * 1000;
    if (tooLong || rss > kMostKiB) {
      char figure[64];
      std::snprintf(figure, sizeof figure, tooLong ? "> %.0f s" : "> 6 GiB", limitS);
      if (!step.empty()) result.steps[step] = figure;
      child.kill();
      child.waitForFinished(10000);
      break;
    }
  }
  if (child.exitStatus() == QProcess::CrashExit && result.note.empty() && step.empty()) result.note = "crashed";
  if (!step.empty() && result.steps.find(step) == result.steps.end() && result.note.empty())
    result.note = "ended during " + step;
  if (child.exitStatus() == QProcess::NormalExit && child.exitCode() != 0 && result.note.empty())
    result.note = "ended with status " + std::to_string(child.exitCode());
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  zentrel::preferHugePageHeap(argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qapp(argc, argv);
  new LocalizationsHost(&qapp, []() { return QList<AppLocale>{AppLocale(QStringLiteral("en"))}; });
  // ZENTREL_BENCH_LOG=1: the application's log lines on the console.
  if (qEnvironmentVariableIntValue("ZENTREL_BENCH_LOG") == 1) LogRoot::addAppender(std::make_shared<ConsoleAppender>());
  double limit = 30;
  bool smallest = false;
  std::vector<std::string> wanted;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--case=", 0) == 0) {
      for (const Case& c : cases()) {
        if (c.name == arg.substr(7)) return runCase(c, QDir::tempPath());
      }
      return 2;
    }
    if (arg.rfind("--limit=", 0) == 0) {
      limit = std::atof(arg.c_str() + 8);
    } else if (arg == "--smallest") {
      smallest = true;
    } else if (arg == "--list") {
      for (const Case& c : cases()) std::printf("%s\n", c.name);
      return 0;
    } else {
      wanted.push_back(arg);
    }
  }
  // A case's kind is its name without its last part (its size): "title" of
  // title-1MiB; the first case of a kind is its smallest.
  std::vector<std::string> kinds;
  const auto chosen = [&](const Case& c) {
    const std::string name = c.name;
    if (!wanted.empty()) return std::find(wanted.begin(), wanted.end(), name) != wanted.end();
    if (!smallest) return true;
    const std::string kind = name.substr(0, name.rfind('-'));
    if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) return false;
    kinds.push_back(kind);
    return true;
  };
  const std::vector<const char*> entryColumns = {"open", "click", "chooser", "clicks", "eye", "resize", "type", "save"};
  const std::vector<const char*> viewColumns = {"open",  "view",    "resize", "dialog", "blink",
                                                "edit", "restart", "old",    "unlock"};
  std::vector<const Case*> entryCases;
  std::vector<const Case*> viewCases;
  const std::vector<Case> all = cases();
  for (const Case& c : all) {
    if (!chosen(c)) continue;
    (c.view == View::entry ? entryCases : viewCases).push_back(&c);
  }
  // A step that failed, ran past its limit or a case that did not end well
  // makes the exit status 1 (after the whole table).
  bool failed = false;
  const auto table = [&](const std::vector<const Case*>& chosenCases, const std::vector<const char*>& columns,
                         const char* adds, int width) {
    if (chosenCases.empty()) return;
    std::printf("%-22s", "case");
    for (const char* c : columns) std::printf(" %*s", width, c);
    std::printf(" %10s %8s\n", adds, "window");
    std::fflush(stdout);
    for (const Case* c : chosenCases) {
      const Result r = runChild(QCoreApplication::applicationFilePath(), c->name, limit);
      if (!r.note.empty()) failed = true;
      std::printf("%-22s", c->name);
      for (const char* col : columns) {
        const auto it = r.steps.find(col);
        std::printf(" %*s", width, it == r.steps.end() ? "-" : it->second.c_str());
        if (it != r.steps.end() && (it->second.rfind("> ", 0) == 0 || it->second.find("(failed)") != std::string::npos))
          failed = true;
      }
      std::printf(" %10s %8s %s\n", r.page.c_str(), r.window.c_str(), r.note.c_str());
      std::fflush(stdout);
    }
  };
  table(entryCases, entryColumns, "page adds", 12);
  if (!entryCases.empty() && !viewCases.empty()) std::printf("\n");
  table(viewCases, viewColumns, "views add", 13);
  return failed ? 1 : 0;
}
