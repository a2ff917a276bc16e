// Opening can be stopped, and a server that stops answering cannot hold the
// screens: "Cancel" beside the unlock progress stops a key derivation of
// minutes or a load, back on the form with no error; a stalled download ends
// in its error and the screen takes the next attempt.

#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QPushButton>

#include "../reliability/slow_kdf_files.h"
#include "../reliability/streaming_server.h"
#include "app/storage/file_source_local.h"
#include "app/storage/file_source_url.h"
#include "app/ui/screens/credentials/credentials_screen.h"
#include "app/ui/screens/select_file_screen/select_file_screen.h"
#include "app/ui/widgets/password_input_field.h"
#include "app/ui/widgets/progress_overlay.h"
#include "app/ui/widgets/screen_task.h"
#include "start_test_support.h"
#include "http/http_limits.h"

namespace zentrel {
namespace {

using namespace starttest;
using namespace std::chrono_literals;
using streamtest::Answer;
using streamtest::StreamingServer;

struct LimitsScope {
  HttpLimits saved = HttpLimits::current();
  explicit LimitsScope(std::chrono::milliseconds stall) {
    HttpLimits l = saved;
    l.stallTimeout = stall;
    HttpLimits::setCurrent(l);
  }
  ~LimitsScope() { HttpLimits::setCurrent(saved); }
};

class OpenCancelTest : public ::testing::Test {
 protected:
  void open(FileSourcePtr s) {
    h = std::make_unique<StartHarness>(false);
    source = std::move(s);
    h->show(placeholderRoute({QStringLiteral("/home"), {}}));
    h->nav().push(CredentialsScreen::route(source));
    processEvents();
    screen = h->top<CredentialsScreen>();
    ASSERT_NE(screen, nullptr);
  }
  void type(const QString& text) {
    auto* field = screen->findChild<PasswordInputField*>(QStringLiteral("masterPassword"));
    field->setFocus();
    QTest::keyClicks(field, text);
    processEvents();
  }
  QPushButton* button(const char* name) { return screen->findChild<QPushButton*>(QString::fromLatin1(name)); }
  // Back on the form: no attempt, "Continue" offered, no dialog, nothing open.
  void expectBackOnTheForm() {
    EXPECT_FALSE(screen->isUnlockPending());
    EXPECT_TRUE(button("continue")->isVisible());
    EXPECT_FALSE(button("cancelUnlock")->isVisible());
    EXPECT_EQ(h->window->topDialog(), nullptr);
    EXPECT_EQ(h->routes(), (QStringList{"/home", "/credentials"}));
    EXPECT_TRUE(h->bloc().openedFiles().isEmpty());
    EXPECT_EQ(screen->findChild<PasswordInputField*>(QStringLiteral("masterPassword"))->text(), QStringLiteral("pw"));
  }

