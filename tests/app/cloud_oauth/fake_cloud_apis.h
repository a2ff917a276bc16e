/*
 * Answers list, search, download and upload requests from item maps that a test fills with add and
 * can read or change through items. Both classes register handlers in their constructors, and an
 * upload writes back to the same map, so later requests see its result. FakeDropbox takes an
 * upload in one request, while FakeGraph first hands out an upload URL and stores the content when
 * it is PUT there. The handlers keep a pointer to their object, so it must stay in place and
 * outlive the last request served.
 */
#pragma once

// In-memory fakes of the Dropbox API and of the Graph drive endpoints on the
// fake HTTP server, checking bearer tokens with the fake authorization
// server.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QStringList>

#include "fake_http_server.h"
#include "fake_oauth_server.h"

namespace zentrel::test {

inline QByteArray compact(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }
// Bytes that are not a JSON object give an empty one, whose missing values then read as empty
// strings. A list_folder body that does not parse therefore lists the root.
inline QJsonObject parseObject(const QByteArray& b) { return QJsonDocument::fromJson(b).object(); }

class FakeDropbox {
 public:
  struct Item {
    QString id, name, parentId;  // parentId "" = root
    bool folder = false;
    QString rev;
    QByteArray content;
  };
  enum class ConflictShape { reason, conflictMember };

  // Each handler goes through guard, so the token is checked before the body is parsed. The inner
  // lambda may hold r by reference because guard calls it before returning.
  FakeDropbox(FakeHttpServer& server, FakeOAuthServer& oauth) : _oauth(oauth) {
    server.on("POST", QStringLiteral("/2/files/list_folder"), [this](const HttpRequest& r) { return guard(r, [&] { return list(r); }); });
    server.on("POST", QStringLiteral("/2/files/search_v2"), [this](const HttpRequest& r) { return guard(r, [&] { return search(r); }); });
    server.on("POST", QStringLiteral("/2/files/download"), [this](const HttpRequest& r) { return guard(r, [&] { return download(r); }); });
    server.on("POST", QStringLiteral("/2/files/upload"), [this](const HttpRequest& r) { return guard(r, [&] { return upload(r); }); });
  }

  // The id is the map key: adding an item with an id already present replaces the old item.
  // Listings come out in id order, not in the order of adding.
  void add(Item item) { _items.insert(item.id, item); }
  QMap<QString, Item>& items() { return _items; }
  // Null when no item has this path. The pointer leads into _items, so it must not be used after
  // that item is removed.
  const Item* byPath(const QString& path) const {
    for (const auto& i : _items) {
      if (pathOf(i).compare(path, Qt::CaseInsensitive) == 0) return &i;
    }
    return nullptr;
  }
  // Climbs the parents by recursion until an empty parentId. With folder F named Docs in the root,
  // a file a.txt whose parentId is F gives "/Docs/a.txt". The chain of parents must be in the map
  // and free of cycles, or the recursion does not end properly.
  QString pathOf(const Item& i) const {
    return (i.parentId.isEmpty() ? QString() : pathOf(_items[i.parentId])) + QLatin1Char('/') + i.name;
  }
  QJsonObject metadata(const Item& i) const {
    QJsonObject m{{".tag", i.folder ? "folder" : "file"}, {"id", i.id}, {"name", i.name},
                  {"path_display", pathOf(i)}, {"path_lower", pathOf(i).toLower()}};
    if (!i.folder) m.insert("rev", i.rev);
    return m;
  }
  // Only copied into the has_more field of list and search; the answers hold all matching items
  // either way.
  bool hasMore = false;
  // Selects which of two 409 bodies conflict sends: the tag nested under "reason", or a "conflict"
  // member directly in "error".
  ConflictShape conflictShape = ConflictShape::reason;
  // Downloads answer without the result header.
  bool dropResultHeader = false;

