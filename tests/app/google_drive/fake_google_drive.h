/*
 * Answers Drive requests from one map of files keyed by id, which tests fill and inspect directly.
 * Each request passes the token check before its handler runs, so a refused one changes neither
 * the map nor the recorded queries and creates. Uploads arriving over HTTP end in the same two
 * methods that tests call to add or change a file, which keeps version and modification time
 * consistent for both. The handlers hold a pointer to this object, so it has to stay at its
 * address for as long as the server may call them.
 */
#pragma once

// An in-memory Drive v3 on the fake HTTP server: files.list for the parent
// and name queries, files.get of fields or media, media update and multipart
// create; bearer tokens are checked with the fake authorization server.

#include <optional>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QStringList>

#include "fake_http_server.h"
#include "fake_oauth_server.h"

namespace zentrel::test {

class FakeGoogleDrive {
 public:
  struct File {
    QString id;
    QString name;
    QString mimeType = QStringLiteral("application/octet-stream");
    // Empty means the file lies at the top: a listing of 'root' finds it without an explicit
    // parent.
    QStringList parents;
    QByteArray content;
    qint64 version = 1;
    QString modifiedTime;
    bool trashed = false;

    // Returns by value so that the setters below can be chained on the temporary; add() takes its
    // own copy before that temporary ends.
    static File named(QString id, QString name) {
      File f;
      f.id = std::move(id);
      f.name = std::move(name);
      return f;
    }
    File& mime(QString type) { mimeType = std::move(type); return *this; }
    File& folder() { return mime(QStringLiteral("application/vnd.google-apps.folder")); }
    File& in(QString parent) { parents << std::move(parent); return *this; }
    // Sets the version outright instead of counting it up: holding(bytes, 7) followed by one
    // change gives version 8.
    File& holding(QByteArray bytes, qint64 atVersion = 1) { content = std::move(bytes); version = atVersion; return *this; }
    File& inTrash() { trashed = true; return *this; }
  };
  struct Upload {
    QJsonObject metadata;
    QByteArray media;
  };

  FakeGoogleDrive(FakeHttpServer& server, FakeOAuthServer& oauth) : _oauth(oauth) {
    // This prefix covers the bare collection as well as a single file, and get() tells them apart
    // by the path.
    server.onPrefix("GET", QStringLiteral("/drive/v3/files"), [this](const HttpRequest& r) { return guard(r, [&] { return get(r); }); });
    server.onPrefix("PATCH", QStringLiteral("/upload/drive/v3/files/"), [this](const HttpRequest& r) { return guard(r, [&] { return update(r); }); });
    server.on("POST", QStringLiteral("/upload/drive/v3/files"), [this](const HttpRequest& r) { return guard(r, [&] { return create(r); }); });
  }

  void add(File file) {
    // A time set by the test is kept. Adding an id that is already present replaces the earlier
    // file.
    if (file.modifiedTime.isEmpty()) file.modifiedTime = nextTime();
    files.insert(file.id, file);
  }
  // Another device writes the file: new content, the next version.
  void changeElsewhere(const QString& id, const QByteArray& content) {
    // Indexing would insert an empty file for an unknown id, so update() looks the id up before it
    // calls this.
    File& f = files[id];
    f.content = content;
    f.version += 1;
    f.modifiedTime = nextTime();
  }

  // Ordered by id, which is also the order of the results in a listing.
  QMap<QString, File> files;
  std::optional<QString> nextPageToken;  // given with every listing
  QStringList queries;                   // the q of every listing
  QList<Upload> creates;                 // every multipart create, decoded

 private:
  template <typename F>
  HttpResponse guard(const HttpRequest& r, F f) {
    // The handler f runs only after this check, so an unauthorized listing is not even recorded in
    // queries.
    if (!_oauth.isAuthorized(r)) return error(401, QStringLiteral("Request had invalid authentication credentials."));
    return f();
  }
  static HttpResponse error(int status, const QString& message) {
    QJsonObject e{{"code", status}, {"message", message}};
    return HttpResponse::json(status, QJsonDocument(QJsonObject{{"error", e}}).toJson(QJsonDocument::Compact));
  }
  // A counter stands in for the clock: the first call ends in 10:00:01.000Z, the second in
  // 10:00:02.000Z.
  QString nextTime() { return QStringLiteral("2026-03-01T10:00:%1.000Z").arg(++_clock % 60, 2, 10, QLatin1Char('0')); }

  static QJsonObject fields(const File& f, const QString& wanted) {
    const QJsonObject all{{"kind", "drive#file"}, {"id", f.id}, {"name", f.name}, {"mimeType", f.mimeType},
                          {"version", QString::number(f.version)}, {"modifiedTime", f.modifiedTime}};
    // Without a fields parameter the answer has no version or modifiedTime, so a client that needs
    // them must ask by name.
    if (wanted.isEmpty()) return QJsonObject{{"kind", "drive#file"}, {"id", f.id}, {"name", f.name}, {"mimeType", f.mimeType}};
    QJsonObject out;
    // An unknown name yields an undefined value, and inserting that leaves the key out of the
    // answer.
    for (const QString& name : wanted.split(QLatin1Char(','))) out.insert(name, all.value(name));
    return out;
  }
  static QString unescape(QString text) {
    // Drops the backslash and keeps the character after it, in a single pass: O\'Brien becomes
    // O'Brien, and a doubled backslash becomes one.
    static const QRegularExpression escaped(QStringLiteral(R"(\\(.))"));
    return text.replace(escaped, QStringLiteral("\\1"));
  }

