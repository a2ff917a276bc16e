#pragma once

// KeePass 2 (the second independent peer): a small C# program of ours
// (keepass2_peer.cs beside this header), compiled once per test process with
// mcs against the KeePassLib inside /usr/lib/keepass2/KeePass.exe and run with
// mono. A missing peer (Debian packages keepass2 and mono-mcs) fails the test.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include "test_paths.h"

namespace zentrel::test {

class KeePass2Peer {
 public:
  static constexpr const char* libraryDir = "/usr/lib/keepass2";

  // The compiled program, or "" (with a recorded failure) when the peer is missing.
  static QString program() {
    static QTemporaryDir dir;
    static QString built = build(dir);
    if (built.isEmpty()) ADD_FAILURE() << "KeePass 2 peer unavailable (Debian packages keepass2, mono-mcs)";
    return built;
  }

  struct Result {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
  };

  // Runs the program with `args`. With `expectOk`, a failed run is a test failure.
  static Result run(const QStringList& args, bool expectOk = true) {
    Result r;
    const QString exe = program();
    if (exe.isEmpty()) return r;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MONO_PATH"), QString::fromLatin1(libraryDir));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral("mono"), QStringList{exe} + args);
    process.closeWriteChannel();
    const bool finished = process.waitForFinished(120000);
    r.out = process.readAllStandardOutput();
    r.err = process.readAllStandardError();
    r.exitCode = finished && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    if (expectOk && r.exitCode != 0) {
      ADD_FAILURE() << "KeePass 2 peer " << args.join(QLatin1Char(' ')).toStdString() << " failed ("
                    << r.exitCode << "): " << r.err.toStdString();
    }
    return r;
  }

  // The print-out of a database (password "-" for none).
  static QByteArray dump(const QString& db, const QString& password, const QString& keyFile = {}) {
    QStringList args{QStringLiteral("dump"), db, password};
    if (!keyFile.isEmpty()) args << keyFile;
    return run(args).out;
  }

  // A fixture written by KeePass 2: format 3 (3.1, AES-KDF) or 4 (4.0, Argon2d).
  static void create(const QString& db, const QString& password, int version) {
    run({QStringLiteral("create"), db, password, QString::number(version)});
  }

 private:
  static QString build(const QTemporaryDir& dir) {
    const QString mcs = QStandardPaths::findExecutable(QStringLiteral("mcs"));
    const QString keePass = QString::fromLatin1(libraryDir) + QStringLiteral("/KeePass.exe");
    if (mcs.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("mono")).isEmpty() ||
        !QFileInfo::exists(keePass) || !dir.isValid()) {
      return {};
    }
    // Beside this header; the fixtures' folder gives its absolute place.
    const QString source = zentrel::test::testDataDir() + QStringLiteral("/../support/keepass2_peer.cs");
    const QString out = dir.filePath(QStringLiteral("peer.exe"));
    QProcess process;
    process.start(mcs, {QStringLiteral("-nologo"), QStringLiteral("-r:") + keePass,
                        QStringLiteral("-r:System.Drawing.dll"), QStringLiteral("-r:System.Security.dll"),
                        QStringLiteral("-out:") + out, source});
    if (!process.waitForFinished(120000) || process.exitCode() != 0) {
      ADD_FAILURE() << "mcs failed: " << process.readAllStandardOutput().toStdString()
                    << process.readAllStandardError().toStdString();
      return {};
    }
    return out;
  }
};

}  // namespace zentrel::test
