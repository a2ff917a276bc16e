#pragma once

// Merges of two database copies by this program and by the two peers
// (keepassxc-cli's merge, KeePass 2's "Synchronize"), and what KeePass 2's
// print-out of a result shows of one entry or group.

#include <algorithm>
#include <ostream>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "keepass2_peer.h"
#include "merge_test_support.h"

namespace kdbx::mergetest {

inline KdbxDateTime on(const char* iso) { return DateTimeUtils::parseIso8601(QString::fromLatin1(iso)); }

// A UUID as KeePass 2 prints it.
inline QString hexOf(const KdbxUuid& uuid) {
  return QString::fromLatin1(QByteArray::fromBase64(uuid.uuid().toLatin1()).toHex().toUpper());
}

// One entry as the KeePass 2 print-out shows it: the path of its group, its
// fields ("Key = value", protection flag included) and the modification times
// of its history versions, sorted.
struct EntryState {
  QString group;
  QStringList fields;
  QStringList historyTimes;

  bool operator==(const EntryState&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const EntryState& s) {
  return out << "group " << s.group.toStdString() << "; " << s.fields.join(QStringLiteral("; ")).toStdString()
             << "; history " << s.historyTimes.join(QLatin1Char(',')).toStdString();
}

inline EntryState entryState(const QByteArray& dump, const QString& uuidHex) {
  EntryState state;
  const QStringList lines = QString::fromUtf8(dump).split(QLatin1Char('\n'));
  const QString tail = QLatin1Char(' ') + uuidHex;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    if (!lines[i].startsWith(QStringLiteral("entry ")) || !lines[i].endsWith(tail)) continue;
    state.group = lines[i].mid(6, lines[i].size() - 6 - tail.size());
    bool inHistory = false;
    for (++i; i < lines.size() && lines[i].startsWith(QStringLiteral("  ")); ++i) {
      const QString& line = lines[i];
      if (line.startsWith(QStringLiteral("  history "))) {
        inHistory = true;
      } else if (!inHistory && line.startsWith(QStringLiteral("  field "))) {
        state.fields << line.mid(8);
      } else if (inHistory && line.startsWith(QStringLiteral("    times "))) {
        state.historyTimes << line.section(QStringLiteral("modified="), 1);
      }
    }
    break;
  }
  std::sort(state.historyTimes.begin(), state.historyTimes.end());
  return state;
}

// The value of one field of an EntryState ("" when it has none).
inline QString fieldValue(const EntryState& state, const QString& key) {
  for (const QString& field : state.fields) {
    if (field.startsWith(key + QLatin1Char(' '))) return field.section(QStringLiteral(" = "), 1);
  }
  return {};
}

// The path of the group whose path ends with `name`, or "".
inline QString groupPath(const QByteArray& dump, const QString& name) {
  for (const QString& line : QString::fromUtf8(dump).split(QLatin1Char('\n'))) {
    if (line.startsWith(QStringLiteral("group ")) && line.endsWith(QLatin1Char('/') + name)) return line.mid(6);
  }
  return {};
}

// Runs the merges in a temporary directory. Every merge takes the bytes of
// the local copy and of the incoming one and answers the bytes of the local
// copy afterwards. The database password is fixtureCredentials()'s.
class PeerMerges {
 public:
  // This program's merge, saved.
  QByteArray ours(const QByteArray& local, const QByteArray& incoming) const {
    auto file = readDb(local);
    file->merge(*readDb(incoming));
    return saveDb(file);
  }

  QByteArray keepassxc(const QByteArray& local, const QByteArray& incoming) const {
    _files.write(QStringLiteral("local.kdbx"), local);
    _files.write(QStringLiteral("incoming.kdbx"), incoming);
    _files.run({QStringLiteral("merge"), QStringLiteral("-q"), QStringLiteral("-s"),
                _files.path(QStringLiteral("local.kdbx")), _files.path(QStringLiteral("incoming.kdbx"))},
               "test\n");
    return _files.read(QStringLiteral("local.kdbx"));
  }

  QByteArray keePass(const QByteArray& local, const QByteArray& incoming) const {
    _files.write(QStringLiteral("local.kdbx"), local);
    _files.write(QStringLiteral("incoming.kdbx"), incoming);
    zentrel::test::KeePass2Peer::run({QStringLiteral("sync"), _files.path(QStringLiteral("local.kdbx")),
                                      _files.path(QStringLiteral("incoming.kdbx")), QStringLiteral("test")});
    return _files.read(QStringLiteral("local.kdbx"));
  }

  // KeePass 2's print-out of a database.
  QByteArray dump(const QByteArray& db) const {
    _files.write(QStringLiteral("dump.kdbx"), db);
    return zentrel::test::KeePass2Peer::dump(_files.path(QStringLiteral("dump.kdbx")), QStringLiteral("test"));
  }

 private:
  Peer _files;
};

}  // namespace kdbx::mergetest
