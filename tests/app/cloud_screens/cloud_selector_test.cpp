// The cloud selector with a scripted provider: the search panel of the
// providers with name search, the folder browser with its path bar, listing
// failures, the save bar and signing out.

#include <QProgressBar>
#include <QScrollBar>
#include <QUuid>

#include <gtest/gtest.h>

#include "app/storage/file_source_cloud_storage.h"
#include "app/ui/widgets/app_bar.h"
#include "app/ui/widgets/progress_overlay.h"
#include "app/ui/widgets/screen_task.h"
#include "cloud_screens_test_support.h"
#include "kdbx/kdbx_exceptions.h"

namespace zentrel {
namespace {

using namespace cloudtest;
using test::FakeCloudProvider;

std::shared_ptr<FakeCloudProvider> signedInFake(const QString& id) {
  return std::make_shared<FakeCloudProvider>(*registrytest::TempPathUtils::shared(), id);
}

QVariant openConfig() { return QVariant::fromValue(CloudStorageOpenConfig{}); }
QVariant saveConfig(const QString& name) { return QVariant::fromValue(CloudStorageBrowserConfig{name, true}); }

TEST(CloudSearchTest, DropboxOpenedToLoadSearchesOnceAndPopsTheTappedFile) {
  auto provider = signedInFake(QStringLiteral("DropboxProvider"));
  provider->folders[QString()] = {folder(QStringLiteral("F"), QStringLiteral("Folder")),
                                  file(QStringLiteral("/one.kdbx"), QStringLiteral("one.kdbx"), QStringLiteral("/one.kdbx")),
                                  file(QStringLiteral("/notes.txt"), QStringLiteral("notes.txt"))};
  provider->folders[QStringLiteral("F")] = {
      file(QStringLiteral("/Folder/two.kdbx"), QStringLiteral("two.kdbx"), QStringLiteral("/Folder/two.kdbx"))};
  SelectorHarness s;
  s.openSelector(provider, openConfig());
  auto* search = s.panel<CloudStorageSearch>();
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(s.selector()->appBar()->title(), QStringLiteral("CloudStorage - Fake"));
  EXPECT_EQ(search->queryField()->text(), QStringLiteral("kdbx"));
  ASSERT_TRUE(waitUntil([&]() { return search->resultList()->isVisible(); }));
  // One search without input, no folder browsing.
  EXPECT_EQ(provider->calls, QStringList{QStringLiteral("search:kdbx")});
  EXPECT_EQ(s.selector()->findChild<CloudStorageBrowser*>(), nullptr);
  EXPECT_FALSE(search->busyBar()->isVisible());
  EXPECT_EQ(rowTexts(search->resultList()),
            (QStringList{"one.kdbx", "two.kdbx", "2 Items in this folder."}));
  EXPECT_LE(search->findChild<QWidget*>(QStringLiteral("searchColumn"))->width(), CloudStorageSearch::kMaxWidth);

  // The summary row does nothing; a file row pops its load result.
  clickRow(search->resultList(), 2);
  EXPECT_FALSE(s.result.has_value());
  clickRow(search->resultList(), 1);
  ASSERT_TRUE(s.result.has_value());
  ASSERT_EQ(s.result->metaType(), QMetaType::fromType<CloudStorageSelectorLoadResult>());
  const auto source = s.result->value<CloudStorageSelectorLoadResult>().fileSource;
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->provider(), provider);
  EXPECT_EQ(source->fileInfo(), provider->folders[QStringLiteral("F")].front().toSimpleFileInfo());
  EXPECT_EQ(QUuid::fromString(source->uuid()).version(), QUuid::Random);
  EXPECT_FALSE(source->databaseName().has_value());
  EXPECT_FALSE(source->lastContent().has_value());
  EXPECT_EQ(s.routes(), QStringList{"/home"});
}

TEST(CloudSearchTest, ReturnRunsTheQueryAsTypedAndAFolderRowDoesNothing) {
  auto provider = signedInFake(QStringLiteral("GoogleDriveProvider"));
  provider->folders[QString()] = {folder(QStringLiteral("K"), QStringLiteral("kdbx-backups")),
                                  file(QStringLiteral("b"), QStringLiteral("Backup.KDBX"))};
  SelectorHarness s;
  s.openSelector(provider, openConfig());
  auto* search = s.panel<CloudStorageSearch>();
  ASSERT_NE(search, nullptr);
  ASSERT_TRUE(waitUntil([&]() { return search->resultList()->isVisible() && !search->isSearching(); }));
  search->queryField()->clear();
  QTest::keyClicks(search->queryField(), QStringLiteral(" back"));
  QTest::keyClick(search->queryField(), Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&]() { return !search->isSearching(); }));
  EXPECT_EQ(provider->calls.last(), QStringLiteral("search: back"));
  // " back" matches nothing (the text is not trimmed); the button searches again.
  EXPECT_EQ(rowTexts(search->resultList()), QStringList{"0 Items in this folder."});
  search->queryField()->setText(QStringLiteral("back"));
  click(search->searchButton());
  ASSERT_TRUE(waitUntil([&]() { return !search->isSearching(); }));
  EXPECT_EQ(rowTexts(search->resultList()), (QStringList{"kdbx-backups", "Backup.KDBX", "2 Items in this folder."}));
  clickRow(search->resultList(), 0);
  EXPECT_FALSE(s.result.has_value());
  EXPECT_NE(s.panel<CloudStorageSearch>(), nullptr);
}

