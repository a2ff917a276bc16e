#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtEndian>
#include <qcoro/qcorosignal.h>
#include <zlib.h>

#include "../../support/fake_http_server.h"
#include "../reliability/streaming_server.h"
#include "app/bloc/app_data.h"
#include "app/ui/flows/entry_icon.h"
#include "app/utils/zentrel_cache_manager.h"
#include "../password_list_core/list_fixture.h"
#include "app/theme.h"
#include "groups_fixture.h"

namespace zentrel::groupstest {
namespace {

using password_list::EntryViewModel;

QByteArray png() {
  QImage image(8, 8, QImage::Format_ARGB32);
  image.fill(Qt::green);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

void appendChunk(QByteArray& png, const char* type, const QByteArray& data) {
  QByteArray typed = QByteArray(type, 4) + data;
  quint32 length = qToBigEndian(quint32(data.size()));
  png.append(reinterpret_cast<const char*>(&length), 4);
  png.append(typed);
  quint32 crc = qToBigEndian(quint32(crc32(0, reinterpret_cast<const Bytef*>(typed.constData()), uInt(typed.size()))));
  png.append(reinterpret_cast<const char*>(&crc), 4);
}

// An RGBA PNG of the size whose first `rows` rows are there (all zero, so
// they pack small); with every row it is a whole image, else only its header
// and a start.
QByteArray transparentPng(int width, int height, int rows) {
  QByteArray png("\x89PNG\r\n\x1a\n", 8);
  QByteArray header(13, '\0');
  qToBigEndian(quint32(width), header.data());
  qToBigEndian(quint32(height), header.data() + 4);
  header[8] = 8;  // bits per sample
  header[9] = 6;  // RGBA
  appendChunk(png, "IHDR", header);
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  const QByteArray row(1 + qsizetype(width) * 4, '\0');
  QByteArray packed;
  QByteArray out(1 << 16, '\0');
  for (int r = 0; r <= rows; ++r) {
    const bool last = r == rows;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.constData()));
    z.avail_in = last ? 0 : uInt(row.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = uInt(out.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      packed.append(out.constData(), out.size() - qsizetype(z.avail_out));
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  appendChunk(png, "IDAT", packed);
  if (rows == height) appendChunk(png, "IEND", QByteArray());
  return png;
}

// The icon service on 127.0.0.1, the image cache (with its own HTTP download)
// on a clock the test moves.
struct WebsiteIcons {
  test::FakeHttpServer server;
  QTemporaryDir cacheDir;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  std::shared_ptr<ZentrelCacheManager> cache;
  std::shared_ptr<ValueStream<AppData>> appData =
      std::make_shared<ValueStream<AppData>>(AppData([](AppDataBuilder& b) { b.fetchWebsiteIcons() = true; }));
  listtest::FilePtr file = listtest::newFile(QStringLiteral("Vault"));
  bool fail = false;

  WebsiteIcons() {
    frame_test::installLocalizations();
    EXPECT_TRUE(server.listen());
    server.on("GET", QStringLiteral("/website/image"), [this](const test::HttpRequest&) {
      if (fail) return test::HttpResponse::text(404, "none");
      test::HttpResponse r;
      r.body = png();
      r.withHeader("Content-Type", "image/png");
      return r;
    });
    cache = std::make_shared<ZentrelCacheManager>(nullptr, cacheDir.path(), [this]() { return now; });
  }
  WebsiteIconServices services() { return {appData, cache, server.baseUrl().toString()}; }
  std::shared_ptr<const EntryViewModel> entry(const QString& url) {
    return std::make_shared<const EntryViewModel>(
        listtest::addEntry(file, file->rootGroup(), QStringLiteral("t"), url), std::nullopt);
  }
  // Shows an icon until it settles; its final state.
  EntryIcon::State show(const std::shared_ptr<const EntryViewModel>& vm) {
    EntryIcon icon(vm, 32, nullptr, services());
    icon.show();
    waitUntil([&]() { return icon.state() != EntryIcon::State::loading; });
    return icon.state();
  }
  QStringList targets() const {
    QStringList out;
    for (const auto& r : server.requests()) out << QString::fromLatin1(r.target);
    return out;
  }
};

TEST(EntryIconTest, FetchesTheNormalisedWebsiteOnceWithinThirtyDays) {
  WebsiteIcons t;
  const auto vm = t.entry(QStringLiteral("example.com/path?q"));
  EXPECT_EQ(t.show(vm), EntryIcon::State::image);
  const QString expected = QStringLiteral("/website/image?url=http%3A%2F%2Fexample.com%2F");
  EXPECT_EQ(t.targets(), QStringList{expected});
  t.now += std::chrono::hours(24 * 29);
  EXPECT_EQ(t.show(vm), EntryIcon::State::image);
  EXPECT_EQ(t.targets().size(), 1);
  t.now += std::chrono::hours(24 * 2);  // 31 days after the download
  EXPECT_EQ(t.show(vm), EntryIcon::State::image);
  EXPECT_EQ(t.targets(), (QStringList{expected, expected}));
}

TEST(EntryIconTest, FailureShowsTheFallbackAndSettingOffOrNoUrlRequestsNothing) {
  WebsiteIcons t;
  t.fail = true;
  {
    EntryIcon icon(t.entry(QStringLiteral("https://unknown.example")), 32,
                   [](QWidget* parent) {
                     auto* w = new QWidget(parent);
                     w->setObjectName(QStringLiteral("myFallback"));
                     return w;
                   },
                   t.services());
    ASSERT_TRUE(waitUntil([&]() { return icon.state() == EntryIcon::State::fallback; }));
    ASSERT_TRUE(icon.fallbackView());
    EXPECT_EQ(icon.fallbackView()->objectName(), QStringLiteral("myFallback"));
    EXPECT_EQ(t.targets().size(), 1);
  }
  t.server.clearRequests();
  EXPECT_EQ(t.show(t.entry(QString())), EntryIcon::State::fallback);
  t.appData->add(AppData([](AppDataBuilder& b) { b.fetchWebsiteIcons() = false; }));
  EXPECT_EQ(t.show(t.entry(QStringLiteral("https://example.org"))), EntryIcon::State::fallback);
  frame_test::processEvents();
  EXPECT_TRUE(t.targets().isEmpty());
}

TEST(EntryIconTest, CredentialsInTheAddressNeverReachTheIconService) {
  WebsiteIcons t;
  EXPECT_EQ(t.show(t.entry(QStringLiteral("https://user:secret@host.example/login"))), EntryIcon::State::image);
  ASSERT_EQ(t.targets().size(), 1);
  EXPECT_EQ(t.targets()[0], QStringLiteral("/website/image?url=https%3A%2F%2Fhost.example%2F"));
  EXPECT_FALSE(t.targets()[0].contains(QStringLiteral("secret")));
  EXPECT_FALSE(t.targets()[0].contains(QStringLiteral("user")));
}

TEST(EntryIconTest, DefaultIconIsTheKeyWithoutIconIdAndTheGlyphForACustomIconThatDoesNotDecode) {
  frame_test::installLocalizations();
  auto file = listtest::newFile(QStringLiteral("Vault"));
  auto entry = listtest::addEntry(file, file->rootGroup(), QStringLiteral("t"));
  entry->icon().set(std::nullopt);
  const EntryViewModel vm(entry, std::nullopt);
  const QImage key = EntryIcon::defaultIconPixmap(vm, Qt::black, zentrelLightTheme(), 24).toImage();
  entry->icon().set(kdbx::KdbxIcon::Key);
  EXPECT_EQ(EntryIcon::defaultIconPixmap(vm, Qt::black, zentrelLightTheme(), 24).toImage(), key);
  entry->setCustomIcon(kdbx::KdbxCustomIcon{kdbx::KdbxUuid::random(), QByteArray("not an image"), std::nullopt, std::nullopt});
  EXPECT_EQ(EntryIcon::defaultIconPixmap(vm, Qt::black, zentrelLightTheme(), 24).toImage(), key);
}

// What the icon paints once it has settled (it must have settled).
QImage painted(EntryIcon& icon) {
  EXPECT_TRUE(waitUntil([&]() { return icon.state() != EntryIcon::State::loading; }, 15000));
  frame_test::processEvents();
  return icon.grab().toImage();
}

// The same entry's icon with website images off: its fallback as painted.
QImage fallbackPainted(WebsiteIcons& t, const std::shared_ptr<const EntryViewModel>& vm) {
  WebsiteIconServices off = t.services();
  off.appData = std::make_shared<ValueStream<AppData>>(AppData());
  EntryIcon icon(vm, 32, nullptr, off);
  icon.show();
  return painted(icon);
}

// Something is drawn: not every pixel is the first one's colour.
bool drawsSomething(const QImage& image) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) != image.pixel(0, 0)) return true;
    }
  }
  return false;
}

