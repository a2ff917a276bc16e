// A query typed into the search, key by key as the desktop delivers them (to
// the window, which hands them to its focus widget), with Return at the end:
// every key reaches the search field, whatever the detail pane shows and
// however the pane follows the matches. No entry changes, no database turns
// dirty, and a save writes nothing new. Both layouts, with one database and
// with a second one opened from the menu through a file dialog that, like a
// native one without a window manager, leaves the window without the
// activation (the keys still come to it).

#include <map>

#include <QLineEdit>
#include <QMenu>
#include <QTemporaryDir>
#include <QWindow>

#include <gtest/gtest.h>

#include "app/ui/screens/password_list/password_list_view.h"
#include "app/ui/screens/password_list/search_app_bar.h"
#include "scaffold_test_support.h"
#include "widget_names.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;

// The open-file dialog of the desktop: its own window takes the activation
// while the user chooses, and when it closes nobody hands it back.
class ActivationTakingFileDialogs : public FileDialogs {
 public:
  explicit ActivationTakingFileDialogs(std::shared_ptr<ScriptedFileDialogs> answers) : _answers(std::move(answers)) {}
  QCoro::Task<std::optional<QString>> openFile(QWidget* parent, OpenFileRequest request) override {
    {
      QWidget dialog;
      dialog.setWindowTitle(QStringLiteral("Open File"));
      dialog.resize(400, 300);
      dialog.show();
      QApplication::setActiveWindow(&dialog);
      EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog));
    }
    processEvents();
    auto answering = _answers->openFile(parent, std::move(request));
    auto answer = co_await std::move(answering);
    co_return answer;
  }
  QCoro::Task<std::optional<QString>> saveFile(QWidget* parent, SaveFileRequest request) override {
    return _answers->saveFile(parent, std::move(request));
  }

 private:
  std::shared_ptr<ScriptedFileDialogs> _answers;
};

// Every field of every entry of the database, by entry.
using Snapshot = std::map<QString, QStringList>;
Snapshot snapshot(kdbx::KdbxFile& file) {
  Snapshot out;
  for (const auto& e : file.rootGroup()->getAllEntries()) {
    QStringList fields;
    for (const auto& [key, value] : e->stringEntries()) fields << key.key() + u'=' + (value ? value->getText() : QString());
    out[e->uuid().uuid()] = fields;
  }
  return out;
}

// The databases are written once by keepassxc-cli; each case gets copies.
QString databaseCopy(Harness& s, const QString& name, const QStringList& titles) {
  static std::map<QString, QByteArray> made;
  const QString path = s.dbs.cli.path(name + QStringLiteral(".kdbx"));
  if (!made.count(name)) {
    const QString first = s.database(name, titles);
    QFile f(first);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    made[name] = f.readAll();
    return first;
  }
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(made[name]);
  return path;
}

const QStringList kVault{QStringLiteral("Attachments"), QStringLiteral("Network alpha 1"),
                         QStringLiteral("Windows alpha 2"), QStringLiteral("Windows beta 3"), QStringLiteral("Other")};
const QStringList kSecond{QStringLiteral("Second db entry 0"), QStringLiteral("Windows gamma 4")};
// 15 keys; the first one's first match is "Network alpha 1", the whole
// query matches "Windows alpha 2" alone.
const QString kQuery = QStringLiteral("windows alpha 2");

// What the detail pane shows when the query is typed.
enum class Open { emptyState, clean, unsaved, firstMatch };

struct TypingCase {
  const char* name;
  bool twoPane;
  int databases;
  Open open;
  int keyDelayMs;
};

class SearchTypingTest : public ::testing::TestWithParam<TypingCase> {};