TEST(CloudSearchTest, AFailingSearchReachesTheGlobalHandlerAndKeepsThePreviousResults) {
  auto provider = signedInFake(QStringLiteral("DropboxProvider"));
  provider->folders[QString()] = {file(QStringLiteral("a"), QStringLiteral("a.kdbx"))};
  std::vector<std::exception_ptr> seen;
  setUnhandledErrorHandler([&](std::exception_ptr e) { seen.push_back(e); });
  SelectorHarness s;
  s.openSelector(provider, openConfig());
  auto* search = s.panel<CloudStorageSearch>();
  ASSERT_TRUE(waitUntil([&]() { return search->resultList()->isVisible() && !search->isSearching(); }));
  provider->unreachable = true;
  click(search->searchButton());
  ASSERT_TRUE(waitUntil([&]() { return !seen.empty(); }));
  setUnhandledErrorHandler(nullptr);
  EXPECT_EQ(ScreenTaskRunner::errorText(seen.front()), QStringLiteral("Connection refused"));
  EXPECT_FALSE(search->busyBar()->isVisible());
  EXPECT_EQ(rowTexts(search->resultList()), (QStringList{"a.kdbx", "1 Item in this folder."}));
}

// A WebDAV root: a folder, two files in the wrong order and an item of
// unknown type; folder Zeta holds Deep and one file.
std::shared_ptr<FakeCloudProvider> webDavTree() {
  auto provider = signedInFake(QStringLiteral("WebDavProvider"));
  provider->folders[QString()] = {folder(QStringLiteral("Zeta"), QStringLiteral("Zeta")),
                                  file(QStringLiteral("banana"), QStringLiteral("banana.kdbx")),
                                  file(QStringLiteral("Apple"), QStringLiteral("Apple.kdbx")),
                                  CloudStorageEntity(QStringLiteral("odd"), CloudStorageEntityType::unknown,
                                                     QStringLiteral("odd"))};
  provider->folders[QStringLiteral("Zeta")] = {folder(QStringLiteral("Zeta/Deep"), QStringLiteral("Deep")),
                                               file(QStringLiteral("Zeta/in.kdbx"), QStringLiteral("in.kdbx"))};
  provider->folders[QStringLiteral("Zeta/Deep")] = {file(QStringLiteral("Zeta/Deep/x.kdbx"), QStringLiteral("x.kdbx"))};
  return provider;
}

TEST(CloudBrowserTest, WebDavBrowsesFoldersFirstInNameOrderAndThePathBarNavigates) {
  auto provider = webDavTree();
  SelectorHarness s;
  s.openSelector(provider, openConfig());
  CloudStorageBrowser* b = s.browser();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(s.panel<CloudStorageSearch>(), nullptr);
  ASSERT_TRUE(s.waitIdle());
  EXPECT_EQ(pathText(b), QStringLiteral("/"));
  EXPECT_EQ(rowTexts(b->resultList()), (QStringList{"Zeta", "Apple.kdbx", "banana.kdbx", "3 Items in this folder."}));
  EXPECT_EQ(b->fileNameField(), nullptr);  // no save bar when opening

  clickRow(b->resultList(), 0);
  ASSERT_TRUE(s.waitIdle());
  EXPECT_EQ(pathText(b), QStringLiteral("/  >  Zeta"));
  EXPECT_EQ(rowTexts(b->resultList()), (QStringList{"Deep", "in.kdbx", "2 Items in this folder."}));
  clickRow(b->resultList(), 0);
  ASSERT_TRUE(s.waitIdle());
  EXPECT_EQ(pathText(b), QStringLiteral("/  >  Zeta  >  Deep"));
  EXPECT_EQ(rowTexts(b->resultList()), (QStringList{"x.kdbx", "1 Item in this folder."}));
  // The bar stays scrolled to its end.
  QScrollBar* bar = b->pathBar()->horizontalScrollBar();
  EXPECT_EQ(bar->value(), bar->maximum());

  // A middle folder drops the ones after it; "/" goes back to the root.
  click(b->pathButtons().at(1));
  ASSERT_TRUE(s.waitIdle());
  EXPECT_EQ(pathText(b), QStringLiteral("/  >  Zeta"));
  EXPECT_EQ(rowTexts(b->resultList()), (QStringList{"Deep", "in.kdbx", "2 Items in this folder."}));
  click(b->pathButtons().at(0));
  ASSERT_TRUE(s.waitIdle());
  EXPECT_EQ(pathText(b), QStringLiteral("/"));
  EXPECT_EQ(rowTexts(b->resultList()), (QStringList{"Zeta", "Apple.kdbx", "banana.kdbx", "3 Items in this folder."}));
  EXPECT_EQ(provider->calls, (QStringList{"list:", "list:Zeta", "list:Zeta/Deep", "list:Zeta", "list:"}));

  // A file row pops its load result.
  clickRow(b->resultList(), 1);
  ASSERT_TRUE(s.result.has_value());
  const auto source = s.result->value<CloudStorageSelectorLoadResult>().fileSource;
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->fileInfo().value(QStringLiteral("id")), std::optional<QString>(QStringLiteral("Apple")));
}

TEST(CloudBrowserTest, ThePathBarStaysWholeAboveTheListInEveryFolder) {
  auto provider = webDavTree();
  SelectorHarness s;
  s.openSelector(provider, openConfig());
  CloudStorageBrowser* b = s.browser();
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(s.waitIdle());
  const int height = b->pathBar()->height();
  const auto check = [&](const char* where) {
    SCOPED_TRACE(where);
    processEvents();
    EXPECT_EQ(b->pathBar()->height(), height);
    const QRect bar(b->pathBar()->mapTo(b, QPoint(0, 0)), b->pathBar()->size());
    // Every button lies whole inside the bar, and the list starts below it.
    for (QToolButton* button : b->pathButtons()) {
      const QRect r(button->mapTo(b, QPoint(0, 0)), button->size());
      EXPECT_GE(r.top(), bar.top());
      EXPECT_LE(r.bottom(), bar.bottom());
      EXPECT_GE(button->height(), button->sizeHint().height());
    }
    const QRect list(b->resultList()->mapTo(b, QPoint(0, 0)), b->resultList()->size());
    EXPECT_GT(list.top(), bar.bottom());
    // A click on a button's middle reaches that button.
    QToolButton* last = b->pathButtons().constLast();
    EXPECT_EQ(b->childAt(last->mapTo(b, last->rect().center())), last);
  };
  check("root");
  clickRow(b->resultList(), 0);  // Zeta
  ASSERT_TRUE(s.waitIdle());
  check("Zeta");
  clickRow(b->resultList(), 0);  // Deep
  ASSERT_TRUE(s.waitIdle());
  check("Deep");
  EXPECT_EQ(rowTexts(b->resultList()), (QStringList{"x.kdbx", "1 Item in this folder."}));
}

