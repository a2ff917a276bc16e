#pragma once

// Shared helpers of the merge tests: the two fixture databases (one made here,
// one made by keepassxc-cli), a fake clock at fixed offsets, lookups by title
// and name, a text digest of a database's content, and log capture.
//
// Fixture layout (both kinds): the root group with "Bank" and "Email";
// "Acme" in Bank (UserName val-bob, protected Password val-pw-acme, one
// history version with UserName val-bobby) and "GMail" in Email. Every value
// that is not a title or a group name starts with "val-", so tests can check
// that no log line carries one.

#include <chrono>
#include <memory>
#include <vector>

#include <QStringList>

#include "log_capture.h"
#include "../database/database_test_support.h"
#include "base/logging.h"
#include "kdbx/utils/clock.h"

namespace kdbx::mergetest {

using namespace dbtest;

enum class FixtureKind { ours, peer };

inline const char* fixtureName(FixtureKind kind) { return kind == FixtureKind::ours ? "ours" : "peer"; }

inline CredentialsPtr fixtureCredentials() { return password(QStringLiteral("test")); }

// A whole second well after "now", so that every time of a fixture made by
// the peer (with the wall clock) is earlier.
inline KdbxDateTime baseTime() {
  static const KdbxDateTime t0 = std::chrono::floor<std::chrono::seconds>(Clock::utcNow()) +
                                 std::chrono::hours(24);
  return t0;
}
inline KdbxDateTime t(int seconds) { return baseTime() + std::chrono::seconds(seconds); }

inline std::shared_ptr<KdbxFile> readDb(const QByteArray& bytes) {
  return await(format().read(bytes, fixtureCredentials()));
}
inline QByteArray saveDb(const std::shared_ptr<KdbxFile>& file) { return await(file->save()); }

// The fixture made by keepassxc-cli (KDBX 3.1, AES-KDF), made once per run.
inline QByteArray peerFixture() {
  static const QByteArray bytes = [] {
    Peer peer;
    const QString db = peer.path(QStringLiteral("fixture.kdbx"));
    peer.run({QStringLiteral("db-create"), QStringLiteral("-q"), QStringLiteral("-p"), db}, "test\ntest\n");
    peer.run({QStringLiteral("mkdir"), QStringLiteral("-q"), db, QStringLiteral("Bank")}, "test\n");
    peer.run({QStringLiteral("mkdir"), QStringLiteral("-q"), db, QStringLiteral("Email")}, "test\n");
    peer.run({QStringLiteral("add"), QStringLiteral("-q"), QStringLiteral("-u"), QStringLiteral("val-bobby"),
              QStringLiteral("-p"), db, QStringLiteral("Bank/Acme")},
             "test\nval-pw-acme\n");
    peer.run({QStringLiteral("edit"), QStringLiteral("-q"), QStringLiteral("-u"), QStringLiteral("val-bob"), db,
              QStringLiteral("Bank/Acme")},
             "test\n");
    peer.run({QStringLiteral("add"), QStringLiteral("-q"), QStringLiteral("-u"), QStringLiteral("val-alice"),
              QStringLiteral("-p"), db, QStringLiteral("Email/GMail")},
             "test\nval-pw-gmail\n");
    return peer.read(QStringLiteral("fixture.kdbx"));
  }();
  return bytes;
}

// The fixture made here (KDBX 4.0, AES-KDF with few rounds), under the
// current (fake) clock.
inline QByteArray ourFixture(FakeClock& clock) {
  clock.set(t(-100));
  auto file = format().create(fixtureCredentials(), QStringLiteral("Fixture"));
  useAesKdf(file->header(), 1000);
  auto bank = file->createGroup(file->rootGroup(), QStringLiteral("Bank"));
  auto email = file->createGroup(file->rootGroup(), QStringLiteral("Email"));
  auto acme = file->createEntry(bank);
  acme->setString(KdbxKeyCommon::title(), plain(QStringLiteral("Acme")));
  acme->setString(KdbxKeyCommon::userName(), plain(QStringLiteral("val-bobby")));
  acme->setString(KdbxKeyCommon::password(), secret(QStringLiteral("val-pw-acme")));
  pugi::xml_document scratch;
  acme->toXml(scratch);  // clean: the next change keeps a history version
  clock.set(t(-50));
  acme->setString(KdbxKeyCommon::userName(), plain(QStringLiteral("val-bob")));
  auto gmail = file->createEntry(email);
  gmail->setString(KdbxKeyCommon::title(), plain(QStringLiteral("GMail")));
  gmail->setString(KdbxKeyCommon::userName(), plain(QStringLiteral("val-alice")));
  gmail->setString(KdbxKeyCommon::password(), secret(QStringLiteral("val-pw-gmail")));
  return saveDb(file);
}

inline std::shared_ptr<KdbxEntry> findEntry(KdbxFile& file, const QString& title) {
  for (auto& e : file.rootGroup()->getAllEntries()) {
    if (text(e->getString(KdbxKeyCommon::title())) == title) return e;
  }
  return nullptr;
}

inline std::shared_ptr<KdbxGroup> findGroup(KdbxFile& file, const QString& name) {
  for (auto& g : file.rootGroup()->getAllGroups()) {
    if (g->name().get() == name) return g;
  }
  return nullptr;
}

inline QString timeText(const std::optional<KdbxDateTime>& time) {
  return time ? DateTimeUtils::toDisplayString(*time) : QStringLiteral("none");
}

inline QString pathOf(const std::shared_ptr<KdbxGroup>& group) {
  QStringList names;
  for (auto& g : group->breadcrumbs()) names << g->name().get().value_or(QString());
  return names.join(QLatin1Char('/'));
}

inline QString entryDigest(KdbxEntry& e) {
  QStringList parts;
  parts << e.uuid().uuid() << timeText(e.times().lastModificationTime().get())
        << timeText(e.times().locationChanged().get());
  for (const auto& [key, value] : e.stringEntries()) {
    parts << key.key() + (value && value->isProtected() ? QStringLiteral("(p)=") : QStringLiteral("=")) +
                 text(value);
  }
  for (const auto& [key, binary] : e.binaryEntries()) {
    parts << key.key() + QStringLiteral(":") + QString::fromLatin1(binary->toByteArray().toHex());
  }
  return parts.join(QLatin1Char('|'));
}

// The content of a database as text: metadata, pool, deletion records,
// groups and entries with their history (dirty flags are not part of it).
inline QString digest(KdbxFile& file) {
  QStringList lines;
  auto& meta = *file.meta();
  lines << QStringLiteral("name=") + meta.databaseName().get().value_or(QStringLiteral("none")) + QLatin1Char('@') +
               timeText(meta.databaseNameChanged().get());
  lines << QStringLiteral("description=") + meta.databaseDescription().get().value_or(QStringLiteral("none")) +
               QLatin1Char('@') + timeText(meta.databaseDescriptionChanged().get());
  lines << QStringLiteral("recycleBin=") +
               (meta.recycleBinUUID().get() ? meta.recycleBinUUID().get()->uuid() : QStringLiteral("none")) +
               QLatin1Char('@') + timeText(meta.recycleBinChanged().get());
  lines << QStringLiteral("settingsChanged=") + timeText(meta.settingsChanged().get());
  for (const auto& [k, v] : meta.customData().entries()) lines << QStringLiteral("data ") + k + QLatin1Char('=') + v;
  for (const auto& icon : meta.customIcons()) lines << QStringLiteral("icon ") + icon.uuid.uuid();
  lines << QStringLiteral("pool=%1").arg(file.ctx()->binaries().size());
  for (const auto& d : file.ctx()->deletedObjects()) {
    lines << QStringLiteral("deleted ") + d->uuid().get().value_or(KdbxUuid(QString())).uuid() + QLatin1Char('@') +
                 timeText(d->deletionTime().get());
  }
  for (auto& g : file.rootGroup()->getAllGroups()) {
    lines << QStringLiteral("group ") + pathOf(g) + QLatin1Char(' ') + g->uuid().uuid() + QLatin1Char(' ') +
                 timeText(g->times().lastModificationTime().get());
  }
  for (auto& e : file.rootGroup()->getAllEntries()) {
    lines << QStringLiteral("entry ") + pathOf(e->parent()) + QLatin1Char(' ') + entryDigest(*e);
    for (auto& h : e->history()) lines << QStringLiteral("  history ") + entryDigest(*h);
  }
  return lines.join(QLatin1Char('\n'));
}

// The file's set of changed objects is empty and every group and entry is clean.
inline bool nothingDirty(KdbxFile& file) {
  drainEvents();  // custom data reports its changes to the file through events
  if (file.isDirty()) return false;
  for (auto& g : file.rootGroup()->getAllGroups()) {
    if (g->isDirty()) return false;
  }
  for (auto& e : file.rootGroup()->getAllEntries()) {
    if (e->isDirty()) return false;
  }
  return true;
}

// The changes recorded for one object, as "node debug" texts.
inline QStringList changesOf(const MergeContext& context, const std::shared_ptr<KdbxNode>& object) {
  QStringList out;
  for (const auto& c : context.changes()) {
    if (c.object == object) out << c.debugString();
  }
  return out;
}

// Every log record while it lives, as "<logger>: <message>".
class ScopedLogSink {
 public:
  QStringList messages() const {
    QStringList out;
    for (const auto& r : _scope.capture().records()) out << r.loggerName + QStringLiteral(": ") + r.message;
    return out;
  }

 private:
  zentrel::test::ScopedLogCapture _scope;
};

}  // namespace kdbx::mergetest