  HttpResponse list(const HttpRequest& r) {
    const QString q = r.query().queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded);
    queries << q;
    // Both patterns must match the whole query. The group takes a backslash together with the next
    // character, so an escaped quote does not end the value.
    static const QRegularExpression parent(QStringLiteral(R"(^'((?:[^'\\]|\\.)*)' in parents and trashed = false$)"));
    static const QRegularExpression name(QStringLiteral(R"(^name contains '((?:[^'\\]|\\.)*)' and trashed = false$)"));
    QJsonArray out;
    const auto pm = parent.match(q);
    const auto nm = name.match(q);
    // Any other form of query is refused, which makes a wrongly rendered query fail the test
    // instead of returning an empty list.
    if (!pm.hasMatch() && !nm.hasMatch()) return error(400, QStringLiteral("Invalid Value"));
    for (const File& f : files) {
      if (f.trashed) continue;
      const bool hit = pm.hasMatch()
                           ? (f.parents.contains(unescape(pm.captured(1))) ||
                              (unescape(pm.captured(1)) == QLatin1String("root") && f.parents.isEmpty()))
                           : f.name.contains(unescape(nm.captured(1)), Qt::CaseInsensitive);
      if (hit) out.append(fields(f, {}));
    }
    QJsonObject body{{"kind", "drive#fileList"}, {"incompleteSearch", false}, {"files", out}};
    if (nextPageToken) body.insert("nextPageToken", *nextPageToken);
    return HttpResponse::json(200, QJsonDocument(body).toJson(QJsonDocument::Compact));
  }
  HttpResponse get(const HttpRequest& r) {
    const QString path = r.path();
    if (path == QLatin1String("/drive/v3/files")) return list(r);
    const QString id = path.mid(QStringLiteral("/drive/v3/files/").size());
    if (!files.contains(id)) return error(404, QStringLiteral("File not found: ") + id + QLatin1Char('.'));
    const File& f = files[id];
    // Media answers carry only the bytes; the version has to come from a separate request.
    if (r.query().queryItemValue(QStringLiteral("alt"), QUrl::FullyDecoded) == QLatin1String("media")) {
      return HttpResponse{200, {}, {{"Content-Type", "application/octet-stream"}}, f.content};
    }
    return HttpResponse::json(200, QJsonDocument(fields(f, r.query().queryItemValue(QStringLiteral("fields"), QUrl::FullyDecoded)))
                                       .toJson(QJsonDocument::Compact));
  }
  HttpResponse update(const HttpRequest& r) {
    if (r.query().queryItemValue(QStringLiteral("uploadType"), QUrl::FullyDecoded) != QLatin1String("media")) return error(400, "uploadType");
    const QString id = r.path().mid(QStringLiteral("/upload/drive/v3/files/").size());
    if (!files.contains(id)) return error(404, QStringLiteral("File not found: ") + id + QLatin1Char('.'));
    changeElsewhere(id, r.body);
    return HttpResponse::json(200, QJsonDocument(fields(files[id], r.query().queryItemValue(QStringLiteral("fields"), QUrl::FullyDecoded)))
                                       .toJson(QJsonDocument::Compact));
  }
  HttpResponse create(const HttpRequest& r) {
    if (r.query().queryItemValue(QStringLiteral("uploadType"), QUrl::FullyDecoded) != QLatin1String("multipart")) return error(400, "uploadType");
    const QByteArray type = r.header("Content-Type");
    const qsizetype at = type.indexOf("boundary=");
    if (!type.startsWith("multipart/related") || at < 0) return error(400, QStringLiteral("not multipart/related"));
    // Takes everything after the nine characters of "boundary=" literally, so the boundary must be
    // unquoted and last in the header.
    const QByteArray boundary = "--" + type.mid(at + 9);
    // Split the body at the boundary lines.
    QList<QByteArray> sections;
    qsizetype from = r.body.indexOf(boundary);
    while (from >= 0) {
      const qsizetype start = from + boundary.size();
      // Two dashes right after the boundary mark the end of the body.
      if (r.body.mid(start, 2) == "--") break;
      const qsizetype next = r.body.indexOf("\r\n" + boundary, start);
      if (next < 0) return error(400, QStringLiteral("unterminated part"));
      // Skips the line break after the boundary and stops before the one that precedes the next.
      // With boundary "--b" and body "--b\r\nX\r\n--b--", start is 3 and next is 6, which leaves
      // "X"; from then becomes 8.
      sections << r.body.mid(start + 2, next - start - 2);
      from = next + 2;
    }
    // The order counts: the JSON metadata comes first, the content second.
    if (sections.size() != 2) return error(400, QStringLiteral("expected two parts"));
    const auto bodyOf = [](const QByteArray& s) { return s.mid(s.indexOf("\r\n\r\n") + 4); };
    Upload upload{QJsonDocument::fromJson(bodyOf(sections[0])).object(), bodyOf(sections[1])};
    creates << upload;
    File f;
    f.id = QStringLiteral("new-") + QString::number(++_created);
    f.name = upload.metadata.value("name").toString();
    for (const auto& p : upload.metadata.value("parents").toArray()) f.parents << p.toString();
    f.content = upload.media;
    add(f);
    // Reads the file back from the map, because add() stamped the time on its own copy and f still
    // has none.
    return HttpResponse::json(201, QJsonDocument(fields(files[f.id], r.query().queryItemValue(QStringLiteral("fields"), QUrl::FullyDecoded)))
                                       .toJson(QJsonDocument::Compact));
  }

  FakeOAuthServer& _oauth;
  int _clock = 0;
  int _created = 0;
};

}  // namespace zentrel::test