TEST(CloudBrowserTest, AListingShowsTheLoadingOverlayWhileItRuns) {
  auto provider = webDavTree();
  provider->listDelayMs = 300;
  SelectorHarness s;
  s.openSelector(provider, openConfig());
  CloudStorageBrowser* b = s.browser();
  ASSERT_NE(b, nullptr);
  auto* overlay = b->findChild<ProgressOverlay*>();
  ASSERT_NE(overlay, nullptr);
  ASSERT_TRUE(waitUntil([&]() { return overlay->isCovering(); }));
  EXPECT_EQ(overlay->labelText(), QStringLiteral("Loading"));
  EXPECT_FALSE(b->resultList()->isVisible());
  ASSERT_TRUE(s.waitIdle());
  ASSERT_TRUE(waitUntil([&]() { return !overlay->isCovering(); }));
  EXPECT_TRUE(b->resultList()->isVisible());
}

TEST(CloudBrowserTest, AFailingListingShowsTheTaskErrorAndKeepsThePreviousRows) {
  auto provider = webDavTree();
  SelectorHarness s;
  s.openSelector(provider, openConfig());
  CloudStorageBrowser* b = s.browser();
  ASSERT_TRUE(s.waitIdle());
  provider->unreachable = true;
  clickRow(b->resultList(), 0);
  ASSERT_TRUE(s.waitDialog(QStringLiteral("/dialog/alert/error")));
  EXPECT_EQ(s.dialogText("title"), QStringLiteral("Error while Loading"));
  EXPECT_EQ(s.dialogText("content"), QStringLiteral("Connection refused"));
  s.press(s.dialog(), "ok");
  ASSERT_TRUE(waitUntil([&]() { return s.dialog() == nullptr; }));
  EXPECT_EQ(pathText(b), QStringLiteral("/  >  Zeta"));
  EXPECT_TRUE(b->resultList()->isVisible());
  EXPECT_EQ(rowTexts(b->resultList()), (QStringList{"Zeta", "Apple.kdbx", "banana.kdbx", "3 Items in this folder."}));
}

TEST(CloudBrowserTest, AnEntityWithoutNameOrTypeFailsTheListingInsteadOfTheSort) {
  for (const auto& broken : {CloudStorageEntity(QStringLiteral("n"), CloudStorageEntityType::file),
                             CloudStorageEntity(QStringLiteral("t"), std::nullopt, QStringLiteral("t.kdbx"))}) {
    auto provider = signedInFake(QStringLiteral("WebDavProvider"));
    provider->folders[QString()] = {file(QStringLiteral("a"), QStringLiteral("a.kdbx")), broken,
                                    folder(QStringLiteral("b"), QStringLiteral("b"))};
    SelectorHarness s;
    s.openSelector(provider, openConfig());
    ASSERT_TRUE(s.waitDialog(QStringLiteral("/dialog/alert/error")));
    EXPECT_EQ(s.dialogText("title"), QStringLiteral("Error while Loading"));
    EXPECT_TRUE(s.dialogText("content").contains(QStringLiteral("without type or name"))) << s.dialogText("content").toStdString();
    EXPECT_TRUE(s.dialogText("content").contains(broken.id()));
    s.press(s.dialog(), "ok");
    EXPECT_FALSE(s.browser()->resultList()->isVisible());
  }
  EXPECT_THROW(CloudStorageBrowser::sortedForListing({{CloudStorageEntity(QStringLiteral("x"))}, false}),
               kdbx::StateError);
}