 private:
  template <typename F>
  HttpResponse guard(const HttpRequest& r, F f) {
    if (!_oauth.isAuthorized(r)) {
      return HttpResponse::json(401, R"({"error_summary":"expired_access_token/","error":{".tag":"expired_access_token"}})");
    }
    return f();
  }
  HttpResponse list(const HttpRequest& r) {
    // The path is compared with parentId, so a folder has to be named by its id, or by "" for the
    // root. A display path such as "/Docs" matches nothing and yields an empty list with status
    // 200.
    const QString path = parseObject(r.body).value("path").toString();
    QJsonArray entries;
    for (const auto& i : _items) {
      if (i.parentId == path) entries.append(metadata(i));
    }
    return HttpResponse::json(200, compact({{"entries", entries}, {"cursor", "c1"}, {"has_more", hasMore}}));
  }
  HttpResponse search(const HttpRequest& r) {
    const QString q = parseObject(r.body).value("query").toString();
    QJsonArray matches;
    for (const auto& i : _items) {
      if (i.name.contains(q, Qt::CaseInsensitive)) {
        matches.append(QJsonObject{{"match_type", QJsonObject{{".tag", "filename"}}},
                                   {"metadata", QJsonObject{{".tag", "metadata"}, {"metadata", metadata(i)}}}});
      }
    }
    return HttpResponse::json(200, compact({{"matches", matches}, {"has_more", hasMore}}));
  }
  HttpResponse download(const HttpRequest& r) {
    // The arguments travel as JSON in a header, since the body is left for file content. Here too
    // the path has to be an item id.
    const QString id = parseObject(r.header("Dropbox-API-Arg")).value("path").toString();
    if (!_items.contains(id)) {
      return HttpResponse::json(409, R"({"error_summary":"path/not_found/..","error":{".tag":"path","path":{".tag":"not_found"}}})");
    }
    HttpResponse out;
    out.status = 200;
    out.body = _items[id].content;
    out.headers.emplaceBack("Content-Type", "application/octet-stream");
    if (!dropResultHeader) out.headers.emplaceBack("dropbox-api-result", compact(metadata(_items[id])));
    return out;
  }
  HttpResponse conflict() {
    if (conflictShape == ConflictShape::reason) {
      return HttpResponse::json(409, R"({"error_summary":"path/conflict/file/..","error":{".tag":"path","reason":{".tag":"conflict","conflict":{".tag":"file"}},"upload_session_id":"x"}})");
    }
    return HttpResponse::json(409, R"({"error_summary":"path/conflict/file/.","error":{"conflict":{".tag":"file"}}})");
  }
  // Finds the item that the path names, lets the mode decide whether writing is allowed, then
  // stores the body under a new rev. A refused call returns before anything in the map changes.
  HttpResponse upload(const HttpRequest& r) {
    const QJsonObject arg = parseObject(r.header("Dropbox-API-Arg"));
    const QString path = arg.value("path").toString();
    const QJsonValue mode = arg.value("mode");
    Item* existing = nullptr;
    QString parentId;
    QString name;
    if (_items.contains(path)) {
      existing = &_items[path];
    } else {
      // A path that is no known id is read as "<parent id>/<name>". "F/a.txt" splits into parent F
      // and name a.txt, and "/a.txt" into the root and a.txt.
      const qsizetype slash = path.lastIndexOf('/');
      parentId = path.left(slash);
      name = path.mid(slash + 1);
      if (!parentId.isEmpty() && !_items.contains(parentId)) {
        return HttpResponse::json(409, R"({"error_summary":"path/not_found/.","error":{".tag":"path","reason":{".tag":"not_found"}}})");
      }
      for (auto& i : _items) {
        // Names in one folder are compared without case, so adding A.TXT beside a.txt is a
        // conflict.
        if (i.parentId == parentId && i.name.compare(name, Qt::CaseInsensitive) == 0) existing = &i;
      }
    }
    if (mode == QJsonValue("add")) {
      if (existing) return conflict();
      Item item{QStringLiteral("id:new%1").arg(++_counter), name, parentId, false, QString(), QByteArray()};
      // The pointer now leads to the stored copy, not to the local item, so the content and rev
      // set below reach the map.
      existing = &_items.insert(item.id, item).value();
    } else if (mode.isObject() && mode.toObject().value(".tag") == "update") {
      // An update has to name the rev the item has now; a stale rev or a missing item is a
      // conflict.
      if (!existing || existing->rev != mode.toObject().value("update").toString()) return conflict();
    } else if (mode != QJsonValue("overwrite") || !existing) {
      return HttpResponse::json(400, "Error in call to API function \"files/upload\": bad mode");
    }
    existing->content = r.body;
    // Ids and revs draw on one counter: a first added file becomes id:new1 with rev2, and
    // overwriting it gives rev3.
    existing->rev = QStringLiteral("rev%1").arg(++_counter);
    return HttpResponse::json(200, compact(metadata(*existing)));
  }

  FakeOAuthServer& _oauth;
  QMap<QString, Item> _items;
  int _counter = 0;
};

class FakeGraph {
 public:
  struct Item {
    QString id, name, parentId;  // parentId "" = root
    bool folder = false;
    // Independent of folder and true by default, so a folder needs it set to false or json reports
    // both facets.
    bool file = true;
    QByteArray content;
    int version = 1;
  };

