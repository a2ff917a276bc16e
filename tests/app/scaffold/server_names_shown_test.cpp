// A name that came from a server reads as the characters it is made of,
// wherever the window shows it: a cloud file named "\u202Eevil\u202C.kdbx.exe"
// (which the override would draw as "live.kdbx.exe") shows the marks that
// turn the reading direction as visible marks in the recent-file row, on the
// unlock screen, in the menu's entry of the database, on the entry page's
// file line, on the page that manages the database and in every question
// that names it ("Unsaved Changes", a save still under way). Inside a
// sentence the name is one isolated piece, so that a right-to-left name
// cannot turn the quotes and words around it. A database's own name in the
// file (made by whoever made the file) shows the same way where it names the
// database. What is stored and what is sent keep the name as the server has
// it.

#include <QPushButton>
#include <QWidgetAction>

#include <gtest/gtest.h>

#include "../../support/fake_cloud_provider.h"
#include "app/bloc/kdbx_file_pages.h"
#include "app/cloud_storage/cloud_storage_bloc.h"
#include "app/storage/file_source_cloud_storage.h"
#include "app/ui/flows/unsaved_changes.h"
#include "app/ui/screens/credentials/credentials_screen.h"
#include "app/ui/screens/entry_details/entry_field.h"
#include "app/ui/screens/group_list/group_list_view.h"
#include "app/ui/screens/group_list/password_list_drawer.h"
#include "app/ui/screens/manage_file/manage_file_screen.h"
#include "app/ui/screens/select_file_screen/select_file_screen.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/entry_meta_info.h"
#include "app/ui/widgets/password_input_field.h"
#include "app/ui/widgets/primary_button.h"
#include "app/ui/widgets/snack_bar.h"
#include "page_life_support.h"
#include "unhandled_errors.h"

namespace zentrel {
namespace {

using namespace pagelife;

// A server's file name and how the window shows it: alone on a line, and
// inside a sentence (isolated, so it reads as one piece in either direction).
struct ServerName {
  const char* what;
  QString name;
  QString shown;
  // Whether a sentence holds it as one isolated piece (it has right-to-left
  // letters).
  bool isolated;
  QString path() const { return QStringLiteral("/Shared/") + name; }
  QString pathShown() const { return QStringLiteral("/Shared/") + shown; }
  QString piece() const { return isolated ? QChar(0x2068) + shown + QChar(0x2069) : shown; }
  QString inSentence() const { return QLatin1Char('"') + piece() + QLatin1Char('"'); }
};

void PrintTo(const ServerName& n, std::ostream* os) { *os << n.what; }

const ServerName kServerNames[] = {
    {"an override", QString::fromUtf16(u"\u202Eevil\u202C.kdbx.exe"), QStringLiteral("<U+202E>evil<U+202C>.kdbx.exe"),
     false},
    {"isolates and marks", QString::fromUtf16(u"\u2067\u05D0\u2069\u200F\u061C.kdbx"),
     QString::fromUtf16(u"<U+2067>\u05D0<U+2069><U+200F><U+061C>.kdbx"), true},
    {"embeddings and a line separator", QString::fromUtf16(u"\u202Bx\u202C\u2028\u202Ay.kdbx"),
     QStringLiteral("<U+202B>x<U+202C><U+2028><U+202A>y.kdbx"), false},
    {"right-to-left letters and a number", QString::fromUtf16(u"\u05D3\u05D5\u05D3 2.kdbx"),
     QString::fromUtf16(u"\u05D3\u05D5\u05D3 2.kdbx"), true},
};

// A signed-in provider whose one file holds the database, under the name
// that turns its reading direction.
struct EvilCloud {
  std::shared_ptr<test::FakeCloudProvider> provider;
  std::shared_ptr<CloudStorageBloc> registry;
  CloudStorageEntity entity;