TEST_P(SearchTypingTest, EveryKeyOfTheQueryReachesTheSearchAndNoEntryChanges) {
  const TypingCase c = GetParam();
  Harness s;
  auto native = std::make_shared<ActivationTakingFileDialogs>(s.h.dialogs);
  s.moreServices = [native](Scope& scope) { scope.provide<FileDialogs>(native); };
  const KdbxOpenedFile vault = s.open(databaseCopy(s, QStringLiteral("Vault"), kVault));
  const QString secondPath = databaseCopy(s, QStringLiteral("Second"), kSecond);
  s.show(MainAppScaffold::route(), QSize(c.twoPane ? 1000 : 600, 700));
  ASSERT_TRUE(QTest::qWaitForWindowActive(s.window->window.get()));
  QWidget* win = s.window->window.get();
  ASSERT_EQ(s.scaffold()->isTwoPane(), c.twoPane);

  if (c.databases == 2) {
    // ⋮ → "Open another File" → the file → its password.
    QAction* another = s.list()->content()->overflowMenu()->findChild<QAction*>(QStringLiteral("openAnotherFile"));
    ASSERT_NE(another, nullptr);
    another->trigger();
    ASSERT_TRUE(s.waitRoutes({"/main", "/selectFile"})) << s.routes().join(u',').toStdString();
    s.h.dialogs->answerOpen(secondPath);
    click(s.nav().currentRoute()->widget()->findChild<QWidget*>(QStringLiteral("openLocalFile")));
    ASSERT_TRUE(waitUntil([&]() { return s.routes().last() == QLatin1String("/credentials"); }))
        << s.routes().join(u',').toStdString();
    auto* password = s.nav().currentRoute()->widget()->findChild<QLineEdit*>(QStringLiteral("masterPassword"));
    ASSERT_NE(password, nullptr);
    QTest::keyClicks(password, QStringLiteral("pw"));
    QTest::keyClick(password, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&]() { return s.routes() == QStringList{"/main"} && s.h.bloc().openedFiles().length() == 2; }))
        << s.routes().join(u',').toStdString();
    processEvents();
    // The file dialog took the activation along.
    EXPECT_EQ(QApplication::activeWindow(), nullptr);
  }
  std::vector<std::shared_ptr<kdbx::KdbxFile>> files;
  for (const auto& record : s.h.bloc().openedFiles().values()) files.push_back(record.kdbxFile());
  ASSERT_EQ(files.size(), static_cast<std::size_t>(c.databases));
  std::vector<Snapshot> before;
  for (const auto& f : files) before.push_back(snapshot(*f));

  auto* view = s.list()->content()->listView();
  const auto rowOf = [&](const QString& label) {
    const auto* model = view->entryModel();
    for (int r = 1; r < model->rowCount(); ++r) {
      if (model->index(r, 0).data().toString() == label) return r;
    }
    return -1;
  };
  const auto clickRow = [&](const QString& label) {
    const int row = rowOf(label);
    ASSERT_GT(row, 0) << label.toStdString();
    const QModelIndex index = view->model()->index(row, 0);
    view->scrollTo(index);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->visualRect(index).center());
    processEvents();
  };
  const auto detailPage = [&]() -> EntryDetailsScreen* {
    Route* r = c.twoPane ? s.detail()->currentRoute() : s.scaffold()->phoneNavigator()->currentRoute();
    return r ? qobject_cast<EntryDetailsScreen*>(r->widget()) : nullptr;
  };
  QPlainTextEdit* typedInto = nullptr;
  std::shared_ptr<kdbx::KdbxEntry> opened;
  if (c.twoPane && c.open != Open::emptyState) {
    const QString label = c.open == Open::firstMatch ? QStringLiteral("Network alpha 1") : QStringLiteral("Attachments");
    clickRow(label);
    ASSERT_NE(detailPage(), nullptr);
    opened = s.entry(vault, label);
    ASSERT_EQ(detailPage()->entry(), opened);
    EXPECT_FALSE(detailPage()->hasUnsavedChanges());
    // The page came in beside the list: the keyboard stayed on the list.
    EXPECT_EQ(Navigator::keyboardFocus(win), view) << describeWidget(Navigator::keyboardFocus(win)).toStdString();
    if (c.open == Open::unsaved) {
      typedInto = detailPage()->rowFor(QStringLiteral("UserName"))->editor();
      ASSERT_NE(typedInto, nullptr);
      click(typedInto);
      typedInto->moveCursor(QTextCursor::End);
      QTest::keyClicks(typedInto, QStringLiteral(" typed"));
      processEvents();
      ASSERT_TRUE(detailPage()->hasUnsavedChanges());
    }
  }

  // Ctrl+F, the query and Return, each key to the window after the pause
  // of the typist (the event loop and its timers run meanwhile).
  QWindow* handle = win->windowHandle();
  ASSERT_NE(handle, nullptr);
  const auto key = [&](auto k, Qt::KeyboardModifiers modifiers) {
    QTest::qWait(c.keyDelayMs);
    QTest::keyClick(handle, k, modifiers);
  };
  key(Qt::Key_F, Qt::ControlModifier);
  for (const QChar ch : kQuery) key(ch.toLatin1(), Qt::NoModifier);
  QLineEdit* field = s.list()->content()->searchBar()->field();
  EXPECT_EQ(field->text(), kQuery);
  EXPECT_EQ(Navigator::keyboardFocus(win), field) << describeWidget(Navigator::keyboardFocus(win)).toStdString();
  const auto windows = s.entry(vault, QStringLiteral("Windows alpha 2"));
  key(Qt::Key_Return, Qt::NoModifier);
  processEvents();

  // Return opened the match; with typed text on the open page it asks first.
  if (c.open == Open::unsaved) {
    ASSERT_TRUE(s.waitDialog(QStringLiteral("/dialog/confirm"), s.detail()));
    EXPECT_EQ(Harness::labelText(s.dialogOn(s.detail()), "title"), QStringLiteral("Unsaved Changes"));
    s.press(s.dialogOn(s.detail()), "negative");
    ASSERT_TRUE(waitUntil([&]() { return s.dialogOn(s.detail()) == nullptr; }));
    EXPECT_EQ(detailPage()->entry(), opened);
    EXPECT_TRUE(typedInto->toPlainText().endsWith(QStringLiteral(" typed")));
  } else {
    ASSERT_TRUE(waitUntil([&]() { return detailPage() && detailPage()->entry() == windows; }));
    EXPECT_FALSE(detailPage()->hasUnsavedChanges());
    if (c.twoPane) {
      // The keyboard stays in the search until the user moves it.
      EXPECT_EQ(Navigator::keyboardFocus(win), field) << describeWidget(Navigator::keyboardFocus(win)).toStdString();
    }
  }
  EXPECT_EQ(field->text(), kQuery);

  // Nothing changed, nothing to save; a save writes the same entries.
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(files[i]->isDirty());
    EXPECT_EQ(snapshot(*files[i]), before[i]);
    const KdbxOpenedFile record = s.h.bloc().fileForKdbxFile(*files[i]);
    test::wait(s.h.bloc().saveFile(files[i]));
    QFile f(record.fileSource()->displayPath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << record.fileSource()->displayPath().toStdString();
    auto reread = test::wait(s.h.bloc().kdbxFormat().read(f.readAll(), registrytest::password(QStringLiteral("pw"))));
    EXPECT_EQ(snapshot(*reread), before[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SearchTypingTest,
    ::testing::Values(TypingCase{"TwoPanesEmptyState20ms", true, 1, Open::emptyState, 20},
                      TypingCase{"TwoPanesEmptyState150ms", true, 1, Open::emptyState, 150},
                      TypingCase{"TwoPanesClean20ms", true, 1, Open::clean, 20},
                      TypingCase{"TwoPanesClean150ms", true, 1, Open::clean, 150},
                      TypingCase{"TwoPanesUnsaved20ms", true, 1, Open::unsaved, 20},
                      TypingCase{"TwoPanesUnsaved150ms", true, 1, Open::unsaved, 150},
                      TypingCase{"TwoPanesFirstMatchOpen20ms", true, 1, Open::firstMatch, 20},
                      TypingCase{"TwoPanesFirstMatchOpen150ms", true, 1, Open::firstMatch, 150},
                      TypingCase{"TwoDatabasesEmptyState20ms", true, 2, Open::emptyState, 20},
                      TypingCase{"TwoDatabasesEmptyState150ms", true, 2, Open::emptyState, 150},
                      TypingCase{"TwoDatabasesClean20ms", true, 2, Open::clean, 20},
                      TypingCase{"TwoDatabasesClean150ms", true, 2, Open::clean, 150},
                      TypingCase{"TwoDatabasesUnsaved20ms", true, 2, Open::unsaved, 20},
                      TypingCase{"TwoDatabasesUnsaved150ms", true, 2, Open::unsaved, 150},
                      TypingCase{"TwoDatabasesFirstMatchOpen20ms", true, 2, Open::firstMatch, 20},
                      TypingCase{"TwoDatabasesFirstMatchOpen150ms", true, 2, Open::firstMatch, 150},
                      TypingCase{"OnePane20ms", false, 1, Open::emptyState, 20},
                      TypingCase{"OnePane150ms", false, 1, Open::emptyState, 150},
                      TypingCase{"OnePaneTwoDatabases20ms", false, 2, Open::emptyState, 20},
                      TypingCase{"OnePaneTwoDatabases150ms", false, 2, Open::emptyState, 150}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentrel
