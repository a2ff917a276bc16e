// The unlock screen of a database fetched from a server (on 127.0.0.1): a
// fetch that fails while the password is typed is told at once and goes
// again only when the user asks for it; one that fails under a running
// attempt is told once. A wrong password typed before the right one leaves
// no copy, before the unlock nor after it.

#include <fcntl.h>
#include <unistd.h>

#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include <botan/hash.h>
#include <gtest/gtest.h>

#include "app/storage/file_source_url.h"
#include "app/ui/screens/credentials/credentials_screen.h"
#include "app/ui/widgets/password_input_field.h"
#include "cloud_screens_test_support.h"
#include "fake_http_server.h"
#include "memory_scan.h"
#include "../../kdbx/database/database_test_support.h"

namespace zentrel::unlock_from_server_test {
namespace {

using namespace cloudtest;
using test::SecretMarker;
using test::FakeHttpServer;
using test::HttpGate;
using test::HttpRequest;
using test::HttpResponse;

constexpr const char* kPassword = "the-right-password";
const QString kErrorRoute = QStringLiteral("/dialog/alert/error/errorOpenFile");
const QString kConfirmRoute = QStringLiteral("/dialog/confirm");

// Types a text key by key, as a user would (no copy of it stays in the test).
void typeOneKeyAtATime(QWidget* field, const QString& text) {
  for (const QChar c : text) QTest::keyClick(field, c.toLatin1());
}

QByteArray sha256Of(const QByteArray& bytes) {
  auto hash = Botan::HashFunction::create_or_throw("SHA-256");
  hash->update(reinterpret_cast<const uint8_t*>(bytes.constData()), std::size_t(bytes.size()));
  const auto out = hash->final();
  return QByteArray(reinterpret_cast<const char*>(out.data()), qsizetype(out.size()));
}

// Whether the bytes at `at` (memory the heap may have taken back) start
// with the needle: read without a heap allocation that could take them over.
bool startsAt(std::uintptr_t at, const test::MemoryNeedle& needle) {
  unsigned char seen[256] = {};
  const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  const ssize_t got = fd < 0 ? -1 : ::pread(fd, seen, sizeof seen, off_t(at));
  if (fd >= 0) ::close(fd);
  const bool held = got > 0 && needle.countIn(seen, std::size_t(got), 1) == 1;
  std::memset(seen, 0, sizeof seen);
  return held;
}

class UnlockFromServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.listen());
    auto format = s.h.bloc().kdbxFormat();
    auto file = format.create(kdbx::Credentials::create(kdbx::ProtectedValue::fromString(QString::fromLatin1(kPassword))),
                              QStringLiteral("Vault"));
    kdbx::dbtest::useAesKdf(file->header(), 100);
    database = test::wait(format.save(file));
    server.on("GET", QStringLiteral("/vault.kdbx"), [this](const HttpRequest&) {
      ++fetches;
      HttpResponse out = failing ? HttpResponse::text(503, "busy") : HttpResponse{};
      if (!failing) out.body = database;
      out.gate = gate;
      return out;
    });
  }

  void open() {
    source = std::make_shared<FileSourceUrl>(server.baseUrl().resolved(QUrl(QStringLiteral("/vault.kdbx"))),
                                             AppDataBloc::createUuid());
    s.show(placeholderRoute({QStringLiteral("/home"), {}}));
    RoutePtr route = CredentialsScreen::route(source);
    s.nav().push(route);
    processEvents();
    screen = qobject_cast<CredentialsScreen*>(route->widget());
    ASSERT_NE(screen, nullptr);
    field = screen->findChild<PasswordInputField*>(QStringLiteral("masterPassword"));
    ASSERT_NE(field, nullptr);
  }
  void typePassword(const QString& text) {
    field->setFocus();
    typeOneKeyAtATime(field, text);
    processEvents();
  }
  void pressContinue() { click(screen->findChild<QPushButton*>(QStringLiteral("continue"))); }
  QString shownContent() {
    QDialog* d = s.dialog();
    auto* content = d ? d->findChild<QLabel*>(QStringLiteral("content")) : nullptr;
    return content ? content->text() : QString();
  }
  bool noDialog() {
    return waitUntil([&]() { return s.dialog() == nullptr; });
  }
  QStringList routes() { return s.routes(); }

  scaffoldtest::Harness s;
  FakeHttpServer server;
  QByteArray database;
  int fetches = 0;
  bool failing = true;
  std::shared_ptr<HttpGate> gate;
  FileSourcePtr source;
  QPointer<CredentialsScreen> screen;
  PasswordInputField* field = nullptr;
};

TEST_F(UnlockFromServerTest, AFetchThatFailsWhileThePasswordIsTypedIsToldAndGoesAgainOnlyWhenAsked) {
  open();
  // Told as it fails, before anything is typed.
  ASSERT_TRUE(s.waitDialog(kErrorRoute));
  EXPECT_TRUE(shownContent().contains(QStringLiteral("The server failed to deliver"))) << shownContent().toStdString();
  EXPECT_TRUE(shownContent().contains(QStringLiteral("503"))) << shownContent().toStdString();
  EXPECT_EQ(fetches, 1);
  s.dialog()->reject();
  ASSERT_TRUE(noDialog());

  // Continue asks before the file is fetched again; declined, nothing goes.
  typePassword(QString::fromLatin1(kPassword));
  pressContinue();
  ASSERT_TRUE(s.waitDialog(kConfirmRoute));
  EXPECT_TRUE(shownContent().contains(QStringLiteral("The server failed to deliver"))) << shownContent().toStdString();
  EXPECT_TRUE(shownContent().endsWith(QStringLiteral("Read the file again?"))) << shownContent().toStdString();
  s.press(s.dialog(), "negative");
  ASSERT_TRUE(noDialog());
  ASSERT_TRUE(waitUntil([&]() { return !screen->isUnlockPending(); }));
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(routes(), (QStringList{"/home", "/credentials"}));
  EXPECT_EQ(field->text(), QString::fromLatin1(kPassword)) << "kept for the next attempt";

  // Asked again and answered yes: one more fetch, and the database opens.
  failing = false;
  pressContinue();
  ASSERT_TRUE(s.waitDialog(kConfirmRoute));
  EXPECT_EQ(fetches, 1);
  s.press(s.dialog(), "positive");
  ASSERT_TRUE(waitUntil([&]() { return routes() == QStringList{"/main"}; }, 20000)) << routes().join(",").toStdString();
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(s.h.bloc().openedFiles().length(), 1u);
}

