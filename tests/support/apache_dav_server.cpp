/*
 * Runs a real Apache with WebDAV on the loopback address, for tests that need a true server.
 * start() builds a temporary directory with two served trees, one behind Basic and one behind
 * Digest authentication, writes the password files, and has launch() write the configuration,
 * start the process and wait until the port accepts connections. Tests can then place and read
 * files directly on disk and see from the access log which requests arrived. The directory exists
 * only once start() has made it, so the roots and the log must not be asked for earlier. The
 * destructor stops the server.
 */
#include "apache_dav_server.h"

#include <grp.h>
#include <signal.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace zentrel::test {

namespace {

// Module name and file name, which launch() turns into LoadModule lines. A directive in the
// configuration whose module is not loaded keeps Apache from starting, so a new directive may need
// an entry here.
const char* kModules[][2] = {
    {"mpm_event_module", "mod_mpm_event.so"},   {"authz_core_module", "mod_authz_core.so"},
    {"authz_user_module", "mod_authz_user.so"}, {"authn_core_module", "mod_authn_core.so"},
    {"authn_file_module", "mod_authn_file.so"}, {"auth_basic_module", "mod_auth_basic.so"},
    {"auth_digest_module", "mod_auth_digest.so"}, {"alias_module", "mod_alias.so"},
    {"dav_module", "mod_dav.so"},               {"dav_fs_module", "mod_dav_fs.so"},
};

// Listening on port 0 lets the system choose an unused port. Returns 0 if that fails, which
// launch() takes as an error.
quint16 freePort() {
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
  const quint16 port = probe.serverPort();
  probe.close();
  return port;
}

bool writeText(const QString& path, const QByteArray& text) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  // A write that stores only part of the text counts as failed.
  return f.write(text) == text.size();
}

}  // namespace

ApacheDavServer::ApacheDavServer() = default;

ApacheDavServer::~ApacheDavServer() { stop(); }

// Returns false so that callers can report and leave in one statement. The text also steers
// start(), which searches it to decide about another try.
bool ApacheDavServer::fail(const QString& message) {
  _error = message;
  return false;
}

// The port is chosen anew at each launch, so take the URLs only after start() has succeeded.
QUrl ApacheDavServer::basicUrl() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/dav/").arg(_port)); }
QUrl ApacheDavServer::digestUrl() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/digest/").arg(_port)); }
QString ApacheDavServer::basicRoot() const { return _dir->path() + QStringLiteral("/basic"); }
QString ApacheDavServer::digestRoot() const { return _dir->path() + QStringLiteral("/digest"); }

// Started as root, Apache serves requests as www-data, which could not write to files and
// directories owned by root. Otherwise the server runs as the same user as the test and nothing
// has to change.
void ApacheDavServer::handOverToServerUser(const QString& path) const {
  if (!_asRoot) return;
  const passwd* user = getpwnam("www-data");
  const group* grp = getgrnam("www-data");
  if (!user || !grp) return;
  auto own = [&](const QString& p) {
    if (::chown(QFile::encodeName(p).constData(), user->pw_uid, grp->gr_gid) != 0) {
      // Left to the server to report (it cannot write there).
    }
  };
  own(path);
  if (QFileInfo(path).isDir()) {
    QDirIterator it(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) own(it.next());
  }
}

bool ApacheDavServer::start() {
  // With a list of directories given, Qt searches these instead of PATH, which often lacks
  // /usr/sbin for ordinary users.
  const QString apache = QStandardPaths::findExecutable(QStringLiteral("apache2"), {"/usr/sbin", "/usr/bin"});
  const QString htpasswd = QStandardPaths::findExecutable(QStringLiteral("htpasswd"), {"/usr/bin", "/usr/sbin"});
  if (apache.isEmpty()) return fail(QStringLiteral("apache2 is missing (scripts/install-deps.sh)"));
  if (htpasswd.isEmpty()) return fail(QStringLiteral("htpasswd is missing (apache2-utils, scripts/install-deps.sh)"));

  _dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/zentrel-dav-XXXXXX"));
  if (!_dir->isValid()) return fail(QStringLiteral("no temporary directory"));
  _asRoot = ::geteuid() == 0;
  const QString d = _dir->path();
  // The configuration names all of these: two served trees, and places for the pid file, the lock
  // database and the logs.
  for (const char* sub : {"basic", "digest", "run", "lock", "logs"}) QDir(d).mkpath(QString::fromLatin1(sub));
  ::chmod(QFile::encodeName(d).constData(), 0755);

  QProcess users;
  // The options make htpasswd create the file and take the password from the command line, so it
  // does not stop to ask for it.
  users.start(htpasswd, {QStringLiteral("-bc"), d + QStringLiteral("/htpasswd"), QString::fromLatin1(kUser),
                         QString::fromUtf8(kPassword)});
  if (!users.waitForFinished(20000) || users.exitCode() != 0) {
    return fail(QStringLiteral("htpasswd failed: ") + QString::fromUtf8(users.readAllStandardError()));
  }
  // The htdigest format is user:realm:hash, with the MD5 taken over user:realm:password. The realm
  // is part of the hash, so AuthName in the configuration must be the same kDigestRealm or no
  // login would match.
  const QByteArray digestLine = QByteArray(kUser) + ':' + kDigestRealm + ':' +
                                QCryptographicHash::hash(QByteArray(kUser) + ':' + kDigestRealm + ':' + kPassword,
                                                         QCryptographicHash::Md5)
                                    .toHex() +
                                '\n';
  if (!writeText(d + QStringLiteral("/htdigest"), digestLine)) return fail(QStringLiteral("cannot write htdigest"));

  // Another server may take the free port before Apache binds it: then again
  // with another one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (launch(apache)) return true;
    // Another port cures only this error, so anything else ends the attempts at once. After the
    // third try the last message stays as the error.
    if (!_error.contains(QStringLiteral("Address already in use"))) return false;
  }
  return false;
}

