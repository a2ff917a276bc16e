#pragma once

// keepassxc-cli (the independent peer) run inside a temporary directory that
// also serves as its HOME. A missing program or a failed run fails the test.

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zentrel::test {

class KeepassxcCli {
 public:
  KeepassxcCli() { EXPECT_TRUE(_dir.isValid()); }

  QString path(const QString& name) const { return _dir.filePath(name); }

  static bool available() { return !QStandardPaths::findExecutable(QStringLiteral("keepassxc-cli")).isEmpty(); }

  // Runs keepassxc-cli with `input` on stdin and returns its stdout. With
  // `expectOk` a failure (or a missing program) is recorded as a test failure.
  QByteArray run(const QStringList& args, const QByteArray& input = {}, bool expectOk = true) const {
    const QString exe = QStandardPaths::findExecutable(QStringLiteral("keepassxc-cli"));
    if (exe.isEmpty()) {
      ADD_FAILURE() << "keepassxc-cli is not installed (Debian package keepassxc)";
      _lastExitCode = -1;
      return {};
    }
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), _dir.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), _dir.filePath(QStringLiteral(".config")));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(_dir.path());
    process.start(exe, args);
    process.write(input);
    process.closeWriteChannel();
    const bool finished = process.waitForFinished(120000);
    const QByteArray out = process.readAllStandardOutput();
    _lastError = process.readAllStandardError();
    _lastExitCode = finished ? process.exitCode() : -1;
    if (expectOk && _lastExitCode != 0) {
      ADD_FAILURE() << "keepassxc-cli " << args.join(QLatin1Char(' ')).toStdString()
                    << " failed: " << _lastError.toStdString();
    }
    return out;
  }
  int lastExitCode() const { return _lastExitCode; }
  // What the last run wrote to stderr (prompts, warnings, errors).
  const QByteArray& lastError() const { return _lastError; }
  bool lastRunOk() const { return _lastExitCode == 0; }

  void write(const QString& name, const QByteArray& bytes) const {
    QFile f(path(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << name.toStdString();
    f.write(bytes);
  }
  QByteArray read(const QString& name) const {
    QFile f(path(name));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
    return f.readAll();
  }

 private:
  QTemporaryDir _dir;
  mutable int _lastExitCode = 0;
  mutable QByteArray _lastError;
};

}  // namespace zentrel::test