TEST(EntryIconTest, AnAnswerPastAMebibyteIsCutOffPaintsTheFallbackAndIsNotAskedAgain) {
  using streamtest::Answer;
  // A good image that comes with padding up to 2 MiB.
  const auto padded = [](bool chunked) {
    Answer a = Answer::sized(2 << 20, chunked);
    a.body = png();
    a.body.append(QByteArray(a.size - a.body.size(), '\0'));
    return a;
  };
  const struct {
    const char* name;
    Answer answer;
  } cases[] = {
      {"endless", Answer::endless()},
      {"2 MiB announced", padded(false)},
      {"2 MiB chunked", padded(true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebsiteIcons t;
    streamtest::StreamingServer server(c.answer);
    WebsiteIconServices services = t.services();
    services.serviceBaseUrl = server.url(QString()).toString();
    const auto vm = t.entry(QStringLiteral("https://huge.example/"));
    const QImage expected = fallbackPainted(t, vm);
    ASSERT_TRUE(drawsSomething(expected));
    {
      EntryIcon icon(vm, 32, nullptr, services);
      icon.show();
      EXPECT_EQ(painted(icon), expected);
      EXPECT_EQ(icon.state(), EntryIcon::State::fallback);
    }
    // The client stopped reading: what the server got out (the client's
    // 1 MiB and what the socket buffers held) stays far below the answer and
    // grows no more.
    const qint64 sent = server.bytesSent();
    EXPECT_LT(sent, qint64(16) << 20);
    frame_test::processEvents();
    QTest::qWait(200);
    EXPECT_EQ(server.bytesSent(), sent);
    // Another icon of the site (another row, the details page) asks nothing.
    EntryIcon again(vm, 32, nullptr, services);
    again.show();
    EXPECT_EQ(painted(again), expected);
    EXPECT_EQ(server.requests(), 1);
  }
}

TEST(EntryIconTest, AnImageTooLargeToDecodePaintsTheFallbackAndIsDroppedAndNotAskedAgain) {
  const struct {
    const char* name;
    QByteArray png;
  } cases[] = {
      // Only its header: it claims 20,000 x 20,000 (1.6 GB decoded).
      {"20000 x 20000 header", transparentPng(20000, 20000, 4)},
      // Whole, and 100 MB decoded.
      {"5000 x 5000 image", transparentPng(5000, 5000, 5000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.png.size(), ZentrelCacheManager::kMaxObjectBytes);
    WebsiteIcons t;
    const QByteArray body = c.png;
    t.server.on("GET", QStringLiteral("/website/image"), [body](const test::HttpRequest&) {
      test::HttpResponse r;
      r.body = body;
      r.withHeader("Content-Type", "image/png");
      return r;
    });
    const auto vm = t.entry(QStringLiteral("https://large.example/"));
    const QImage expected = fallbackPainted(t, vm);
    {
      EntryIcon icon(vm, 32, nullptr, t.services());
      icon.show();
      EXPECT_EQ(painted(icon), expected);
      EXPECT_EQ(icon.state(), EntryIcon::State::fallback);
    }
    const QUrl url = *EntryIcon::imageUrl(t.server.baseUrl().toString(), vm->website());
    EXPECT_FALSE(test::wait(t.cache->getFileFromCache(url)).has_value()) << "the refused image is not kept";
    EntryIcon again(vm, 32, nullptr, t.services());
    again.show();
    EXPECT_EQ(painted(again), expected);
    EXPECT_EQ(t.targets().size(), 1);
    EXPECT_FALSE(EntryIcon::websitePixmap(c.png, 32, 1.0)) << "never decoded";
  }
}

TEST(EntryIconTest, TheDecoderIsHandedAtMostAMebibyte) {
  QByteArray padded = png();
  padded.append(QByteArray(ZentrelCacheManager::kMaxObjectBytes - padded.size(), '\0'));
  const auto whole = EntryIcon::websitePixmap(padded, 16, 2.0);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), QSize(32, 32));
  EXPECT_EQ(whole->toImage().pixelColor(16, 16), QColor(Qt::green));
  padded.append('\0');
  EXPECT_FALSE(EntryIcon::websitePixmap(padded, 16, 2.0));
  EXPECT_FALSE(EntryIcon::websitePixmap(QByteArray("not an image"), 16, 1.0));
}

TEST(EntryIconTest, IconsOfOneSiteShownAtOnceShareOneDownload) {
  WebsiteIcons t;
  t.server.on("GET", QStringLiteral("/website/image"), [](const test::HttpRequest&) {
    test::HttpResponse r;
    r.body = png();
    r.delayMs = 300;
    r.withHeader("Content-Type", "image/png");
    return r;
  });
  const auto vm = t.entry(QStringLiteral("https://shared.example/a"));
  std::vector<std::unique_ptr<EntryIcon>> icons;
  for (int i = 0; i < 3; ++i) {
    icons.push_back(std::make_unique<EntryIcon>(vm, 32, nullptr, t.services()));
    icons.back()->show();
  }
  for (auto& icon : icons) {
    const QImage shown = painted(*icon);
    EXPECT_EQ(icon->state(), EntryIcon::State::image);
    EXPECT_EQ(shown.pixelColor(shown.rect().center()), QColor(Qt::green));
  }
  EXPECT_EQ(t.targets().size(), 1);
}

}  // namespace
}  // namespace zentrel::groupstest
