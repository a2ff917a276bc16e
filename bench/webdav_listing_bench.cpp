// Timing tool for a large WebDAV folder listing (not a test). The folder
// holds 40,000 files with long names, as a shared archive folder can; the
// server on 127.0.0.1 answers the PROPFIND with the whole multistatus at
// once. Each run lists the folder through the provider while a 1 ms timer
// measures how long the event loop was away.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include "app/cloud_storage/webdav/webdav_provider.h"
#include "app/utils/path_utils.h"
#include "fake_http_server.h"

namespace {

using namespace zentrel;

// Credentials in memory: the benchmark signs in to its own server.
class MemoryHelper : public CloudStorageHelperBase {
 public:
  // The key is ignored here and in the two methods below: there is a single slot, which is enough
  // for the one provider this program creates.
  QCoro::Task<std::optional<QString>> loadCredentials(QString) override { co_return stored; }
  QCoro::Task<void> saveCredentials(QString, QString credentials) override {
    stored = credentials;
    co_return;
  }
  QCoro::Task<void> removeCredentials(QString) override {
    stored.reset();
    co_return;
  }
  PathUtils& pathUtils() const override { return PathUtils::instance(); }
  // Empty until credentials are saved, and lost when the program ends.
  std::optional<QString> stored;
};

// Writes one response for the folder itself and then one per file, so a count of 40,000 gives
// 40,001 responses. The provider has to leave the folder out to arrive at the expected number.
QByteArray listingOf(int count) {
  QByteArray out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
  const auto response = [&](const QByteArray& href, bool folder) {
    out += "<D:response><D:href>" + href +
           "</D:href><D:propstat><D:prop><D:getlastmodified>Mon, 01 Jan 2024 00:00:00 GMT</D:getlastmodified>"
           "<D:getetag>\"5f3a-61c2b1e4a8c00\"</D:getetag><D:getcontenttype>application/octet-stream"
           "</D:getcontenttype>" +
           (folder ? QByteArray("<D:resourcetype><D:collection/></D:resourcetype>") : QByteArray("<D:resourcetype/>")) +
           "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n";
  };
  response("/dav/archive/", true);
  for (int i = 0; i < count; ++i) {
    // The name is percent-encoded as a server sends it: for i = 7 the href ends in
    // "backup%207%20of%20the%20year.kdbx", which decodes to "backup 7 of the year.kdbx".
    response("/dav/archive/team%20vault%20backup%20" + QByteArray::number(i) + "%20of%20the%20year.kdbx", false);
  }
  return out + "</D:multistatus>";
}

template <typename T>
T run(QCoro::Task<T> task) {
  return QCoro::waitFor(std::move(task));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  constexpr int kEntries = 40000;
  const QByteArray listing = listingOf(kEntries);
  zentrel::test::FakeHttpServer server;
  if (!server.listen()) return 1;
  // The handler refers to the listing instead of copying it; the listing is declared before the
  // server and so outlives it.
  server.setFallback([&](const zentrel::test::HttpRequest& r) {
    // A request without credentials gets the Basic challenge, as from a real server.
    if (!r.hasHeader("Authorization")) {
      return zentrel::test::HttpResponse::text(401, "").withHeader("WWW-Authenticate", "Basic realm=\"dav\"");
    }
    zentrel::test::HttpResponse out;
    out.status = 207;
    // Only the archive folder returns the large listing. Any other path, such as the base address
    // used for signing in, gets a small answer that describes one folder.
    out.body = r.path() == QStringLiteral("/dav/archive/") ? listing
                                                           : QByteArray("<?xml version=\"1.0\"?><D:multistatus "
                                                                        "xmlns:D=\"DAV:\"><D:response><D:href>/dav/"
                                                                        "</D:href><D:propstat><D:prop><D:resourcetype>"
                                                                        "<D:collection/></D:resourcetype></D:prop>"
                                                                        "</D:propstat></D:response></D:multistatus>");
    return out;
  });
  auto provider = std::make_shared<WebDavProvider>(std::make_shared<MemoryHelper>());
  const QString base = server.baseUrl().toString() + QStringLiteral("/dav/");
  // The callback is a coroutine that reads its capture, so its closure must last until it has
  // finished; run() waits for the whole sign-in within this statement.
  const bool signedIn = run(provider->startAuth([base](UserAuthenticationPrompt prompt) -> QCoro::Task<void> {
    prompt.result(std::make_shared<UrlUsernamePasswordResult>(base, QStringLiteral("bench"), QStringLiteral("pw")));
    co_return;
  }));
  if (!signedIn) return 1;

  const CloudStorageEntity folder(QStringLiteral("/dav/archive"), CloudStorageEntityType::directory);
  std::vector<double> totals;
  std::vector<double> gaps;
  for (int i = 0; i < 7; ++i) {
    QElapsedTimer sinceTick;
    double longest = 0;
    QTimer tick;
    tick.setInterval(1);
    // Each tick measures the time since the one before. With a free event loop that is about 1 ms;
    // a parse that blocks for 80 ms shows up as a gap of about 80.
    QObject::connect(&tick, &QTimer::timeout, [&]() {
      longest = std::max(longest, static_cast<double>(sinceTick.nsecsElapsed()) / 1e6);
      sinceTick.restart();
    });
    QElapsedTimer total;
    total.start();
    sinceTick.start();
    tick.start();
    const SearchResponse listed = run(provider->list(folder));
    tick.stop();
    // Counts the stretch after the last tick as well. If the listing blocks the loop and then
    // returns before the timer can fire again, only this line sees that gap.
    longest = std::max(longest, static_cast<double>(sinceTick.nsecsElapsed()) / 1e6);
    // A run with the wrong number of entries would make its time meaningless, so the program ends
    // without printing a result.
    if (listed.results.size() != kEntries) {
      std::fprintf(stderr, "listed %lld entries, not %d\n", static_cast<long long>(listed.results.size()), kEntries);
      return 1;
    }
    if (i == 0) continue;  // warm-up
    totals.push_back(static_cast<double>(total.nsecsElapsed()) / 1e6);
    gaps.push_back(longest);
  }
  // Sorting puts the worst run last. Seven runs less the warm-up leave six values, and index 6 / 2
  // = 3 takes the upper of the two middle ones as the median.
  std::sort(totals.begin(), totals.end());
  std::sort(gaps.begin(), gaps.end());
  std::printf("listing of %d entries (%.1f MB): total median %7.1f ms worst %7.1f ms; "
              "longest event-loop gap median %6.1f ms worst %6.1f ms (target <= 50 ms)\n",
              kEntries, listing.size() / 1e6, totals[totals.size() / 2], totals.back(), gaps[gaps.size() / 2],
              gaps.back());
  return 0;
}
