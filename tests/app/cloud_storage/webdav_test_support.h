#pragma once

// Helpers of the WebDAV tests: a sign-in answer for a server login and the
// multistatus documents servers send.

#include <QByteArray>
#include <QString>

#include "app/cloud_storage/webdav/webdav_provider.h"
#include "cloud_storage_test_support.h"

namespace zentrel::test {

inline PromptUserCallback answerServerLogin(QString url, QString user, QString password) {
  return [url, user, password](UserAuthenticationPrompt prompt) -> QCoro::Task<void> {
    EXPECT_TRUE(prompt.dataAs<UrlUsernamePasswordPromptData>()) << "the WebDAV sign-in asks for a server login";
    prompt.result(std::make_shared<UrlUsernamePasswordResult>(url, user, password));
    co_return;
  };
}

// One DAV: response with the given resourcetype content, "D:" prefixed.
inline QByteArray davResponse(const QByteArray& href, const QByteArray& resourceType) {
  return "<D:response><D:href>" + href +
         "</D:href><D:propstat><D:prop><D:getetag>\"1\"</D:getetag>" + resourceType +
         "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

inline QByteArray multistatus(const QByteArray& responses) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">" + responses +
         "</D:multistatus>";
}

inline const QByteArray kCollection = "<D:resourcetype><D:collection/></D:resourcetype>";
inline const QByteArray kFile = "<D:resourcetype/>";

inline QStringList idsOf(const SearchResponse& response) {
  QStringList out;
  for (const auto& e : response.results) out << e.id();
  return out;
}

}  // namespace zentrel::test
