// A recent file whose database name is long: the record keeps the start of
// the name (the settings file stays small) and everything else as it was,
// the start screen's row shows that start, and the unlock screen it leads to
// shows the password field in the window and opens the database.

#include <gtest/gtest.h>

#include <QFileInfo>

#include "app/storage/file_source_local.h"
#include "app/ui/screens/credentials/credentials_screen.h"
#include "app/ui/screens/select_file_screen/select_file_screen.h"
#include "app/ui/widgets/password_input_field.h"
#include "app/ui/widgets/screen_task.h"
#include "start_test_support.h"

namespace zentrel {
namespace {

using namespace starttest;

TEST(RecentLongNameTest, ARecentFileOfALongNameListsItsStartAndItsUnlockScreenShowsThePasswordField) {
  StartHarness h;
  CliDatabases dbs;
  const QString path = dbs.create(QStringLiteral("db"), QStringLiteral("pw"));
  // A megabyte without a place to break the line, after a line break.
  const QString name = QStringLiteral("Family\nVault ") + QString(1024 * 1024, QLatin1Char('w'));
  const auto source = std::make_shared<FileSourceLocal>(path, AppDataBloc::createUuid());
  h.addRecent(source, name);

  // The record: the name's start, the rest as the source gave it.
  const AppData settings = test::wait(h.appDataBloc().store().load());
  ASSERT_EQ(settings.previousFiles().size(), 1u);
  const OpenedFile& record = settings.previousFiles().front();
  EXPECT_LE(record.name().size(), 2001);
  EXPECT_TRUE(record.name().startsWith(QStringLiteral("Family\nVault www")));
  EXPECT_TRUE(record.name().endsWith(QChar(0x2026)));
  EXPECT_EQ(record.uuid(), source->uuid());
  EXPECT_EQ(record.sourcePath(), QFileInfo(path).absoluteFilePath());
  EXPECT_EQ(record.sourceType(), OpenedFilesSourceType::Local);
  const QString file = test::wait(h.appDataBloc().store().filePath());
  EXPECT_LT(QFileInfo(file).size(), 20000) << "the settings file holds no megabyte";

  h.show(placeholderRoute({QStringLiteral("/home"), {}}));
  h.nav().push(SelectFileScreen::route());
  processEvents();
  auto* screen = h.top<SelectFileScreen>();
  ASSERT_NE(screen, nullptr);
  ASSERT_TRUE(waitUntil([&]() { return !screen->tasks()->isBusy(); }));
  QWidget* window = h.window->window.get();
  const QSize size = window->size();
  const auto tiles = screen->recentTiles();
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_TRUE(tiles[0]->nameText().startsWith(QStringLiteral("Family<U+000A>Vault www")));
  EXPECT_LE(tiles[0]->nameText().size(), 2010);
  EXPECT_LE(tiles[0]->accessibleName().size(), 1001);
  EXPECT_LE(tiles[0]->width(), window->width());

  // The unlock screen: the name's start on its line, the password field in
  // sight; the password opens the database.
  click(tiles[0]);
  ASSERT_TRUE(waitUntil([&]() { return h.routes().endsWith(QStringLiteral("/credentials")); }));
  processEvents();
  auto* unlock = h.top<CredentialsScreen>();
  ASSERT_NE(unlock, nullptr);
  auto* shownName = unlock->findChild<QLabel*>(QStringLiteral("fileName"));
  ASSERT_NE(shownName, nullptr);
  EXPECT_TRUE(shownName->text().startsWith(QStringLiteral("Family<U+000A>Vault"))) << shownName->text().left(30).toStdString();
  EXPECT_TRUE(shownName->text().endsWith(QChar(0x2026)));
  EXPECT_LE(shownName->fontMetrics().horizontalAdvance(shownName->text()), shownName->width());
  EXPECT_LE(shownName->toolTip().size(), 1001);
  auto* password = unlock->findChild<PasswordInputField*>(QStringLiteral("masterPassword"));
  ASSERT_NE(password, nullptr);
  ASSERT_TRUE(password->isVisible());
  const QRect field(password->mapTo(window, QPoint(0, 0)), password->size());
  EXPECT_TRUE(QRect(QPoint(0, 0), window->size()).contains(field))
      << "the password field at " << field.x() << "," << field.y() << " " << field.width() << "x" << field.height();
  EXPECT_EQ(window->size(), size);
  password->setFocus();
  QTest::keyClicks(password, QStringLiteral("pw"));
  QTest::keyClick(password, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&]() { return !h.bloc().openedFiles().isEmpty(); }, 30000));
}

}  // namespace
}  // namespace zentrel