TEST(CloudBrowserTest, SaveModeProposesTheNameAndPopsTheFolderAndName) {
  auto provider = webDavTree();
  SelectorHarness s;
  s.openSelector(provider, saveConfig(QStringLiteral("Vault.kdbx")));
  CloudStorageBrowser* b = s.browser();
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(s.waitIdle());
  ASSERT_NE(b->fileNameField(), nullptr);
  EXPECT_EQ(b->fileNameField()->text(), QStringLiteral("Vault.kdbx"));
  EXPECT_EQ(b->saveButton()->text(), QStringLiteral("Save"));
  // A file row does nothing while saving.
  clickRow(b->resultList(), 1);
  EXPECT_FALSE(s.result.has_value());

  clickRow(b->resultList(), 0);
  ASSERT_TRUE(s.waitIdle());
  b->fileNameField()->clear();
  QTest::keyClicks(b->fileNameField(), QStringLiteral("x.kdbx"));
  click(b->saveButton());
  ASSERT_TRUE(s.result.has_value());
  ASSERT_EQ(s.result->metaType(), QMetaType::fromType<CloudStorageSelectorSaveResult>());
  const auto saved = s.result->value<CloudStorageSelectorSaveResult>();
  EXPECT_EQ(saved.parent, std::optional<CloudStorageEntity>(provider->folders[QString()].front()));
  EXPECT_EQ(saved.fileName, QStringLiteral("x.kdbx"));

  // At the root the place is none.
  s.openSelector(provider, saveConfig(QString()));
  b = s.browser();
  ASSERT_TRUE(s.waitIdle());
  EXPECT_EQ(b->fileNameField()->text(), QString());
  QTest::keyClicks(b->fileNameField(), QStringLiteral("x.kdbx"));
  QTest::keyClick(b->fileNameField(), Qt::Key_Return);
  ASSERT_TRUE(s.result.has_value());
  const auto atRoot = s.result->value<CloudStorageSelectorSaveResult>();
  EXPECT_FALSE(atRoot.parent.has_value());
  EXPECT_EQ(atRoot.fileName, QStringLiteral("x.kdbx"));
}

struct BadNameCase {
  const char* name;
  const char* message;
};

class CloudSaveNameTest : public ::testing::TestWithParam<BadNameCase> {};

TEST_P(CloudSaveNameTest, AnUnusableNameIsRefusedWithAMessage) {
  auto provider = webDavTree();
  SelectorHarness s;
  s.openSelector(provider, saveConfig(QStringLiteral("Vault.kdbx")));
  CloudStorageBrowser* b = s.browser();
  ASSERT_TRUE(s.waitIdle());
  b->fileNameField()->setText(QString::fromUtf8(GetParam().name));
  click(b->saveButton());
  EXPECT_FALSE(s.result.has_value());
  EXPECT_TRUE(b->fileNameMessage()->isVisible());
  EXPECT_EQ(b->fileNameMessage()->text(), QString::fromUtf8(GetParam().message));
  EXPECT_TRUE(b->fileNameField()->hasFocus());
  EXPECT_EQ(s.routes().last(), QStringLiteral("/cloudStorage/selector/WebDavProvider"));
  // Typing hides the message; a usable name then saves.
  QTest::keyClicks(b->fileNameField(), QStringLiteral("k"));
  EXPECT_FALSE(b->fileNameMessage()->isVisible());
  b->fileNameField()->setText(QStringLiteral(" spaced name.kdbx"));
  click(b->saveButton());
  ASSERT_TRUE(s.result.has_value());
  EXPECT_EQ(s.result->value<CloudStorageSelectorSaveResult>().fileName, QStringLiteral(" spaced name.kdbx"));
}

INSTANTIATE_TEST_SUITE_P(Names, CloudSaveNameTest,
                         ::testing::Values(BadNameCase{"", "Please enter a file name"},
                                           BadNameCase{"   ", "Please enter a file name"},
                                           BadNameCase{"sub/x.kdbx", "A file name cannot contain \"/\""},
                                           BadNameCase{"/", "A file name cannot contain \"/\""}));

TEST(CloudSelectorTest, TheBackActionYieldsNoResult) {
  SelectorHarness s;
  s.openSelector(webDavTree(), openConfig());
  ASSERT_TRUE(s.waitIdle());
  EXPECT_EQ(s.routes(), (QStringList{"/home", "/cloudStorage/selector/WebDavProvider"}));
  click(s.selector()->appBar()->backButton());
  ASSERT_TRUE(s.result.has_value());
  EXPECT_FALSE(s.result->isValid());
  EXPECT_EQ(s.routes(), QStringList{"/home"});
}

