// Names from a server read as the characters they are made of: in the cloud
// browser's rows, their tool tips and the path bar, a mark that turns the
// reading direction (or any other character that acts on the text without a
// glyph of its own) shows as a visible mark, and the file chosen keeps its
// name as the server has it.

#include <QToolButton>

#include <gtest/gtest.h>

#include "app/storage/file_source_cloud_storage.h"
#include "app/utils/bidi_text.h"
#include "cloud_screens_test_support.h"

namespace zentrel {
namespace {

using namespace cloudtest;
using test::FakeCloudProvider;

TEST(ServerNames, MarksThatActOnTheTextAreShownAsMarks) {
  EXPECT_EQ(withVisibleControls(QStringLiteral("Vault.kdbx")), QStringLiteral("Vault.kdbx"));
  EXPECT_EQ(withVisibleControls(QStringLiteral("דוד.kdbx")), QStringLiteral("דוד.kdbx"));
  EXPECT_EQ(withVisibleControls(QString::fromUtf16(u"\u202Eevil\u202C.kdbx.exe")),
            QStringLiteral("<U+202E>evil<U+202C>.kdbx.exe"));
  struct Mark {
    char16_t c;
    const char* shown;
  };
  for (const Mark m : {Mark{0x202A, "<U+202A>"}, Mark{0x202B, "<U+202B>"}, Mark{0x202D, "<U+202D>"},
                       Mark{0x2066, "<U+2066>"}, Mark{0x2067, "<U+2067>"}, Mark{0x2068, "<U+2068>"},
                       Mark{0x2069, "<U+2069>"}, Mark{0x200E, "<U+200E>"}, Mark{0x200F, "<U+200F>"},
                       Mark{0x061C, "<U+061C>"}, Mark{0x2028, "<U+2028>"}, Mark{0x000A, "<U+000A>"},
                       Mark{0x0085, "<U+0085>"}}) {
    EXPECT_EQ(withVisibleControls(QStringLiteral("a") + QChar(m.c) + QStringLiteral("b")),
              QStringLiteral("a") + QString::fromLatin1(m.shown) + QStringLiteral("b"));
  }
  // Joiners that scripts and emoji need stay as they are.
  const QString joined = QString::fromUtf16(u"\u0915\u094D\u200D\u0937");
  EXPECT_EQ(withVisibleControls(joined), joined);
}

TEST(ServerNames, TheCloudBrowserShowsAServersNamesAsTheCharactersTheyAre) {
  const QString evil = QString::fromUtf16(u"\u202Eevil\u202C.kdbx.exe");
  const QString folderName = QString::fromUtf16(u"Work\u2067\u05D0\u2069");
  auto provider = std::make_shared<FakeCloudProvider>(*registrytest::TempPathUtils::shared(), QStringLiteral("WebDavProvider"));
  provider->folders[QString()] = {folder(QStringLiteral("W"), folderName), file(QStringLiteral("evil"), evil)};
  provider->folders[QStringLiteral("W")] = {
      file(QStringLiteral("W/in.kdbx"), QString::fromUtf16(u"in\u202E.kdbx"), QString::fromUtf16(u"/Work\u2067\u05D0\u2069/in.kdbx"))};
  SelectorHarness s;
  s.openSelector(provider, QVariant::fromValue(CloudStorageOpenConfig{}));
  CloudStorageBrowser* b = s.browser();
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(s.waitIdle());
  EXPECT_EQ(rowTexts(b->resultList()), (QStringList{"Work<U+2067>א<U+2069>", "<U+202E>evil<U+202C>.kdbx.exe",
                                                    "2 Items in this folder."}));
  clickRow(b->resultList(), 0);
  ASSERT_TRUE(s.waitIdle());
  EXPECT_EQ(pathText(b), QStringLiteral("/  >  Work<U+2067>א<U+2069>"));
  const QModelIndex row = b->resultList()->model()->index(0, 0);
  EXPECT_EQ(row.data().toString(), QStringLiteral("in<U+202E>.kdbx"));
  EXPECT_EQ(row.data(Qt::ToolTipRole).toString(), QStringLiteral("/Work<U+2067>א<U+2069>/in.kdbx"));
  // The file chosen is the server's, by its own name.
  clickRow(b->resultList(), 0);
  ASSERT_TRUE(s.result.has_value());
  ASSERT_EQ(s.result->metaType(), QMetaType::fromType<CloudStorageSelectorLoadResult>());
  const auto source = s.result->value<CloudStorageSelectorLoadResult>().fileSource;
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->fileInfo(), provider->folders[QStringLiteral("W")].front().toSimpleFileInfo());
}

}  // namespace
}  // namespace zentrel