  FakeGraph(FakeHttpServer& graph, FakeHttpServer& downloads, FakeOAuthServer& oauth)
      : _graph(graph), _downloads(downloads), _oauth(oauth) {
    graph.onPrefix("*", QStringLiteral("/v1.0/me/drive/"), [this](const HttpRequest& r) { return drive(r); });
    downloads.onPrefix("GET", QStringLiteral("/dl/"), [this](const HttpRequest& r) { return blob(r); });
    downloads.onPrefix("PUT", QStringLiteral("/up/"), [this](const HttpRequest& r) { return put(r); });
  }

  void add(Item item) { _items.insert(item.id, item); }
  QMap<QString, Item>& items() { return _items; }
  // Both tags carry the same version, which put raises when it replaces content. Item A at version
  // 1 has the eTag "{A},1" and the cTag "c:{A},1", quotes included.
  QString eTag(const Item& i) const { return QStringLiteral("\"{%1},%2\"").arg(i.id).arg(i.version); }
  QString cTag(const Item& i) const { return QStringLiteral("\"c:{%1},%2\"").arg(i.id).arg(i.version); }
  // Takes an id, unlike its namesake above, and starts at "/drive/root:". json passes the parent's
  // id, so an item reports the folder it lies in, not its own path.
  QString pathOf(const QString& id) const {
    if (id.isEmpty()) return QStringLiteral("/drive/root:");
    return pathOf(_items[id].parentId) + QLatin1Char('/') + _items[id].name;
  }
  QJsonObject json(const Item& i) const {
    QJsonObject o{{"id", i.id}, {"name", i.name}, {"eTag", eTag(i)}, {"cTag", cTag(i)},
                  {"parentReference", QJsonObject{{"driveId", "d"}, {"path", pathOf(i.parentId)}}}};
    if (i.folder) o.insert("folder", QJsonObject{{"childCount", 0}});
    if (i.file) o.insert("file", QJsonObject{{"mimeType", "application/octet-stream"}});
    return o;
  }
  // Status that the next PUT of content answers instead of storing (0: none).
  int putStatus = 0;
  QStringList issuedUploadUrls;