  CliDatabases dbs;
  std::unique_ptr<StartHarness> h;
  FileSourcePtr source;
  QPointer<CredentialsScreen> screen;
};

TEST_F(OpenCancelTest, CancelStopsAKeyDerivationOfMinutesAndTheNextFileOpens) {
  struct Case {
    const char* name;
    kdbx::VarDictionary parameters;
    // Memory the derivation takes while it runs (it is given back).
    qint64 memory;
  };
  const Case cases[] = {
      {"AES-KDF 2^34 rounds", slowkdf::aesParameters(uint64_t(1) << 34), 0},
      {"Argon2d 1 GiB x 64 passes", slowkdf::argon2Parameters(uint64_t(1) << 30, 64, 2), qint64(1) << 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = dbs.cli.path(QStringLiteral("slow.kdbx"));
    slowkdf::write(path, slowkdf::fileWith(c.parameters));
    open(std::make_shared<FileSourceLocal>(path, AppDataBloc::createUuid()));
    const qint64 before = slowkdf::residentBytes();
    type(QStringLiteral("pw"));
    click(button("continue"));
    ASSERT_TRUE(screen->isUnlockPending());
    EXPECT_TRUE(button("cancelUnlock")->isVisible());
    EXPECT_EQ(button("cancelUnlock")->text(), QStringLiteral("Cancel"));
    if (c.memory > 0) {
      // The derivation is under way: its memory is in use.
      ASSERT_TRUE(waitUntil([&]() { return slowkdf::residentBytes() > before + c.memory / 2; }, 60000));
    } else {
      QTest::qWait(300);
    }
    click(button("cancelUnlock"));
    ASSERT_TRUE(waitUntil([this]() { return !screen->isUnlockPending(); }, 10000));
    processEvents();
    expectBackOnTheForm();
    if (c.memory > 0) {
      EXPECT_TRUE(waitUntil([&]() { return slowkdf::residentBytes() < before + c.memory / 8; }, 10000))
          << "resident " << slowkdf::residentBytes() << " before " << before;
    }

    // The right file, with ordinary parameters, opens next.
    const QString other = dbs.create(c.memory > 0 ? "ordinary-2" : "ordinary-1", "pw");
    const auto results = registrytest::Fixture::openAllWith(
        h->bloc(), std::make_shared<FileSourceLocal>(other, AppDataBloc::createUuid()), registrytest::password("pw"));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(h->bloc().openedFiles().length(), 1u);
    screen.clear();
    h.reset();
  }
}

TEST_F(OpenCancelTest, CancelStopsADownloadThatNeverEnds) {
  const LimitsScope limits(600s);
  StreamingServer server(Answer::headersOnly());
  open(std::make_shared<FileSourceUrl>(server.url(), AppDataBloc::createUuid()));
  type(QStringLiteral("pw"));
  click(button("continue"));
  ASSERT_TRUE(screen->isUnlockPending());
  // The attempt waits for the pre-fetch's request: one request for both.
  ASSERT_TRUE(waitUntil([&]() { return server.requests() >= 1; }));
  click(button("cancelUnlock"));
  ASSERT_TRUE(waitUntil([this]() { return !screen->isUnlockPending(); }, 10000));
  processEvents();
  expectBackOnTheForm();
  EXPECT_EQ(server.requests(), 1);
}

TEST_F(OpenCancelTest, AStalledDownloadShowsItsErrorAndTheScreenTakesTheNextAttempt) {
  const LimitsScope limits(300ms);
  StreamingServer server(Answer::headersOnly());
  open(std::make_shared<FileSourceUrl>(server.url(), AppDataBloc::createUuid()));
  // The attempt shares the pre-fetch's read (or reads again when that one
  // has already failed): either way the error is the attempt's.
  type(QStringLiteral("pw"));
  click(button("continue"));
  ASSERT_TRUE(waitUntil([this]() {
    QDialog* d = h->window->topDialog();
    return d && h->nav().currentRoute()->name() == QStringLiteral("/dialog/alert/error/errorOpenFile");
  }));
  QDialog* d = h->window->topDialog();
  EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("title"))->text(), QStringLiteral("Unable to open File"));
  // In words, with the file's name and address.
  EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("content"))->text(),
            QStringLiteral("The server sent nothing for 0.3 s.\n\ndb\n") + source->displayPath());
  d->reject();
  ASSERT_TRUE(waitUntil([this]() { return !screen->isUnlockPending(); }));
  processEvents();
  EXPECT_TRUE(button("continue")->isVisible());
  EXPECT_TRUE(button("continue")->isEnabled());
}

TEST_F(OpenCancelTest, ASlowButSteadyDownloadOpens) {
  const LimitsScope limits(400ms);
  QFile db(dbs.create("remote", "pw"));
  ASSERT_TRUE(db.open(QIODevice::ReadOnly));
  const QByteArray bytes = db.readAll();
  // Pieces 100 ms apart: longer than the stall timeout in all.
  StreamingServer server(Answer::trickle(bytes, std::max<qint64>(64, bytes.size() / 12), 100));
  open(std::make_shared<FileSourceUrl>(server.url(), AppDataBloc::createUuid()));
  type(QStringLiteral("pw"));
  click(button("continue"));
  ASSERT_TRUE(waitUntil([this]() { return h->routes() == QStringList{"/main"}; }));
}

TEST_F(OpenCancelTest, TheLoadingOverlayOfARecentFileCanBeCancelled) {
  const LimitsScope limits(600s);
  StreamingServer server(Answer::headersOnly());
  h = std::make_unique<StartHarness>(false);
  h->addRecent(std::make_shared<FileSourceUrl>(server.url(), AppDataBloc::createUuid()), QStringLiteral("remote"));
  h->show(placeholderRoute({QStringLiteral("/home"), {}}));
  h->nav().push(SelectFileScreen::route());
  processEvents();
  auto* select = h->top<SelectFileScreen>();
  ASSERT_NE(select, nullptr);
  ASSERT_TRUE(waitUntil([&]() { return !select->tasks()->isBusy(); }));
  ASSERT_EQ(select->recentTiles().size(), 1u);
  click(select->recentTiles()[0]);
  auto* overlay = select->findChild<ProgressOverlay*>();
  ASSERT_NE(overlay, nullptr);
  ASSERT_TRUE(waitUntil([&]() { return overlay->isCovering() && overlay->cancelButton()->isVisible(); }));
  EXPECT_EQ(overlay->labelText(), QStringLiteral("Loading file \u2026"));
  EXPECT_EQ(overlay->cancelButton()->text(), QStringLiteral("Cancel"));
  click(overlay->cancelButton());
  ASSERT_TRUE(waitUntil([&]() { return !select->tasks()->isBusy(); }, 10000));
  processEvents();
  EXPECT_FALSE(overlay->isCovering());
  EXPECT_EQ(h->window->topDialog(), nullptr);
  EXPECT_EQ(h->routes(), (QStringList{"/home", "/selectFile"}));
}

}  // namespace
}  // namespace zentrel
