// A database behind a URL is read once at a time: an unlock started while
// the credentials screen is still fetching the file waits for that read
// instead of downloading the file again, that read's failure is the unlock's
// (its own dialog, no unexpected-error dialog), and what the read held is
// given back once it has failed.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "../reliability/slow_kdf_files.h"
#include "../reliability/streaming_server.h"
#include "app/storage/file_source_url.h"
#include "app/ui/screens/credentials/credentials_screen.h"
#include "app/ui/widgets/password_input_field.h"
#include "start_test_support.h"
#include "http/http_limits.h"

namespace zentrel {
namespace {

using namespace starttest;
using streamtest::Answer;
using streamtest::StreamingServer;

constexpr qint64 kMiB = HttpLimits::kMiB;

// The limits in force while it lives.
struct LimitsScope {
  HttpLimits saved = HttpLimits::current();
  explicit LimitsScope(const HttpLimits& limits) { HttpLimits::setCurrent(limits); }
  ~LimitsScope() { HttpLimits::setCurrent(saved); }
};

TEST(UrlSingleReadTest, AnUnlockDuringThePrefetchWaitsForItsReadAndReportsItsFailure) {
  // The application's own limits: the body is cut at 512 MiB.
  const LimitsScope limits{HttpLimits()};
  StartHarness h(false);
  h.show(placeholderRoute({QStringLiteral("/home"), {}}));
  const UnexpectedErrorDialogs unexpected(h.nav());
  // Answers every request with a body without end, once released.
  StreamingServer server(Answer::endless().heldBack());
  const qint64 before = slowkdf::residentBytes();

  const auto source = std::make_shared<FileSourceUrl>(server.url(), AppDataBloc::createUuid());
  h.nav().push(CredentialsScreen::route(source));
  processEvents();
  QPointer<CredentialsScreen> screen = h.top<CredentialsScreen>();
  ASSERT_NE(screen, nullptr);
  ASSERT_TRUE(waitUntil([&]() { return server.requests() == 1; }));  // the pre-fetch
  auto* field = screen->findChild<PasswordInputField*>(QStringLiteral("masterPassword"));
  field->setFocus();
  QTest::keyClicks(field, QStringLiteral("pw"));
  click(screen->findChild<QPushButton*>(QStringLiteral("continue")));
  ASSERT_TRUE(screen->isUnlockPending());

  server.release();
  ASSERT_TRUE(waitUntil([&]() { return h.window->topDialog() != nullptr; }, 60000));
  processEvents();
  // One read, and the unlock's dialog on it alone.
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(h.routes(), (QStringList{"/home", "/credentials", "/dialog/alert/error/errorOpenFile"}));
  QDialog* d = h.window->topDialog();
  ASSERT_NE(d, nullptr);
  const auto text = [d](const char* name) {
    auto* label = d->findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QString();
  };
  EXPECT_EQ(text("title"), QStringLiteral("Unable to open File"));
  EXPECT_EQ(text("content"), QStringLiteral("The server sent more than 512 MiB.\n\ndb\n") + source->displayPath());
  d->reject();
  ASSERT_TRUE(waitUntil([&]() { return screen && !screen->isUnlockPending(); }));
  EXPECT_TRUE(h.bloc().openedFiles().isEmpty());
  EXPECT_FALSE(source->lastContent().has_value());

  // The half GiB the read held is given back (the threads of the network
  // client may take a moment to let theirs go).
  EXPECT_TRUE(waitUntil([&]() { return slowkdf::residentBytes() < before + 50 * kMiB; }, 10000))
      << "resident " << (slowkdf::residentBytes() / kMiB) << " MiB, before " << (before / kMiB) << " MiB";
}

}  // namespace
}  // namespace zentrel