// Takes finished lines, hashed by the caller and without a line end, one in the format of each
// file. Answers false before start() has made the directory.
bool ApacheDavServer::addUser(const QByteArray& htpasswdLine, const QByteArray& htdigestLine) const {
  if (!_dir) return false;
  for (const auto& [name, line] : {std::pair{"/htpasswd", htpasswdLine}, std::pair{"/htdigest", htdigestLine}}) {
    QFile f(_dir->path() + QLatin1String(name));
    if (!f.open(QIODevice::Append)) return false;
    // One more than the line, for the line end.
    if (f.write(line + '\n') != line.size() + 1) return false;
  }
  return true;
}

bool ApacheDavServer::launch(const QString& apache) {
  const QString d = _dir->path();
  _port = freePort();
  if (_port == 0) return fail(QStringLiteral("no free port"));
  const QByteArray root = QFile::encodeName(d);
  QByteArray conf;
  conf += "ServerRoot \"" + root + "\"\n";
  conf += "DefaultRuntimeDir \"" + root + "/run\"\n";
  conf += "PidFile \"" + root + "/run/httpd.pid\"\n";
  conf += "Listen 127.0.0.1:" + QByteArray::number(_port) + "\n";
  conf += "ServerName 127.0.0.1\n";
  for (const auto& m : kModules) {
    conf += QByteArray("LoadModule ") + m[0] + " /usr/lib/apache2/modules/" + m[1] + "\n";
  }
  // Must name the same account as handOverToServerUser(). Only a server started as root can change
  // to another user.
  if (_asRoot) conf += "User www-data\nGroup www-data\n";
  conf += "ErrorLog \"" + root + "/logs/error.log\"\n";
  // Method, path and final status, for example "GET /dav/a.txt 200". requestLog() relies on this
  // form to find its own line.
  conf += "LogFormat \"%m %U %>s\" requests\n";
  conf += "CustomLog \"" + root + "/logs/requests.log\" requests\n";
  // A path prefix for the lock files and not a directory. The server's user has to be able to
  // write there, or LOCK requests fail.
  conf += "DavLockDB \"" + root + "/lock/DavLock\"\n";
  // Idle connections stay open long: a client that waits for a body the
  // server never sends (as after a HEAD) hangs instead of passing slowly.
  conf += "Timeout 30\nKeepAlive On\nKeepAliveTimeout 300\n";
  conf += "Alias /dav \"" + root + "/basic\"\n";
  conf += "<Directory \"" + root + "/basic\">\n  Dav On\n  AuthType Basic\n  AuthName \"" + kBasicRealm +
          "\"\n  AuthBasicProvider file\n  AuthUserFile \"" + root + "/htpasswd\"\n  Require valid-user\n</Directory>\n";
  conf += "Alias /digest \"" + root + "/digest\"\n";
  // A nonce lasts 2 seconds here. A client that goes on using it longer is answered with a new one
  // and has to authenticate again, so tests can reach that case quickly.
  conf += "<Directory \"" + root + "/digest\">\n  Dav On\n  AuthType Digest\n  AuthName \"" + kDigestRealm +
          "\"\n  AuthDigestDomain /digest/\n  AuthDigestProvider file\n  AuthUserFile \"" + root +
          "/htdigest\"\n  AuthDigestNonceLifetime 2\n  Require valid-user\n</Directory>\n";
  if (!writeText(d + QStringLiteral("/httpd.conf"), conf)) return fail(QStringLiteral("cannot write httpd.conf"));
  // Comes after the last file is written and before the server starts, so that everything in the
  // directory changes hands.
  handOverToServerUser(d);

  _process.setProgram(apache);
  // Without FOREGROUND Apache would detach and the started process would end. The state check
  // below, stop() and the death signal all need it to stay.
  _process.setArguments({QStringLiteral("-f"), d + QStringLiteral("/httpd.conf"), QStringLiteral("-DFOREGROUND")});
  _process.setProcessChannelMode(QProcess::MergedChannels);
  // A test that is killed or crashes takes its server along.
  _process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
  _process.start();
  if (!_process.waitForStarted(10000)) return fail(QStringLiteral("apache2 did not start"));

  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 20000) {
    // Checked in each round, so a server that gave up is reported at once with its reason instead
    // of after 20 seconds.
    if (_process.state() == QProcess::NotRunning) {
      QFile log(d + QStringLiteral("/logs/error.log"));
      log.open(QIODevice::ReadOnly);
      // Start-up errors may be on the console or in the error log, so both go into the message.
      // This is where start() finds "Address already in use".
      return fail(QStringLiteral("apache2 ended: ") + QString::fromUtf8(_process.readAll()) +
                  QString::fromUtf8(log.readAll()));
    }
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, _port);
    if (probe.waitForConnected(200)) {
      probe.disconnectFromHost();
      return true;
    }
    QThread::msleep(50);
  }
  return fail(QStringLiteral("apache2 did not accept connections"));
}