  EvilCloud(Harness& s, const QString& path, const ServerName& name = kServerNames[0])
      : entity{QStringLiteral("evil-id"), CloudStorageEntityType::file, name.name, name.path()} {
    provider = std::make_shared<test::FakeCloudProvider>(*registrytest::TempPathUtils::shared());
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    provider->remote = f.readAll();
    provider->folders[QString()] = {entity};
    registry = std::make_shared<CloudStorageBloc>(s.h.deps.env, *registrytest::TempPathUtils::shared(),
                                                  std::vector<CloudStorageProviderPtr>{provider});
    s.cloud = registry;
    // The select-file screen makes its registry from the scope's factories.
    auto factories = std::make_shared<CloudStorageProviderFactories>();
    factories->webDav = [p = provider](std::shared_ptr<CloudStorageHelper>) { return p; };
    s.moreServices = [factories](Scope& scope) { scope.provide<CloudStorageProviderFactories>(factories); };
  }
  FileSourcePtr source() const {
    return std::make_shared<FileSourceCloudStorage>(provider, entity.toSimpleFileInfo(), AppDataBloc::createUuid());
  }
};

QString labelIn(QWidget* root, const char* row, const char* label) {
  QWidget* r = root ? root->findChild<QWidget*>(QString::fromLatin1(row)) : nullptr;
  auto* l = r ? r->findChild<QLabel*>(QString::fromLatin1(label)) : nullptr;
  return l ? l->text() : QStringLiteral("<none>");
}

// The dialog on the root navigator once it is the one of that route.
QDialog* dialogOf(Harness& s, const QString& route) {
  return s.waitDialog(route) ? s.dialog() : nullptr;
}

class ServerNamesShown : public ::testing::TestWithParam<ServerName> {};

TEST_P(ServerNamesShown, ACloudFileNameReadsAsItsCharactersEverywhere) {
  const ServerName& n = GetParam();
  const QString serverName = n.name;
  const QString shown = n.shown;
  const QString serverPath = n.path();
  const QString pathShown = n.pathShown();
  Harness s;
  test::UnhandledErrors unhandled;
  const MarkedDb db = markedDatabase(s, QStringLiteral("Vault"), QStringLiteral("bdX4"));
  EvilCloud cloud(s, db.path, n);
  {
    // Opened once, so that it is a recent file; then closed.
    auto results =
        registrytest::Fixture::openAllWith(s.h.bloc(), cloud.source(), registrytest::password(QStringLiteral("pw")));
    ASSERT_FALSE(results.empty());
    test::wait(s.h.bloc().closeAllFiles(false));
    processEvents();
  }

  // The recent-file row: its name, its path (tool tip) and what a screen
  // reader hears.
  s.show(SelectFileScreen::route(), QSize(1000, 700));
  auto* start = qobject_cast<SelectFileScreen*>(s.nav().currentRoute()->widget());
  ASSERT_NE(start, nullptr);
  ASSERT_TRUE(waitUntil([&]() { return start->recentTiles().size() == 1; }));
  OpenedFileTile* tile = start->recentTiles().front();
  EXPECT_EQ(tile->nameText(), shown);
  EXPECT_EQ(tile->pathText(), pathShown);
  EXPECT_EQ(tile->accessibleName(), shown);
  EXPECT_EQ(tile->toolTip(), pathShown);

  // The unlock screen's name and path.
  click(tile);
  ASSERT_TRUE(waitUntil([&]() { return s.routes().endsWith(QStringLiteral("/credentials")); }));
  auto* unlock = qobject_cast<CredentialsScreen*>(s.nav().currentRoute()->widget());
  ASSERT_NE(unlock, nullptr);
  auto* name = unlock->findChild<QLabel*>(QStringLiteral("fileName"));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text(), shown);
  EXPECT_EQ(name->toolTip(), shown);
  EXPECT_EQ(unlock->findChild<QLabel*>(QStringLiteral("filePath"))->toolTip(), pathShown);
  auto* password = unlock->findChild<PasswordInputField*>(QStringLiteral("masterPassword"));
  ASSERT_NE(password, nullptr);
  password->setFocus();
  QTest::keyClicks(password, QStringLiteral("pw"));
  click(unlock->findChild<QPushButton*>(QStringLiteral("continue")));
  ASSERT_TRUE(waitUntil([&]() { return s.routes() == QStringList{QStringLiteral("/main")}; }, 10000))
      << s.routes().join(QLatin1Char(' ')).toStdString();
  processEvents();
  const auto opened = s.h.bloc().openedFiles().values();
  ASSERT_EQ(opened.size(), 1);
  const KdbxOpenedFile file = opened.front();
  const FileSourcePtr source = file.fileSource();

  // The menu's entry of the database: its title and its path.
  PasswordList* list = s.list();
  ASSERT_NE(list, nullptr);
  emit list->content()->overflowMenu()->aboutToShow();
  QAction* manage = nullptr;
  for (QAction* a : list->content()->overflowMenu()->actions()) {
    if (a->objectName() == QLatin1String("manageFile")) manage = a;
  }
  ASSERT_NE(manage, nullptr);
  EXPECT_EQ(manage->text(), shown);
  EXPECT_EQ(manage->toolTip(), pathShown);
  auto* row = qobject_cast<QWidgetAction*>(manage);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(Harness::labelText(row->defaultWidget(), "menuEntryTitle"), shown);
  EXPECT_EQ(Harness::labelText(row->defaultWidget(), "menuEntrySubtitle"), pathShown);

