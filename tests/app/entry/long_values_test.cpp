// Values that others made, on the entry page in the real window: a value of a
// megabyte shows its start and is edited in parts, copy and save use the
// whole value exactly as typed (read back by the format library and by
// keepassxc-cli); thousands of fields and attachments show a page at a time
// and work by keys and by mouse as before.

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QUrl>

#include "entry_test_support.h"
#include "app/ui/screens/entry_details/attachment_sheet.h"
#include "app/ui/screens/entry_details/full_screen_hud.h"
#include "app/ui/widgets/elided_label.h"
#include "keepassxc_cli.h"

namespace zentrel::longvaluestest {
namespace {

using namespace entrytest;

// The type is qsizetype, so products such as 10 * kMiB = 10,485,760 have the type of QString
// sizes. The label texts below spell this value out as 1,048,576.
constexpr qsizetype kMiB = 1024 * 1024;

// A line without a place to break it.
QString oneLine(qsizetype size) {
  // The unit has 36 ASCII characters, so a value has as many UTF-8 bytes as characters. For kMiB
  // the loop stops after 29,128 units (1,048,608 characters) and truncate() takes off the last 32.
  // There is no space, line break or "-" in it, so a typed "-" or capital letter stands out.
  const QString unit = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789");
  QString out;
  out.reserve(size);
  while (out.size() < size) out += unit;
  out.truncate(size);
  return out;
}

// Text of numbered lines (no line break at its end).
QString manyLines(qsizetype size) {
  // The last line may run past `size`, hence the 64 characters of extra room: a line is 32
  // characters plus the digits of its number.
  QString out;
  out.reserve(size + 64);
  for (int n = 0; out.size() < size; ++n) out += QStringLiteral("Line %1 of the notes, with words.\n").arg(n);
  out.truncate(size);
  if (out.endsWith(QLatin1Char('\n'))) out.back() = QLatin1Char('.');
  return out;
}

// Reads the text the label paints, which may be cut, whereas appBar()->title() gives the whole
// title. Without the label it is empty, and then the check for the ellipsis fails.
QString shownTitle(const Harness& h) {
  auto* label = h.screen->appBar()->findChild<ElidedLabel*>(QStringLiteral("appBarTitle"));
  return label ? label->text() : QString();
}

QScrollArea* scrollOf(const Harness& h) {
  return h.screen->findChild<QScrollArea*>(QStringLiteral("entryDetailsScroll"));
}

// An ASSERT in a helper ends only the helper, and only works in a void function. The caller goes
// on after a failure here, with the failure recorded. Events are processed after the click, so
// callers can read the new state at once.
void clickButton(QWidget* row, const char* name) {
  auto* b = row->findChild<QPushButton*>(QString::fromLatin1(name));
  ASSERT_NE(b, nullptr) << name;
  ASSERT_TRUE(b->isVisible()) << name;
  QTest::mouseClick(b, Qt::LeftButton);
  processEvents();
}

// Reads the database file from disk again, so callers compare what was written and not what the
// page holds in memory. The uuid finds the entry whatever its fields were changed to. Null means
// the file has no such entry, which callers must check first.
std::shared_ptr<kdbx::KdbxEntry> savedEntry(Harness& h) {
  auto file = h.fx.readBack(h.fx.readFile(h.fx.path("db")));
  for (const auto& e : file->rootGroup()->getAllEntries()) {
    if (e->uuid() == h.entry->uuid()) return e;
  }
  return nullptr;
}

struct LongCase {
  const char* key;
  QString value;
};

TEST(LongValueTest, AMegabyteShowsItsStartInAPartAndCopyGivesTheWhole) {
  // Title and Notes are among the standard fields and Token is a custom one. Only Notes has line
  // breaks, so both ways of cutting a part are covered. Each case builds a harness of its own, so
  // neither the clipboard check nor the unsaved state leans on the case before.
  const LongCase cases[] = {
      {"Title", oneLine(kMiB)},
      {"Notes", manyLines(kMiB)},
      {"Token", oneLine(kMiB)},
  };
  for (const LongCase& c : cases) {
    SCOPED_TRACE(c.key);
    Harness h([&](kdbx::KdbxEntry& e) { e.setString(kdbx::KdbxKey(c.key), plain(c.value)); });
    EntryField* row = h.row(QString::fromLatin1(c.key));
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(row->showsPart());
    const QString part = row->editor()->toPlainText();
    // The part may be shorter than kPartChars, so the expected text is taken by the part's own
    // length.
    EXPECT_EQ(part, c.value.left(part.size()));
    EXPECT_LE(part.size(), EntryField::kPartChars);
    // With line breaks in the value, the cut must come right after one, so no line is split
    // between two parts.
    if (c.value.contains(QLatin1Char(0x0A))) {
      EXPECT_TRUE(part.endsWith(QLatin1Char(0x0A)));  // whole lines
    }
    ASSERT_TRUE(row->partBar()->isVisible());
    // The label counts from 1 and groups digits by the locale. The total is kMiB written out with
    // commas, so the check needs a locale that groups thousands that way.
    EXPECT_EQ(row->partBar()->findChild<QLabel*>(QStringLiteral("valuePartLabel"))->text(),
              QStringLiteral("Characters 1\u2013%1 of 1,048,576").arg(QLocale().toString(part.size())));
    EXPECT_FALSE(row->findChild<QPushButton*>(QStringLiteral("previousValuePart"))->isEnabled());
    EXPECT_TRUE(row->findChild<QPushButton*>(QStringLiteral("nextValuePart"))->isEnabled());
    // The page keeps to its pane.
    EXPECT_FALSE(scrollOf(h)->horizontalScrollBar()->isVisible());
    // A megabyte without a break must not push the window wider than the size it was opened with.
    EXPECT_EQ(h.window->window->size(), QSize(700, 900));

    h.menu(QString::fromLatin1(c.key), "copy");
    // Comparing sizes is cheap enough to repeat while waiting; the megabyte itself is compared
    // once, afterwards. EXPECT_TRUE with == is used because EXPECT_EQ would print both values in
    // full on a failure.
    EXPECT_TRUE(waitUntil([&]() { return h.clipboard().size() == c.value.size(); }));
    EXPECT_TRUE(h.clipboard() == c.value);
    // Showing a part and copying must leave the entry unchanged, or a mere look at it would ask to
    // be saved.
    EXPECT_FALSE(h.screen->hasUnsavedChanges());
  }
}

TEST(LongValueTest, ATitleOfTenMegabytesIsCutInTheAppBarAndThePresentationShowsItsStart) {
  const QString title = oneLine(10 * kMiB);
  Harness h([&](kdbx::KdbxEntry& e) { e.setString(kdbx::KdbxKeyCommon::title(), plain(title)); });
  // The app bar keeps the whole title; only the label inside it gets a cut text.
  EXPECT_TRUE(h.screen->appBar()->title() == title);
  const QString shown = shownTitle(h);
  EXPECT_LT(shown.size(), 1000);
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  // Without its last character, the ellipsis, the shown text must be a true start of the title.
  EXPECT_TRUE(title.startsWith(shown.chopped(1)));

  h.menu("Title", "show");
  ASSERT_TRUE(h.waitDialog("/dialog/hud"));
  auto* hud = qobject_cast<FullScreenHud*>(h.dialog());
  ASSERT_NE(hud, nullptr);
  auto* value = hud->findChild<ElidedLinesLabel*>(QStringLiteral("hudValue"));
  ASSERT_NE(value, nullptr);
  const QStringList lines = value->shownLines();
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_LE(lines.size(), FullScreenHud::kMaxLines);
  // The ellipsis on the last line tells the viewer that the value goes on beyond the lines shown.
  EXPECT_TRUE(lines.back().endsWith(QChar(0x2026)));
  EXPECT_TRUE(hud->qrImage().isNull());  // no code holds it
  // A click on the presentation closes it, and the entry page is the current route again.
  QTest::mouseClick(hud, Qt::LeftButton);
  EXPECT_TRUE(waitUntil([&]() { return h.routeName() == QStringLiteral("/entry"); }));
}

TEST(LongValueTest, EditsInThePartsOfAMegabyteAreSavedExactlyAsTyped) {
  const QString notes = manyLines(kMiB);
  const QString token = oneLine(kMiB);
  const QString other = oneLine(kMiB / 2);
  // The title "Long" is given here because keepassxc-cli finds the entry by it further down.
  Harness h([&](kdbx::KdbxEntry& e) {
    e.setString(kdbx::KdbxKey("Notes"), plain(notes));
    e.setString(kdbx::KdbxKey("Token"), plain(token));
    e.setString(kdbx::KdbxKey("Other"), plain(other));
  }, QStringLiteral("Long"));
  EntryField* row = h.row("Notes");
  ASSERT_TRUE(row->showsPart());
  QPlainTextEdit* editor = row->editor();
  // `expected` is a model of the value: each letter typed in the editor is also put into it at the
  // matching offset of the whole value. The editor, the clipboard and the saved file are all
  // compared with this model.
  QString expected = notes;

  // "A" at the start of the first part.
  editor->setFocus();
  editor->moveCursor(QTextCursor::Start);
  QTest::keyClicks(editor, "A");
  expected.insert(0, QLatin1Char('A'));
  EXPECT_TRUE(h.screen->hasUnsavedChanges());

  // The next part by mouse: the typed letter stays; "B" at its start.
  clickButton(row, "nextValuePart");
  EXPECT_TRUE(editor->hasFocus());
  // partStart() is an offset in the value as edited, with the typed "A" counted, so it can index
  // `expected` directly.
  const qsizetype second = row->partStart();
  EXPECT_EQ(editor->toPlainText(), expected.mid(second, editor->toPlainText().size()));
  // The cursor is not moved first: after a change of part it must already stand at the start of
  // the new one, or "B" would land elsewhere than at `second`.
  QTest::keyClicks(editor, "B");
  expected.insert(second, QLatin1Char('B'));

  // Back by the keyboard, forward again, then to the last part: "Z" at the end.
  auto* previous = row->findChild<QPushButton*>(QStringLiteral("previousValuePart"));
  // Space presses the focused button, so this takes the same step back as a click would, without
  // the mouse.
  previous->setFocus(Qt::TabFocusReason);
  QTest::keyClick(previous, Qt::Key_Space);
  processEvents();
  EXPECT_EQ(row->partStart(), 0);
  EXPECT_TRUE(editor->toPlainText().startsWith(QStringLiteral("ALine 0")));
  auto* next = row->findChild<QPushButton*>(QStringLiteral("nextValuePart"));
  // The limit of 200 moves keeps a button that never turns off from hanging the test. The check
  // after the loop tells the two ways out apart.
  int moves = 0;
  while (next->isEnabled() && moves++ < 200) clickButton(row, "nextValuePart");
  EXPECT_FALSE(next->isEnabled());
  // The last part must reach to the very end of the value, since "Z" is typed at the end of the
  // part and appended to the model.
  EXPECT_TRUE(expected.endsWith(editor->toPlainText()));
  editor->moveCursor(QTextCursor::End);
  QTest::keyClicks(editor, "Z");
  expected.append(QLatin1Char('Z'));
  // What copy gives is what will be saved.
  h.menu("Notes", "copy");
  EXPECT_TRUE(waitUntil([&]() { return h.clipboard().size() == expected.size(); }));
  EXPECT_TRUE(h.clipboard() == expected);

  // A one-line value: a letter typed in its second part.
  EntryField* tokenRow = h.row("Token");
  clickButton(tokenRow, "nextValuePart");
  QString expectedToken = token;
  // An offset in the editor plus the part's start gives the offset in the whole value: position 10
  // of a part that starts at 5,000 is character offset 5,010.
  const qsizetype at = tokenRow->partStart() + 10;
  QTextCursor cursor = tokenRow->editor()->textCursor();
  cursor.setPosition(10);
  tokenRow->editor()->setTextCursor(cursor);
  tokenRow->editor()->setFocus();
  QTest::keyClick(tokenRow->editor(), Qt::Key_Minus);
  expectedToken.insert(at, QLatin1Char('-'));

  QTest::mouseClick(h.screen->saveButton(), Qt::LeftButton);
  // The end of unsaved changes alone is not enough: the file is read next, so the save task must
  // have finished too. Three large values get a longer limit of 20 seconds.
  ASSERT_TRUE(waitUntil([&]() { return !h.screen->hasUnsavedChanges() && !h.screen->tasks()->isBusy(); }, 20000));
  const auto saved = savedEntry(h);
  ASSERT_NE(saved, nullptr);
  EXPECT_TRUE(text(*saved, "Notes") == expected);
  EXPECT_TRUE(text(*saved, "Token") == expectedToken);
  EXPECT_TRUE(text(*saved, "Other") == other);  // untouched, whole

  test::KeepassxcCli cli;
  cli.write("saved.kdbx", h.fx.readFile(h.fx.path("db")));
  // The password goes in on standard input, -q keeps its prompt out of the way, and -a limits the
  // output to the one attribute.
  const QByteArray shown = cli.run({"show", "-q", "-a", "Notes", cli.path("saved.kdbx"), "Long"}, "pw\n");
  // The command ends its output with a line break of its own. trimmed() may remove it because the
  // expected text starts with "A" and ends with "Z", so no white space of the value is lost.
  EXPECT_TRUE(QString::fromUtf8(shown).trimmed() == expected);
}

TEST(LongValueTest, ARevealedLongProtectedValueStaysRevealedThroughItsPartsAndIsStoredWhole) {
  const QString secret = oneLine(40000);
  Harness h([&](kdbx::KdbxEntry& e) { e.setString(kdbx::KdbxKey("Key"), prot(secret)); });
  EntryField* row = h.row("Key");
  ASSERT_TRUE(row->showsObscuredEditor());
  // A masked value has no parts to walk through; the bar comes with the reveal.
  EXPECT_FALSE(row->partBar()->isVisible());
  QTest::mouseClick(row->findChild<QPushButton*>("revealButton"), Qt::LeftButton);
  processEvents();
  ASSERT_TRUE(row->showsPart());
  ASSERT_TRUE(row->partBar()->isVisible());
  clickButton(row, "nextValuePart");
  // Changing the part moves the focus between widgets of the same row, which must not count as
  // leaving it and mask the value again.
  EXPECT_FALSE(row->showsObscuredEditor());
  QPlainTextEdit* editor = row->editor();
  editor->setFocus();
  editor->moveCursor(QTextCursor::Start);
  QTest::keyClicks(editor, "xy");
  // The start can be read after typing: letters typed inside a part lengthen that part but do not
  // move where it begins.
  const qsizetype at = row->partStart();
  // The keyboard moves on: the whole value is stored, protected, and masked.
  h.row("Title")->editor()->setFocus(Qt::TabFocusReason);
  processEvents();
  EXPECT_TRUE(row->showsObscuredEditor());
  const auto stored = h.entry->getString(kdbx::KdbxKey("Key"));
  ASSERT_TRUE(stored);
  // The edit must keep the protection flag; a value stored without it would be an ordinary field
  // from then on.
  EXPECT_TRUE(stored->isProtected());
  QString expected = secret;
  expected.insert(at, QStringLiteral("xy"));
  EXPECT_TRUE(stored->getText() == expected);
}

// The presentation of a long protected value gets its start (a long value
// is not unmasked whole for a view of a few lines) and says why it has no
// QR code; a value that ends within the start shows whole.
TEST(LongValueTest, ALongProtectedValueIsPresentedFromItsStartAndSaysWhyThereIsNoCode) {
  // The value begins with characters whose sizes differ: é is one UTF-16 unit and two UTF-8 bytes,
  // U+2028 is one unit and three bytes, the last is a surrogate pair of four bytes. Qt's plain
  // text of a document gives a line feed for U+2028, so a value rebuilt from the editor's text
  // alone would no longer match.
  const QString secret = QStringLiteral("\u00E9\u2028") + QString::fromUcs4(U"\U0001F511") + oneLine(3 * kMiB);
  Harness h([&](kdbx::KdbxEntry& e) { e.setString(kdbx::KdbxKey("Key"), prot(secret)); });
  EntryField* row = h.row("Key");
  ASSERT_TRUE(row->showsObscuredEditor());
  QTest::mouseClick(row->findChild<QToolButton*>("showProtectedButton"), Qt::LeftButton);
  ASSERT_TRUE(h.waitDialog("/dialog/hud"));
  auto* hud = qobject_cast<FullScreenHud*>(h.dialog());
  ASSERT_NE(hud, nullptr);
  EXPECT_GT(hud->value().size(), 1000);
  // kMostChars limits what is unmasked for the view, whatever the length of the value.
  EXPECT_LE(hud->value().size(), FullScreenHud::kMostChars);
  EXPECT_TRUE(secret.startsWith(hud->value()));
  EXPECT_TRUE(hud->qrImage().isNull());
  EXPECT_EQ(hud->qrNote(), QStringLiteral("No QR code: this value is longer than the 2,331 bytes a QR code holds."));
  h.escape();
  // Presenting the value must not reveal it in the row behind, nor mark the entry as changed.
  EXPECT_TRUE(row->showsObscuredEditor());
  EXPECT_FALSE(h.screen->hasUnsavedChanges());

  // Revealed and edited in its parts: the presentation shows the value as
  // edited.
  QTest::mouseClick(row->findChild<QPushButton*>("revealButton"), Qt::LeftButton);
  processEvents();
  clickButton(row, "nextValuePart");
  QString edited = secret;
  // The order matters: "AB" goes in at the second part's start while nothing is yet added before
  // it. With "CD" prepended to the model first, this offset would be two too small.
  edited.insert(row->partStart(), QStringLiteral("AB"));
  // Ctrl+Home goes to the start of the part in the editor, not of the whole value.
  QTest::keyClick(row->editor(), Qt::Key_Home, Qt::ControlModifier);
  QTest::keyClicks(row->editor(), "AB");
  clickButton(row, "previousValuePart");
  QTest::keyClick(row->editor(), Qt::Key_Home, Qt::ControlModifier);
  QTest::keyClicks(row->editor(), "CD");
  edited.prepend(QStringLiteral("CD"));
  for (const bool inThePart : {false, true}) {
    // From the first part and from the one after it.
    if (inThePart) clickButton(row, "nextValuePart");
    h.menu("Key", "show");
    ASSERT_TRUE(h.waitDialog("/dialog/hud"));
    hud = qobject_cast<FullScreenHud*>(h.dialog());
    ASSERT_NE(hud, nullptr);
    EXPECT_GT(hud->value().size(), 1000);
    // The presentation starts at the value's first character even while the second part is in the
    // editor, and includes edits not yet saved.
    EXPECT_TRUE(edited.startsWith(hud->value())) << inThePart;
    EXPECT_EQ(hud->qrNote(), QStringLiteral("No QR code: this value is longer than the 2,331 bytes a QR code holds."));
    h.escape();
  }
}

// A part that the user emptied says so, and where it lies.
TEST(LongValueTest, AnEmptiedPartSaysThatItIsEmpty) {
  // Three times the largest part gives at least three parts, so the second one has text on both
  // sides.
  const QString notes = manyLines(3 * EntryField::kPartChars);
  Harness h([&](kdbx::KdbxEntry& e) { e.setString(kdbx::KdbxKey("Notes"), plain(notes)); });
  EntryField* row = h.row("Notes");
  auto* label = row->findChild<QLabel*>(QStringLiteral("valuePartLabel"));
  ASSERT_NE(label, nullptr);
  clickButton(row, "nextValuePart");
  const qsizetype start = row->partStart();
  const qsizetype length = row->partLength();
  const QLocale locale;
  // Offsets count from 0 and the label from 1, with both ends included. With a start of 100, a
  // length of 50 and a total of 300 it reads 101–150 of 300.
  EXPECT_EQ(label->text(), QStringLiteral("Characters %1\u2013%2 of %3")
                               .arg(locale.toString(start + 1), locale.toString(start + length),
                                    locale.toString(notes.size())));
  // Select All takes only the text in the editor, so the deletion empties this part and leaves its
  // neighbours.
  QTest::keyClick(row->editor(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(row->editor(), Qt::Key_Delete);
  processEvents();
  // The total shrinks with the edit: in the same example, "after character 100 of 250". Once "x"
  // is typed it is 101–101 of 251.
  EXPECT_EQ(label->text(), QStringLiteral("Empty part, after character %1 of %2")
                               .arg(locale.toString(start), locale.toString(notes.size() - length)));
  QTest::keyClicks(row->editor(), "x");
  EXPECT_EQ(label->text(), QStringLiteral("Characters %1\u2013%1 of %2")
                               .arg(locale.toString(start + 1), locale.toString(notes.size() - length + 1)));
  // The first part emptied.
  clickButton(row, "previousValuePart");
  QTest::keyClick(row->editor(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(row->editor(), Qt::Key_Delete);
  processEvents();
  // The first part runs from offset 0 to `start`, so emptying it takes `start` characters off. In
  // the example 251 - 100 leaves 151.
  EXPECT_EQ(label->text(), QStringLiteral("Empty part, before character 1 of %1")
                               .arg(locale.toString(notes.size() - length + 1 - start)));
}

TEST(LongValueTest, ThousandsOfFieldsShowAPageAtATimeAndWorkByKeysAndMouse) {
  constexpr int kFields = 2000;
  // Padding to four digits makes the order by name the same as the order by number, so name(30) is
  // the first field of the second page.
  const auto name = [](int i) { return QStringLiteral("Field %1").arg(i, 4, 10, QLatin1Char('0')); };
  Harness h([&](kdbx::KdbxEntry& e) {
    for (int i = 0; i < kFields; ++i) e.setString(kdbx::KdbxKey(name(i)), plain(QStringLiteral("value %1").arg(i)));
  });
  // rows() also holds the four rows of standard fields, which come first, so they are taken off to
  // count the custom ones.
  const int standard = 4;
  const auto customRows = [&]() { return static_cast<int>(h.screen->rows().size()) - standard; };
  EXPECT_EQ(customRows(), EntryDetailsScreen::kFieldsPage);
  EXPECT_EQ(h.rowKeys().mid(standard, 2), (QStringList{name(0), name(1)}));
  QPushButton* more = h.screen->moreFieldsButton();
  ASSERT_TRUE(more->isVisible());
  // 2,000 fields less a first page of 30 leaves 1,970. After two more pages 90 show and 1,910
  // remain.
  EXPECT_EQ(more->text(), QStringLiteral("Show more fields (1,970 more)"));

  // By mouse, then by the keyboard: the keyboard goes on with the first new field.
  QTest::mouseClick(more, Qt::LeftButton);
  processEvents();
  EXPECT_EQ(customRows(), 2 * EntryDetailsScreen::kFieldsPage);
  EXPECT_EQ(QApplication::focusWidget(), h.row(name(30))->editor());
  more->setFocus(Qt::TabFocusReason);
  QTest::keyClick(more, Qt::Key_Space);
  processEvents();
  EXPECT_EQ(customRows(), 3 * EntryDetailsScreen::kFieldsPage);
  EXPECT_EQ(QApplication::focusWidget(), h.row(name(60))->editor());
  EXPECT_EQ(more->text(), QStringLiteral("Show more fields (1,910 more)"));

  // Copy, rename and delete on the third page work as on the first.
  h.menu(name(61), "copy");
  EXPECT_TRUE(waitUntil([&]() { return h.clipboard() == QStringLiteral("value 61"); }));
  h.menu(name(62), "rename");
  h.answerPrompt(QStringLiteral("Renamed"));
  processEvents();
  // A renamed field moves to the end of the entry's list, far beyond the pages shown so far.
  EXPECT_EQ(h.entry->stringEntries().back().first.key(), QStringLiteral("Renamed"));
  ASSERT_NE(h.row(QStringLiteral("Renamed")), nullptr);  // shown, though it is now the last field
  EXPECT_EQ(h.row(name(62)), nullptr);
  h.menu(name(63), "delete");
  processEvents();
  EXPECT_EQ(h.row(name(63)), nullptr);
  EXPECT_FALSE(h.entry->getString(kdbx::KdbxKey(name(63))));
  // The new field is also the last of about two thousand, yet needs a row at once so the user can
  // type its value.
  test::wait(h.screen->addField(kdbx::KdbxKey("Added")));
  processEvents();
  EXPECT_NE(h.row(QStringLiteral("Added")), nullptr);

  // A value typed on a later page is saved.
  QPlainTextEdit* editor = h.row(name(70))->editor();
  editor->setFocus();
  editor->moveCursor(QTextCursor::End);
  QTest::keyClicks(editor, "!");
  QTest::mouseClick(h.screen->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return !h.screen->hasUnsavedChanges() && !h.screen->tasks()->isBusy(); }));
  const auto saved = savedEntry(h);
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(text(*saved, name(70)), QStringLiteral("value 70!"));
  EXPECT_EQ(text(*saved, QStringLiteral("Renamed")), QStringLiteral("value 62"));
  // This field never had a row on the page. It must be saved all the same, since paging limits
  // only what is shown.
  EXPECT_EQ(text(*saved, name(1999)), QStringLiteral("value 1999"));
  EXPECT_EQ(saved->stringEntries().size(), h.entry->stringEntries().size());
}

// The row is found by the full name in its property, because the text of a button may be cut.
// Hidden buttons are passed over, so null also means "no longer shown", which the wait after a
// removal relies on.
QPushButton* attachmentNamed(Harness& h, const QString& name) {
  for (auto* b : h.screen->findChildren<QPushButton*>("attachment")) {
    if (b->property("attachmentName").toString() == name && b->isVisible()) return b;
  }
  return nullptr;
}

int shownAttachments(Harness& h) {
  int n = 0;
  for (auto* b : h.screen->findChildren<QPushButton*>("attachment")) n += b->isVisible() ? 1 : 0;
  return n;
}

TEST(LongValueTest, HundredsOfAttachmentsShowAPageAtATimeAndOpenAndRemoveByKeysAndMouse) {
  constexpr int kAttachments = 500;
  const auto name = [](int i) { return QStringLiteral("file%1.txt").arg(i, 3, 10, QLatin1Char('0')); };
  Harness h([&](kdbx::KdbxEntry& e) {
    for (int i = 0; i < kAttachments; ++i) e.createBinary(QStringLiteral("bytes %1").arg(i).toUtf8(), name(i));
  });
  EXPECT_EQ(shownAttachments(h), EntryDetailsScreen::kAttachmentsPage);
  QPushButton* more = h.screen->moreAttachmentsButton();
  ASSERT_TRUE(more->isVisible());
  // 500 attachments less a first page of 50.
  EXPECT_EQ(more->text(), QStringLiteral("Show more attachments (450 more)"));
  more->setFocus(Qt::TabFocusReason);
  QTest::keyClick(more, Qt::Key_Space);
  processEvents();
  EXPECT_EQ(shownAttachments(h), 2 * EntryDetailsScreen::kAttachmentsPage);
  EXPECT_EQ(QApplication::focusWidget(), attachmentNamed(h, name(50)));

  // Return on a row of the second page opens its sheet; Open hands a copy over.
  QStringList opened;
  // Replaces the opener of URLs for the whole process, so no program of the desktop is started and
  // the path handed over can be read.
  DialogUtils::setUrlOpener([&](QUrl url) -> QCoro::Task<bool> {
    opened << url.toLocalFile();
    co_return true;
  });
  QPushButton* row = attachmentNamed(h, name(55));
  ASSERT_NE(row, nullptr);
  row->setFocus(Qt::TabFocusReason);
  QTest::keyClick(row, Qt::Key_Return);
  ASSERT_TRUE(h.waitDialog("/dialog/attachment"));
  QTest::mouseClick(h.dialog()->findChild<QPushButton*>("attachmentOpen"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return !opened.isEmpty(); }));
  // Only the bytes of number 55 may be in the copy; each attachment holds its own number to tell a
  // mix-up apart.
  QFile copy(opened.back());
  ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
  EXPECT_EQ(copy.readAll(), QByteArray("bytes 55"));
  ASSERT_TRUE(waitUntil([&]() { return !h.dialog(); }));

  // A click on another row, Remove: the row goes, the keyboard goes on to
  // the row that takes its place.
  row = attachmentNamed(h, name(60));
  QTest::mouseClick(row, Qt::LeftButton);
  ASSERT_TRUE(h.waitDialog("/dialog/attachment"));
  QTest::mouseClick(h.dialog()->findChild<QPushButton*>("attachmentRemove"), Qt::LeftButton);
  ASSERT_TRUE(h.waitDialog("/dialog/confirm"));
  EXPECT_EQ(h.dialogText("content"), QStringLiteral("Do you really want to delete %1?").arg(name(60)));
  h.press("positive");
  ASSERT_TRUE(waitUntil([&]() { return attachmentNamed(h, name(60)) == nullptr; }));
  EXPECT_FALSE(h.entry->getBinary(kdbx::KdbxKey(name(60))));
  // Focus left on the removed row would be lost, and a keyboard user would have to start again
  // from the top.
  EXPECT_EQ(QApplication::focusWidget(), attachmentNamed(h, name(61)));
  // With file060.txt gone, the 100 shown rows run to file100.txt.
  EXPECT_EQ(shownAttachments(h), 2 * EntryDetailsScreen::kAttachmentsPage);  // the next one moved up

  // An attachment added here shows, after all the others.
  QTemporaryDir files;
  const QString path = files.filePath(QStringLiteral("late.txt"));
  QFile late(path);
  ASSERT_TRUE(late.open(QIODevice::WriteOnly));
  late.write("late");
  late.close();
  // The answer is laid ready before the click, since the click is what asks for the file.
  h.fileDialogs->answerOpen(path);
  QTest::mouseClick(h.screen->findChild<QPushButton*>("addAttachmentButton"), Qt::LeftButton);
  // The new row must show although hundreds of attachments before it are still waiting for their
  // page.
  ASSERT_TRUE(waitUntil([&]() { return attachmentNamed(h, QStringLiteral("late.txt")) != nullptr; }));
  EXPECT_EQ(h.entry->binaryEntries().back().first.key(), QStringLiteral("late.txt"));
  // The opener holds `opened` by reference, so it is taken away before that list goes out of
  // scope.
  DialogUtils::setUrlOpener(nullptr);
}

TEST(LongValueTest, AnAttachmentNamedByTenMegabytesShowsItsEndsAndOpensUnderAShortName) {
  const QString name = oneLine(10 * kMiB) + QStringLiteral(".pdf");
  Harness h([&](kdbx::KdbxEntry& e) { e.setBinary(kdbx::KdbxKey(name), kdbx::KdbxBinary::create("pdf bytes")); });
  QPushButton* row = attachmentNamed(h, name);
  ASSERT_NE(row, nullptr);
  EXPECT_LT(row->text().size(), 3000);
  EXPECT_TRUE(row->text().startsWith(QStringLiteral("abcdef")));
  // The name is the first line of the button's text. It is cut in the middle, so the type of the
  // file stays readable at its end.
  EXPECT_TRUE(row->text().section(QLatin1Char('\n'), 0, 0).endsWith(QStringLiteral(".pdf")));
  EXPECT_FALSE(scrollOf(h)->horizontalScrollBar()->isVisible());
  const QString file = AttachmentBottomSheet::fileNameFor(name);
  // The limit is in UTF-8 bytes, not characters, because Linux file systems limit a file name by
  // its bytes.
  EXPECT_LE(file.toUtf8().size(), AttachmentBottomSheet::kMostFileNameBytes);
  EXPECT_TRUE(file.startsWith(QStringLiteral("abcdef")));
  EXPECT_TRUE(file.endsWith(QStringLiteral(".pdf")));
  // Only the part after the slash is kept, so a name with folders in it does not choose where the
  // copy is written.
  EXPECT_EQ(AttachmentBottomSheet::fileNameFor(QStringLiteral("dir/report.pdf")), QStringLiteral("report.pdf"));
}

}  // namespace
}  // namespace zentrel::longvaluestest
