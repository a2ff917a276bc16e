// A database whose name is long (made by keepassxc-cli from XML): the
// screen shows the start of the name within the window, and its rename edits
// the name in parts and saves exactly the old name with the letters typed.

#include <QLocale>
#include <QRegularExpression>

#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/parted_line_edit.h"
#include "manage_test_support.h"

namespace zentrel::managetest {
namespace {

// A database of keepassxc-cli (password "pw") named `name`.
QString createCliNamed(test::KeepassxcCli& cli, const QString& file, const QString& name) {
  EXPECT_TRUE(test::KeepassxcCli::available()) << "keepassxc-cli (Debian package keepassxc) is required";
  const QString xml = QStringLiteral(
                          "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n"
                          "<KeePassFile><Meta><Generator>test</Generator><DatabaseName>%1</DatabaseName></Meta>"
                          "<Root><Group><UUID>AAECAwQFBgcICQoLDA0ODw==</UUID><Name>Root</Name>"
                          "<Entry><UUID>EBESExQVFhcYGRobHB0eHw==</UUID>"
                          "<String><Key>Title</Key><Value>entry</Value></String>"
                          "</Entry></Group></Root></KeePassFile>\n")
                          .arg(name.toHtmlEscaped());
  cli.write(file + QStringLiteral(".xml"), xml.toUtf8());
  const QString path = cli.path(file + QStringLiteral(".kdbx"));
  cli.run({QStringLiteral("import"), QStringLiteral("-q"), QStringLiteral("-p"), QStringLiteral("-t"),
           QStringLiteral("100"), cli.path(file + QStringLiteral(".xml")), path},
          "pw\npw\n");
  EXPECT_TRUE(cli.lastRunOk());
  return path;
}

// The database's name as keepassxc-cli reads it.
QString cliName(test::KeepassxcCli& cli, const QString& path) {
  const QString info = cliInfo(cli, path);
  const qsizetype start = info.indexOf(QStringLiteral("Name: "));
  const qsizetype end = info.indexOf(QStringLiteral("\nDescription: "));
  if (start < 0 || end < start) return QString();
  return info.mid(start + 6, end - start - 6);
}

TEST(ManageLongNameTest, ALongNameIsCutOnTheScreenAndItsRenameChangesOnlyWhatWasTyped) {
  // 40,000 characters: no-break spaces and line separators (which a text
  // view would turn into spaces and line feeds), and an emoji across the
  // end of the rename's first part.
  const QString emoji = QString::fromUcs4(U"\U0001F600");
  QString name;
  while (name.size() < PartedLineEdit::kPartChars - 1) name += QStringLiteral("Family\u00A0Vault\u2028");
  name.truncate(PartedLineEdit::kPartChars - 1);
  name += emoji;
  while (name.size() < 40000) name += QStringLiteral("b\u2029x\u00A0");
  name.truncate(40000);

  test::KeepassxcCli cli;
  const QString path = createCliNamed(cli, QStringLiteral("long"), name);
  ASSERT_EQ(cliName(cli, path), name);
  Harness h;
  h.show(h.local(path));
  QWidget* window = h.window->window.get();
  const QSize size = window->size();

  // The name row shows the start of the name, within the window.
  auto* nameLabel = h.row("nameRow")->findChild<QLabel*>(QStringLiteral("title"));
  ASSERT_NE(nameLabel, nullptr);
  EXPECT_TRUE(nameLabel->text().startsWith(QStringLiteral("Family\u00A0Vault<U+2028>Family")))
      << nameLabel->text().left(40).toStdString();
  EXPECT_LT(nameLabel->text().size(), 10000);
  EXPECT_LE(nameLabel->toolTip().size(), 1001);
  EXPECT_LE(h.row("nameRow")->height(), 8 * nameLabel->fontMetrics().lineSpacing());
  EXPECT_EQ(window->size(), size);
  EXPECT_LE(h.screen->width(), window->width());

  // The rename holds the first part; the second starts with the emoji.
  h.click(h.button("renameButton"));
  ASSERT_TRUE(h.waitDialog(QStringLiteral("/dialog/prompt/simple")));
  auto* edit = h.dialog()->findChild<PartedLineEdit*>();
  ASSERT_NE(edit, nullptr);
  ASSERT_TRUE(edit->showsPart());
  EXPECT_TRUE(edit->partBar()->isVisible());
  EXPECT_TRUE(edit->field()->text() == name.left(PartedLineEdit::kPartChars - 1));
  EXPECT_EQ(edit->partLabel()->text(), QStringLiteral("Characters 1\u201316,383 of 40,000"));
  EXPECT_LE(h.dialog()->width(), window->width());
  h.click(h.dialog()->findChild<QPushButton*>(QStringLiteral("nextValuePart")));
  EXPECT_TRUE(edit->field()->text().startsWith(emoji));
  // A letter before the emoji, then Return saves.
  QTest::keyClick(edit->field(), Qt::Key_Home);
  QTest::keyClicks(edit->field(), QStringLiteral("Z"));
  QTest::keyClick(edit->field(), Qt::Key_Return);
  processEvents();
  const QString expected = name.left(PartedLineEdit::kPartChars - 1) + QStringLiteral("Z") +
                           name.mid(PartedLineEdit::kPartChars - 1);
  ASSERT_TRUE(waitUntil([&]() { return h.idle() && h.dialog() == nullptr && !h.file->isDirty(); }, 30000));
  EXPECT_TRUE(h.file->meta()->databaseName().get() == expected);
  // The other program reads the name as it was, with the one letter typed.
  const QString saved = cliName(cli, path);
  EXPECT_EQ(saved.size(), expected.size());
  EXPECT_TRUE(saved == expected);

  // Renamed, the screen (its title now the name) still shows the start of
  // the name in the window.
  auto* title = h.screen->appBar()->findChild<ElidedLabel*>(QStringLiteral("appBarTitle"));
  ASSERT_NE(title, nullptr);
  EXPECT_TRUE(title->text().startsWith(QStringLiteral("Family"))) << title->text().left(40).toStdString();
  EXPECT_TRUE(title->text().endsWith(QChar(0x2026)));
  EXPECT_LE(title->fontMetrics().horizontalAdvance(title->text()), title->width());
  EXPECT_LT(nameLabel->text().size(), 10000);
  EXPECT_EQ(window->size(), size);
}

}  // namespace
}  // namespace zentrel::managetest