TEST_F(UnlockFromServerTest, AFetchThatFailsUnderARunningAttemptIsToldOnce) {
  gate = std::make_shared<HttpGate>();
  open();
  ASSERT_TRUE(waitUntil([&]() { return fetches == 1; }));
  // The password is typed and the attempt starts while the fetch still runs.
  typePassword(QString::fromLatin1(kPassword));
  pressContinue();
  ASSERT_TRUE(waitUntil([&]() { return screen->isUnlockPending(); }));
  gate->open();
  ASSERT_TRUE(s.waitDialog(kErrorRoute));
  EXPECT_TRUE(shownContent().contains(QStringLiteral("The server failed to deliver"))) << shownContent().toStdString();
  s.dialog()->reject();
  ASSERT_TRUE(waitUntil([&]() { return !screen->isUnlockPending(); }));
  // The attempt shared the fetch: one fetch, and no second report of it.
  processEvents();
  EXPECT_EQ(s.dialog(), nullptr);
  EXPECT_EQ(fetches, 1);

  // Its failure was told by the attempt: the next one fetches at once.
  failing = false;
  pressContinue();
  ASSERT_TRUE(waitUntil([&]() { return routes() == QStringList{"/main"}; }, 20000)) << routes().join(",").toStdString();
  EXPECT_EQ(fetches, 2);
}

// A refused password, then the right one, on three unlock screens in turn
// (the last one unlocks): the buffer the field held the refused one in is
// overwritten as soon as the next text is typed, and no copy of a refused
// one is left once the right one is typed, nor once the database is open;
// nor of what a database key is made of (the password's hash, and the hash
// of that: the key of a password alone).
TEST_F(UnlockFromServerTest, WrongPasswordsTypedBeforeTheRightOneLeaveNoCopy) {
  failing = false;
  open();
  ASSERT_TRUE(waitUntil([&]() { return source->lastContent() && source->lastContent()->hasBytes(); }));
  struct Refused {
    std::unique_ptr<SecretMarker> marker;
    test::MemoryNeedle hash;
    test::MemoryNeedle key;
  };
  std::vector<Refused> refused;
  for (const char* prefix : {"Wa", "Wb", "Wc"}) {
    Refused r{std::make_unique<SecretMarker>(prefix), {}, {}};
    r.hash = r.marker->derived([](const QByteArray& utf8) { return sha256Of(utf8); });
    r.key = r.marker->derived([](const QByteArray& utf8) { return sha256Of(sha256Of(utf8)); });
    refused.push_back(std::move(r));
  }
  const auto expectNoCopy = [&](const char* when) {
    for (std::size_t i = 0; i < refused.size(); ++i) {
      const SecretMarker::Hits hits = refused[i].marker->findInMemory();
      EXPECT_EQ(hits.utf8, 0) << when << ", refused password " << i;
      EXPECT_EQ(hits.utf16, 0) << when << ", refused password " << i;
      const std::vector<int> keys = test::findInMemory({&refused[i].hash, &refused[i].key});
      EXPECT_EQ(keys[0], 0) << when << ", the hash of refused password " << i;
      EXPECT_EQ(keys[1], 0) << when << ", the key of refused password " << i;
    }
  };

  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(i);
    if (i > 0) {
      // The next unlock screen of the same file.
      s.nav().pop();
      RoutePtr route = CredentialsScreen::route(source);
      s.nav().push(route);
      processEvents();
      screen = qobject_cast<CredentialsScreen*>(route->widget());
      ASSERT_NE(screen, nullptr);
      field = screen->findChild<PasswordInputField*>(QStringLiteral("masterPassword"));
      ASSERT_NE(field, nullptr);
    }
    {
      QString text = refused[i].marker->text();
      typePassword(text);
      SecretMarker::wipe(text);
    }
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&]() {
      return !screen->isUnlockPending() &&
             starttest::shownText(screen, QStringLiteral("masterPasswordError")) == QStringLiteral("Invalid password");
    }, 20000));
    std::uintptr_t buffer = 0;
    {
      const QString shown = field->text();
      buffer = std::uintptr_t(shown.constData());
    }
    // The refused text comes back selected: the right one replaces it. Once
    // its first key is in, the field has let go of the buffer that held the
    // refused one; that buffer is looked at before anything else may take
    // the memory over.
    QTest::keyClick(field, kPassword[0]);
    EXPECT_FALSE(startsAt(buffer, refused[i].marker->utf16())) << "the buffer was handed back as it was";
    typeOneKeyAtATime(field, QString::fromLatin1(kPassword + 1));
    processEvents();
  }
  expectNoCopy("the right password typed");
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&]() { return routes() == QStringList{"/main"}; }, 20000)) << routes().join(",").toStdString();
  ASSERT_TRUE(waitUntil([&]() { return screen.isNull(); }));
  processEvents();
  expectNoCopy("the database open");
}

}  // namespace
}  // namespace zentrel::unlock_from_server_test