// Does nothing when no server runs, so the destructor may call it after an explicit stop. Apache
// gets 10 seconds to end by itself before it is killed.
void ApacheDavServer::stop() {
  if (_process.state() == QProcess::NotRunning) return;
  _process.terminate();  // SIGTERM to the server's own process: it stops its children
  if (!_process.waitForFinished(10000)) {
    _process.kill();
    _process.waitForFinished(5000);
  }
}

bool ApacheDavServer::writeFile(const QString& root, const QString& relativePath, const QByteArray& bytes) const {
  const QString path = root + QLatin1Char('/') + relativePath;
  QDir().mkpath(QFileInfo(path).path());
  if (!writeText(path, bytes)) return false;
  ::chmod(QFile::encodeName(path).constData(), 0644);
  // The whole containing directory is handed over, because creating, replacing or deleting a file
  // in it takes write access to the directory and not just to the file.
  handOverToServerUser(QFileInfo(path).path());
  return true;
}

// A file that cannot be opened and an empty one both give empty bytes. Use exists() to tell them
// apart.
QByteArray ApacheDavServer::readFile(const QString& root, const QString& relativePath) const {
  QFile f(root + QLatin1Char('/') + relativePath);
  if (!f.open(QIODevice::ReadOnly)) return QByteArray();
  return f.readAll();
}

bool ApacheDavServer::exists(const QString& root, const QString& relativePath) const {
  return QFileInfo::exists(root + QLatin1Char('/') + relativePath);
}

QStringList ApacheDavServer::readRequestLog() const {
  QFile f(_dir->path() + QStringLiteral("/logs/requests.log"));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList ApacheDavServer::requestLog() const {
  // Apache writes a request's line after sending the answer, so the client
  // may be faster than the log: send a request of our own and wait for its
  // line (and a moment for lines of other connections).
  const QString path = QStringLiteral("/log-sync/") + QString::number(++_syncs);
  // No Alias covers this path, hence the 404. The counter makes each path new, so a line from an
  // earlier call cannot be taken for this one.
  const QString expected = QStringLiteral("GET ") + path + QStringLiteral(" 404");
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, _port);
  if (socket.waitForConnected(5000)) {
    // HTTP/1.0 without keep-alive makes the server close the connection after its answer, which
    // ends the loop below. A kept connection would stay open for up to 300 seconds.
    socket.write("GET " + path.toLatin1() + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    socket.waitForBytesWritten(5000);
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000)) socket.readAll();
  }
  QElapsedTimer timer;
  // If the line does not turn up within 10 seconds, the log is returned as it stands.
  timer.start();
  while (!readRequestLog().contains(expected) && timer.elapsed() < 10000) QThread::msleep(10);
  QThread::msleep(50);
  QStringList out;
  for (const QString& line : readRequestLog()) {
    // Leaves out the synchronizing requests, so callers see only their own and the counts do not
    // shift with each call.
    if (!line.startsWith(QStringLiteral("GET /log-sync/"))) out << line;
  }
  return out;
}

void ApacheDavServer::markLog() { _logMark = requestLog().size(); }

// The mark is a number of lines: with 5 at the mark and 7 now, the last 2 are returned, and with
// none added the list is empty.
QStringList ApacheDavServer::requestLogSinceMark() const { return requestLog().mid(_logMark); }

}  // namespace zentrel::test