  // The entry page's file line.
  EntryDetailsScreen* page = openByClick(s, s.entry(file, db.title));
  ASSERT_NE(page, nullptr);
  processEvents();
  auto* fileLine = page->findChild<EntryMetaInfo*>(QStringLiteral("entryInfoFile"));
  ASSERT_NE(fileLine, nullptr);
  EXPECT_EQ(fileLine->valueWidget()->text(), shown);

  // The page's question when its typed text would go with the database.
  QPlainTextEdit* user = page->rowFor(QStringLiteral("UserName"))->editor();
  user->setFocus(Qt::MouseFocusReason);
  user->moveCursor(QTextCursor::End);
  QTest::keyClicks(user, QStringLiteral(" typed"));
  processEvents();
  {
    auto locking = UnsavedChanges::lockAll(s.scaffold());
    QDialog* asked = waitForDialogWith(s, "negative");
    ASSERT_NE(asked, nullptr);
    EXPECT_TRUE(textOf(asked).contains(n.inSentence())) << textOf(asked).toStdString();
    if (serverName != shown) {
      EXPECT_FALSE(textOf(asked).contains(serverName));
    }
    click(asked->findChild<QPushButton*>(QStringLiteral("negative")));
    EXPECT_FALSE(test::wait(std::move(locking)));
  }

  // A save that takes its time: the window names it; closing meanwhile
  // waits for it, naming it.
  cloud.provider->saveDelayMs = 1500;
  click(page->saveButton());
  const auto pages = s.h.bloc().pagesOf(*file.kdbxFile());
  ASSERT_TRUE(waitUntil([&]() { return s.scaffold()->saveUnderWay()->isVisible(); }, 5000));
  EXPECT_TRUE(starttest::shownText(s.scaffold()->saveUnderWay(), QStringLiteral("saveUnderWayLabel"))
                  .contains(n.inSentence()))
      << starttest::shownText(s.scaffold()->saveUnderWay(), QStringLiteral("saveUnderWayLabel")).toStdString();
  {
    auto locking = UnsavedChanges::lockAll(s.scaffold());
    QDialog* waiting = waitForDialogWith(s, "stopWaiting");
    ASSERT_NE(waiting, nullptr);
    EXPECT_TRUE(textOf(waiting).contains(n.inSentence()))
        << textOf(waiting).toStdString();
    click(waiting->findChild<QPushButton*>(QStringLiteral("stopWaiting")));
    EXPECT_FALSE(test::wait(std::move(locking)));
  }
  ASSERT_TRUE(waitUntil([&]() { return !pages->isSaving(); }, 10000));
  processEvents();
  EXPECT_FALSE(file.kdbxFile()->isDirty());
  EXPECT_EQ(cloud.provider->calls.filter(QStringLiteral("save:")), QStringList{QStringLiteral("save:evil-id")})
      << "the save went to the server's file by its own id";

  // The registry's question about the database's unsaved changes.
  s.entry(file, db.title)->setString(kdbx::KdbxKeyCommon::notes(), kdbx::PlainValue::create(QStringLiteral("changed")));
  {
    auto locking = UnsavedChanges::lockAll(s.scaffold());
    QDialog* asked = dialogOf(s, QString::fromLatin1(UnsavedChanges::kDialogRouteName));
    ASSERT_NE(asked, nullptr);
    EXPECT_TRUE(textOf(asked).contains(n.inSentence())) << textOf(asked).toStdString();
    s.press(asked, "cancel");
    EXPECT_FALSE(test::wait(std::move(locking)));
  }

  // The list's Save names what it saved.
  cloud.provider->saveDelayMs = 0;
  list->content()->saveAction()->trigger();
  ASSERT_TRUE(waitUntil([&]() { return !file.kdbxFile()->isDirty() && SnackBar::current(s.scaffold()); }, 10000));
  EXPECT_EQ(SnackBar::current(s.scaffold())->text(), QStringLiteral("One file saved: ") + n.piece());

  // The page that manages the database: its title, its name and its path.
  s.nav().push(ManageFileScreen::route(source));
  ASSERT_TRUE(s.waitRoutes({"/main", "/manageFile"}));
  QWidget* manageScreen = s.nav().currentRoute()->widget();
  ASSERT_TRUE(waitUntil([&]() { return manageScreen->isVisible(); }));
  processEvents();
  EXPECT_EQ(qobject_cast<ManageFileScreen*>(manageScreen)->appBar()->title(), shown);
  EXPECT_EQ(labelIn(manageScreen, "nameRow", "title"), shown);
  EXPECT_EQ(labelIn(manageScreen, "pathRow", "subtitle"), pathShown);