 private:
  HttpResponse drive(const HttpRequest& r) {
    if (!_oauth.isAuthorized(r)) return HttpResponse::json(401, R"({"error":{"code":"InvalidAuthenticationToken"}})");
    const QString rest = r.path().mid(QStringLiteral("/v1.0/me/drive/").size());
    const QStringList s = rest.split('/');
    if (r.method == "GET" && rest == QLatin1String("root/children")) return children(QString());
    if (r.method == "GET" && s.size() == 3 && s[0] == "items" && s[2] == "children") {
      if (!_items.contains(s[1])) return HttpResponse::json(404, R"({"error":{"code":"itemNotFound"}})");
      return children(s[1]);
    }
    if (r.method == "GET" && s.size() == 3 && s[0] == "items" && s[2] == "content") {
      if (!_items.contains(s[1])) return HttpResponse::json(404, R"({"error":{"code":"itemNotFound"}})");
      // Content is not sent here but by blob on the other server, which goes by the path alone and
      // asks for no token.
      return HttpResponse::text(302, "").withHeader("Location", (_downloads.baseUrl().toString() + "/dl/" + s[1] + "?tempauth=xyz").toUtf8());
    }
    if (r.method == "POST" && rest.endsWith(QLatin1String("/createUploadSession"))) return session(r, rest);
    return HttpResponse::json(400, R"({"error":{"code":"invalidRequest"}})");
  }
  HttpResponse children(const QString& parent) {
    QJsonArray value;
    for (const auto& i : _items) {
      if (i.parentId == parent) value.append(json(i));
    }
    return HttpResponse::json(200, compact({{"value", value}}));
  }
  HttpResponse blob(const HttpRequest& r) {
    const QString id = r.path().mid(4);
    if (!_items.contains(id)) return HttpResponse::text(404, "");
    HttpResponse out = HttpResponse::text(200, _items[id].content);
    out.headers.emplaceBack("ETag", eTag(_items[id]).toUtf8());
    out.headers.emplaceBack("CTag", cTag(_items[id]).toUtf8());
    return out;
  }
  // Checks the request and remembers what the upload will replace or create; no item changes until
  // put receives the content.
  HttpResponse session(const HttpRequest& r, const QString& rest) {
    const QJsonObject item = parseObject(r.body).value("item").toObject();
    QString target;  // id of the item to replace, or "new:<parent>/<name>"
    const QString prefix = rest.left(rest.size() - QStringLiteral("/createUploadSession").size());
    if (prefix.startsWith(QLatin1String("items/")) && !prefix.contains(':')) {
      const QString id = prefix.mid(6);
      if (!_items.contains(id)) return HttpResponse::json(404, R"({"error":{"code":"itemNotFound"}})");
      // The header is optional, but when present it must hold the cTag; the eTag of the same item
      // is answered with 412.
      if (r.hasHeader("if-match") && QString::fromUtf8(r.header("if-match")) != cTag(_items[id])) {
        return HttpResponse::json(412, R"({"error":{"code":"resourceModified","message":"ETag does not match"}})");
      }
      if (item.value("@microsoft.graph.conflictBehavior") != "replace") return HttpResponse::json(400, "{}");
      target = id;
    } else {
      // items/<F>:/<name>: or root:/<name>:
      QString parent;
      QString name;
      if (prefix.startsWith(QLatin1String("root:/"))) {
        name = prefix.mid(6).chopped(1);
      } else {
        // For "items/F:/a.txt:" spec is "F:/a.txt:", which gives parent F and, without the closing
        // colon, name a.txt.
        const QString spec = prefix.mid(6);
        parent = spec.left(spec.indexOf(QLatin1String(":/")));
        name = spec.mid(parent.size() + 2).chopped(1);
        if (!_items.contains(parent)) return HttpResponse::json(404, R"({"error":{"code":"itemNotFound"}})");
      }
      if (item.value("@microsoft.graph.conflictBehavior") != "fail" || item.value("name") != name) {
        return HttpResponse::json(400, "{}");
      }
      for (const auto& i : _items) {
        if (i.parentId == parent && i.name == name) return HttpResponse::json(409, R"({"error":{"code":"nameAlreadyExists"}})");
      }
      // put splits this at the first slash after "new:", so the parent id must not contain one. A
      // file in the root becomes "new:/a.txt", with an empty parent.
      target = QStringLiteral("new:") + parent + QLatin1Char('/') + name;
    }
    const QString secret = QStringLiteral("sess%1").arg(++_counter);
    _sessions.insert(secret, target);
    const QString url = _downloads.baseUrl().toString() + "/up/" + secret + "?sig=upload-secret-" + secret;
    issuedUploadUrls << url;
    return HttpResponse::json(200, compact({{"uploadUrl", url}, {"expirationDateTime", "2030-01-01T00:00:00Z"}}));
  }
  HttpResponse put(const HttpRequest& r) {
    const QString secret = r.path().mid(4);
    // The session name in the URL is what admits the request; sending a bearer token along is
    // refused.
    if (!_sessions.contains(secret) || r.hasHeader("Authorization")) return HttpResponse::json(401, "{}");
    // The whole content has to come in one request: 5 bytes need "bytes 0-4/5".
    const QByteArray range = "bytes 0-" + QByteArray::number(r.body.size() - 1) + "/" + QByteArray::number(r.body.size());
    if (r.header("Content-Range") != range) return HttpResponse::json(400, R"({"error":{"code":"invalidRange"}})");
    // Nothing here resets putStatus, and the session is not yet taken, so the same URL works once
    // the test sets it back to 0.
    if (putStatus) return HttpResponse::json(putStatus, R"({"error":{"code":"preconditionFailed"}})");
    // Taking the session removes it, so a second PUT to the same URL gets 401.
    const QString target = _sessions.take(secret);
    Item* item = nullptr;
    if (target.startsWith(QLatin1String("new:"))) {
      const QString spec = target.mid(4);
      Item fresh;
      fresh.id = QStringLiteral("NEW%1").arg(++_counter);
      fresh.name = spec.mid(spec.indexOf('/') + 1);
      fresh.parentId = spec.left(spec.indexOf('/'));
      item = &_items.insert(fresh.id, fresh).value();
    } else {
      item = &_items[target];
      item->version += 1;
    }
    item->content = r.body;
    return HttpResponse::json(201, compact(json(*item)));
  }

  FakeHttpServer& _graph;
  FakeHttpServer& _downloads;
  FakeOAuthServer& _oauth;
  QMap<QString, Item> _items;
  QMap<QString, QString> _sessions;
  int _counter = 0;
};

}  // namespace zentrel::test