TEST(CloudSelectorTest, SigningOutForgetsTheAccountAndAReopenedSelectorAsksAgain) {
  auto provider = webDavTree();
  auto* helper = dynamic_cast<test::InMemoryCredentialHelper*>(provider->helper().get());
  ASSERT_NE(helper, nullptr);
  SelectorHarness s;
  s.openSelector(provider, openConfig());
  ASSERT_NE(s.browser(), nullptr);
  ASSERT_TRUE(s.waitIdle());
  ASSERT_TRUE(s.selector()->signOutButton()->isVisible());
  click(s.selector()->signOutButton());
  // The panel switches at once.
  EXPECT_EQ(s.selector()->panelKind(), CloudStorageSelector::PanelKind::authentication);
  EXPECT_FALSE(s.selector()->signOutButton()->isVisible());
  auto* auth = s.panel<CloudStorageAuthentication>();
  ASSERT_NE(auth, nullptr);
  EXPECT_TRUE(auth->isVisible());
  EXPECT_FALSE(provider->isAuthenticated());
  EXPECT_FALSE(helper->members.contains(provider->id()));

  s.nav().pop();
  processEvents();
  s.openSelector(provider, openConfig());
  processEvents();
  EXPECT_EQ(s.selector()->panelKind(), CloudStorageSelector::PanelKind::authentication);
  EXPECT_FALSE(provider->calls.contains(QStringLiteral("signIn")));
}

// A credential entry whose member cannot be removed.
class StuckCredentialHelper : public test::InMemoryCredentialHelper {
 public:
  using InMemoryCredentialHelper::InMemoryCredentialHelper;
  QCoro::Task<void> removeCredentials(QString) override {
    throw std::runtime_error("credential store locked");
    co_return;
  }
};

TEST(CloudSelectorTest, AFailedRemovalOfTheSignInReachesTheUnhandledErrorHandler) {
  auto helper = std::make_shared<StuckCredentialHelper>(*registrytest::TempPathUtils::shared());
  helper->members.insert(QStringLiteral("WebDavProvider"), FakeCloudProvider::credentialsFor(QStringLiteral("bob")));
  auto provider = std::make_shared<FakeCloudProvider>(helper, QStringLiteral("WebDavProvider"));
  std::vector<std::exception_ptr> seen;
  setUnhandledErrorHandler([&](std::exception_ptr e) { seen.push_back(e); });
  SelectorHarness s;
  s.openSelector(provider, openConfig());
  ASSERT_NE(s.browser(), nullptr);
  click(s.selector()->signOutButton());
  ASSERT_TRUE(waitUntil([&]() { return !seen.empty(); }));
  setUnhandledErrorHandler(nullptr);
  EXPECT_EQ(ScreenTaskRunner::errorText(seen.front()), QStringLiteral("credential store locked"));
  EXPECT_EQ(s.selector()->panelKind(), CloudStorageSelector::PanelKind::authentication);
}

TEST(CloudSelectorTest, ASignedOutProviderShowsTheSignInPanelAndRestoresAStoredSignIn) {
  auto helper = std::make_shared<test::InMemoryCredentialHelper>(*registrytest::TempPathUtils::shared());
  auto provider = std::make_shared<FakeCloudProvider>(helper, QStringLiteral("WebDavProvider"));
  SelectorHarness s;
  s.openSelector(provider, openConfig());
  EXPECT_EQ(s.selector()->panelKind(), CloudStorageSelector::PanelKind::authentication);
  s.nav().pop();
  processEvents();
  helper->members.insert(provider->id(), FakeCloudProvider::credentialsFor(QStringLiteral("bob")));
  s.openSelector(provider, saveConfig(QStringLiteral("a.kdbx")));
  EXPECT_EQ(s.selector()->panelKind(), CloudStorageSelector::PanelKind::browser);
  EXPECT_TRUE(s.selector()->signOutButton()->isVisible());
}

}  // namespace
}  // namespace zentrel
