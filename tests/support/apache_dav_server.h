#pragma once

// A real Apache mod_dav server on 127.0.0.1 for tests, run from a
// configuration generated in a temporary directory: one folder with Basic
// authentication at /dav/ and one with Digest authentication at /digest/
// (nonces live 2 seconds), both for the same user. Every request is logged
// as "<method> <path> <status>" in a file the tests read.

#include <memory>

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

namespace zentrel::test {

class ApacheDavServer {
 public:
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "s3cr\xc3\xa9t pw";  // "s3crét pw"
  static constexpr const char* kBasicRealm = "zentrel basic";
  static constexpr const char* kDigestRealm = "zentrel digest";

  ApacheDavServer();
  ~ApacheDavServer();
  ApacheDavServer(const ApacheDavServer&) = delete;
  ApacheDavServer& operator=(const ApacheDavServer&) = delete;

  // Writes the configuration and the user files, starts Apache and waits
  // until it accepts connections. False (with the reason in error()) when
  // apache2 or htpasswd is missing or the server does not come up.
  bool start();
  void stop();
  const QString& error() const { return _error; }

  quint16 port() const { return _port; }
  // "http://127.0.0.1:<port>/dav/" and ".../digest/".
  QUrl basicUrl() const;
  QUrl digestUrl() const;
  // The folders behind them on disk.
  QString basicRoot() const;
  QString digestRoot() const;

  // One more user for both folders, from its lines as htpasswd and htdigest
  // files hold them ("name:{SHA}…", "name:realm:md5-hex"), so that a test
  // can give a password it never hands to another program. The server reads
  // the files on every request.
  bool addUser(const QByteArray& htpasswdLine, const QByteArray& htdigestLine) const;

  // Writes a file below a root (creating folders); mode 0644.
  bool writeFile(const QString& root, const QString& relativePath, const QByteArray& bytes) const;
  QByteArray readFile(const QString& root, const QString& relativePath) const;
  bool exists(const QString& root, const QString& relativePath) const;

  // The request log lines ("PUT /dav/db.kdbx 412") of every request answered
  // so far.
  QStringList requestLog() const;
  // The lines logged after the last call of markLog().
  void markLog();
  QStringList requestLogSinceMark() const;

 private:
  bool fail(const QString& message);
  // Writes the configuration for a free port and runs the server.
  bool launch(const QString& apache);
  QStringList readRequestLog() const;
  void handOverToServerUser(const QString& path) const;

  std::unique_ptr<QTemporaryDir> _dir;
  QProcess _process;
  quint16 _port = 0;
  qsizetype _logMark = 0;
  mutable int _syncs = 0;
  bool _asRoot = false;
  QString _error;
};

}  // namespace zentrel::test