  // What is stored keeps the server's name.
  const auto cloudSource = std::dynamic_pointer_cast<FileSourceCloudStorage>(source);
  ASSERT_NE(cloudSource, nullptr);
  EXPECT_EQ(cloudSource->fileInfo(), cloud.entity.toSimpleFileInfo());
  EXPECT_EQ(source->displayName(), serverName);
  const auto recent = s.h.appDataBloc().store().lastKnown()->previousFiles();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent.front().toFileSource(*cloud.registry)->displayPath(), serverPath);
  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
}

INSTANTIATE_TEST_SUITE_P(Names, ServerNamesShown, ::testing::ValuesIn(kServerNames),
                         [](const ::testing::TestParamInfo<ServerName>& info) {
                           return "name" + std::to_string(info.index);
                         });

// The database's own name is written by whoever made the file: where it
// names the database on a line (the drawer's top row, the entry page's file
// line, the manage page's name row) its marks show as marks too; a rename
// starts from the name as the file holds it.
TEST(DatabaseNamesShown, ADatabaseNameThatTurnsTheTextShowsItsMarks) {
  Harness s;
  test::UnhandledErrors unhandled;
  const MarkedDb db = markedDatabase(s, QStringLiteral("Vault"), QStringLiteral("qZ7c"));
  EvilCloud cloud(s, db.path);
  auto results =
      registrytest::Fixture::openAllWith(s.h.bloc(), cloud.source(), registrytest::password(QStringLiteral("pw")));
  ASSERT_FALSE(results.empty());
  const KdbxOpenedFile file = results.back().kdbxOpenedFile;
  const QString named = QString::fromUtf16(u"Team \u2067\u05D0\u2069 \u202Eterces\u202C");
  const QString namedShown = QStringLiteral("Team <U+2067>א<U+2069> <U+202E>terces<U+202C>");
  file.kdbxFile()->meta()->databaseName().set(named);
  processEvents();
  s.show(MainAppScaffold::route(), QSize(1000, 700));

  // The entry page's file line.
  EntryDetailsScreen* page = openByClick(s, s.entry(file, db.title));
  ASSERT_NE(page, nullptr);
  processEvents();
  EXPECT_EQ(page->findChild<EntryMetaInfo*>(QStringLiteral("entryInfoFile"))->valueWidget()->text(), namedShown);

  // The manage page's name row; its rename starts from the name itself.
  s.nav().push(ManageFileScreen::route(file.fileSource()));
  ASSERT_TRUE(s.waitRoutes({"/main", "/manageFile"}));
  QWidget* manageScreen = s.nav().currentRoute()->widget();
  ASSERT_TRUE(waitUntil([&]() { return manageScreen->isVisible(); }));
  processEvents();
  EXPECT_EQ(labelIn(manageScreen, "nameRow", "title"), namedShown);
  click(manageScreen->findChild<QWidget*>(QStringLiteral("nameRow")));
  ASSERT_TRUE(s.waitDialog(QStringLiteral("/dialog/prompt/simple")));
  auto* field = s.dialog()->findChild<QLineEdit*>();
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->text(), named) << "the field edits the name as the file holds it";
  QTest::keyClick(s.dialog(), Qt::Key_Escape);
  processEvents();
  EXPECT_EQ(file.kdbxFile()->meta()->databaseName().get().value_or(QString()), named);
  s.nav().pop();
  ASSERT_TRUE(s.waitRoutes({"/main"}));

  // The drawer's top row names the database.
  PasswordList* list = s.list();
  ASSERT_NE(list, nullptr);
  auto* openDrawer = list->findChild<QToolButton*>(QStringLiteral("openDrawer"));
  ASSERT_NE(openDrawer, nullptr);
  click(openDrawer);
  processEvents();
  group_list::PasswordListDrawer* drawer = nullptr;
  ASSERT_TRUE(waitUntil([&]() { return (drawer = list->content()->drawer()) && drawer->isVisible(); }));
  QAbstractItemModel* groups = drawer->filterList()->list()->listView()->model();
  ASSERT_GT(groups->rowCount(), 0);
  EXPECT_EQ(groups->index(0, 0).data().toString(), namedShown);
  EXPECT_EQ(groups->index(0, 0).data(Qt::ToolTipRole).toString(), namedShown);

  EXPECT_TRUE(unhandled.isEmpty()) << unhandled.text();
}

}  // namespace
}  // namespace zentrel
