#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QHelpEvent>
#include <QString>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWidget>

#include "../frame/frame_test_support.h"
#include "qt_printers.h"
#include "app/ui/widgets/bounded_text.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/parted_line_edit.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace zentrel {
namespace {

using frame_test::processEvents;

// No character of the text is split in two: no high surrogate without the
// low one after it, no low surrogate without the high one before it.
bool holdsWholeCharacters(const QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (c.isHighSurrogate() && (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate())) return false;
    if (c.isLowSurrogate() && (i == 0 || !text.at(i - 1).isHighSurrogate())) return false;
  }
  return true;
}

// A text of `count` characters outside the basic plane (two UTF-16 units
// each), e.g. mathematical letters pasted into a name.
QString astral(qsizetype count) {
  const QString one = QString::fromUcs4(U"\U0001D400");
  return one.repeated(count);
}

TEST(BoundedTextTest, CutsNeverSplitACharacterAndKeepTheEndsOfAText) {
  const QString keys = astral(3000);
  for (qsizetype at : {qsizetype(0), qsizetype(1), qsizetype(2), qsizetype(1999), qsizetype(2000), keys.size()}) {
    const qsizetype before = bounded_text::cutBefore(keys, at);
    const qsizetype after = bounded_text::cutAfter(keys, at);
    EXPECT_LE(before, at);
    EXPECT_GE(after, at);
    EXPECT_EQ(before % 2, 0) << at;
    EXPECT_EQ(after % 2, 0) << at;
  }

  const QString prefix = bounded_text::prefix(keys);
  EXPECT_LE(prefix.size(), bounded_text::kLineChars + 1);
  EXPECT_TRUE(prefix.endsWith(QChar(bounded_text::kEllipsis)));
  EXPECT_TRUE(holdsWholeCharacters(prefix));

  const QString text = QStringLiteral("start") + QString(100000, QLatin1Char('m')) + QStringLiteral("end");
  const QString middle = bounded_text::middle(text, 200);
  EXPECT_LE(middle.size(), 201);
  EXPECT_TRUE(middle.startsWith(QStringLiteral("start")));
  EXPECT_TRUE(middle.endsWith(QStringLiteral("end")));
  EXPECT_TRUE(middle.contains(QChar(bounded_text::kEllipsis)));
  EXPECT_TRUE(holdsWholeCharacters(bounded_text::middle(keys, 201)));

  // A short text is left as it is.
  EXPECT_EQ(bounded_text::prefix(QStringLiteral("mail")), QStringLiteral("mail"));
  EXPECT_EQ(bounded_text::middle(QStringLiteral("mail"), 200), QStringLiteral("mail"));
  EXPECT_EQ(bounded_text::toolTip(QStringLiteral("mail")), QStringLiteral("mail"));
  EXPECT_LE(bounded_text::toolTip(text).size(), bounded_text::kToolTipChars + 1);
}

// A label of ten megabytes in a narrow window: it shows the start of its
// text cut with "…", keeps the whole text, and asks for no more width than
// a short text would.
TEST(ElidedLabelTest, ATextOfTenMegabytesShowsItsStartAndKeepsItsWholeText) {
  frame_test::installLocalizations();
  for (const QString& whole : {QString(10 * 1024 * 1024, QLatin1Char('w')), astral(3 * 1024 * 1024)}) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* label = new ElidedLabel(whole);
    layout->addWidget(label);
    window.resize(240, 100);
    window.show();
    processEvents();

    EXPECT_EQ(label->fullText().size(), whole.size());
    EXPECT_TRUE(label->text().endsWith(QChar(bounded_text::kEllipsis)));
    EXPECT_TRUE(whole.startsWith(label->text().chopped(1)));
    EXPECT_TRUE(holdsWholeCharacters(label->text()));
    EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width());
    EXPECT_LE(label->toolTip().size(), bounded_text::kToolTipChars + 1);
    EXPECT_LE(label->minimumSizeHint().width(), 240);
    EXPECT_LE(window.minimumSizeHint().width(), 300);

    // A wider window shows more of the start, still cut.
    const int shown = label->text().size();
    window.resize(600, 100);
    processEvents();
    EXPECT_GT(label->text().size(), shown);
    EXPECT_TRUE(label->text().endsWith(QChar(bounded_text::kEllipsis)));

    // A short text is shown whole, without a tool tip.
    label->setFullText(QStringLiteral("Mail"));
    processEvents();
    EXPECT_EQ(label->text(), QStringLiteral("Mail"));
    EXPECT_TRUE(label->toolTip().isEmpty());
  }
}

// A value of a megabyte without a place to break shows at most its lines,
// the last ending in "…"; its text stays whole and its width follows its
// layout, not its text.
TEST(ElidedLabelTest, LinesOfAMegabyteShowAtMostTheirLinesCutWithAnEllipsis) {
  frame_test::installLocalizations();
  const QString whole = QString(1024 * 1024, QLatin1Char('n'));
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* label = new ElidedLinesLabel(2, whole);
  layout->addWidget(label);
  window.resize(300, 200);
  window.show();
  processEvents();

  EXPECT_EQ(label->text(), whole);
  const QStringList lines = label->shownLines();
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines.last().endsWith(QChar(bounded_text::kEllipsis)));
  for (const QString& line : lines) EXPECT_LE(label->fontMetrics().horizontalAdvance(line), label->width());
  QHelpEvent hover(QEvent::ToolTip, label->rect().center(), label->mapToGlobal(label->rect().center()));
  QApplication::sendEvent(label, &hover);
  EXPECT_TRUE(whole.startsWith(QToolTip::text().chopped(1)));
  EXPECT_LE(QToolTip::text().size(), bounded_text::kToolTipChars + 1);
  QToolTip::hideText();
  EXPECT_LE(window.minimumSizeHint().width(), 300);

  // Words that fit are wrapped at their spaces and shown whole.
  label->setText(QStringLiteral("short words wrap"));
  processEvents();
  EXPECT_EQ(label->shownLines().join(QLatin1Char(' ')), QStringLiteral("short words wrap"));
}


// Every kind of line break stands as one blank: a name of two lines reads
// as one line, and a one-line view never draws a second line.
TEST(BoundedTextTest, OneLineTurnsEveryLineBreakIntoOneBlank) {
  struct Case {
    QString text;
    QString line;
  };
  const Case cases[] = {
      {QStringLiteral("Bank\nold login"), QStringLiteral("Bank old login")},
      {QStringLiteral("Bank\r\nold login"), QStringLiteral("Bank old login")},
      {QStringLiteral("Bank\rold"), QStringLiteral("Bank old")},
      {QStringLiteral("Bank\u2028old\u2029x"), QStringLiteral("Bank old x")},
      {QStringLiteral("a\u000Bb\u000Cc\u0085d"), QStringLiteral("a b c d")},
      {QStringLiteral("\n\nBank\n"), QStringLiteral("  Bank ")},
      {QStringLiteral("no\u00A0break\ttab"), QStringLiteral("no\u00A0break\ttab")},
  };
  const QFontMetrics metrics(QFont{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    EXPECT_EQ(bounded_text::oneLine(c.text), c.line);
    const QString shown = bounded_text::elided(metrics, c.text, Qt::ElideRight, 10000);
    EXPECT_EQ(shown, c.line);
    EXPECT_EQ(metrics.boundingRect(shown).height(), metrics.boundingRect(QStringLiteral("Bank")).height());
  }
  // A long name keeps its start and shows its marks.
  const QString name = QStringLiteral("Vault\n") + QString(100000, QLatin1Char('v'));
  const QString shown = bounded_text::name(name);
  EXPECT_TRUE(shown.startsWith(QStringLiteral("Vault<U+000A>vvv"))) << shown.left(20).toStdString();
  EXPECT_LE(shown.size(), bounded_text::kLineChars + 8);
  EXPECT_TRUE(shown.endsWith(QChar(bounded_text::kEllipsis)));
  // A name in a menu: its start, and an "&" that stays an "&".
  EXPECT_EQ(bounded_text::menuText(QStringLiteral("Tom & Jerry")), QStringLiteral("Tom && Jerry"));
  EXPECT_LE(bounded_text::menuText(name).size(), bounded_text::kMenuChars + 8);
}

// A text of 40,000 characters with no-break spaces, line and paragraph
// separators and an emoji across the end of the first part: the field holds
// one part at a time, and the text read back is the old one with exactly
// the letters typed, in whichever part.
TEST(PartedLineEditTest, ALongTextIsEditedInPartsAndReadBackWithOnlyTheEdits) {
  frame_test::installLocalizations();
  const QString emoji = QString::fromUcs4(U"\U0001F600");
  QString text;
  while (text.size() < PartedLineEdit::kPartChars - 1) text += QStringLiteral("Family\u00A0Vault\u2028");
  text.truncate(PartedLineEdit::kPartChars - 1);
  text += emoji;  // its two halves on both sides of the part's end
  while (text.size() < 40000) text += QStringLiteral("b\u2029x\u00A0");
  text.truncate(40000);

  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* edit = new PartedLineEdit(text);
  layout->addWidget(edit);
  window.resize(500, 200);
  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  processEvents();
  auto* previous = edit->findChild<QPushButton*>(QStringLiteral("previousValuePart"));
  auto* next = edit->findChild<QPushButton*>(QStringLiteral("nextValuePart"));
  ASSERT_TRUE(previous && next);

  // Looking at the parts changes nothing.
  ASSERT_TRUE(edit->showsPart());
  EXPECT_TRUE(edit->partBar()->isVisible());
  EXPECT_EQ(edit->field()->text(), text.left(PartedLineEdit::kPartChars - 1));
  EXPECT_EQ(edit->partLabel()->text(), QStringLiteral("Characters 1\u201316,383 of 40,000"));
  EXPECT_FALSE(previous->isEnabled());
  QStringList parts;
  while (true) {
    parts << edit->field()->text();
    EXPECT_LE(edit->field()->text().size(), PartedLineEdit::kPartChars);
    EXPECT_TRUE(holdsWholeCharacters(edit->field()->text()));
    if (!next->isEnabled()) break;
    QTest::mouseClick(next, Qt::LeftButton);
  }
  EXPECT_EQ(parts.join(QString()), text);
  EXPECT_TRUE(parts.value(1).startsWith(emoji));
  while (previous->isEnabled()) QTest::mouseClick(previous, Qt::LeftButton);
  EXPECT_TRUE(edit->value() == text);
  EXPECT_TRUE(edit->value().isSharedWith(text)) << "nothing was taken apart and put together again";

  // A letter at the start of the second part and one at the end of the
  // last; the first part only looked at.
  QTest::mouseClick(next, Qt::LeftButton);
  EXPECT_TRUE(edit->field()->hasFocus());
  QTest::keyClick(edit->field(), Qt::Key_Home);
  QTest::keyClicks(edit->field(), QStringLiteral("Z"));
  EXPECT_EQ(edit->partLabel()->text(), QStringLiteral("Characters 16,384\u201332,768 of 40,001"));
  while (next->isEnabled()) QTest::mouseClick(next, Qt::LeftButton);
  QTest::keyClick(edit->field(), Qt::Key_End);
  QTest::keyClicks(edit->field(), QStringLiteral("!"));
  QTest::mouseClick(previous, Qt::LeftButton);
  QTest::mouseClick(previous, Qt::LeftButton);
  const QString expected = text.left(PartedLineEdit::kPartChars - 1) + QStringLiteral("Z") +
                           text.mid(PartedLineEdit::kPartChars - 1) + QStringLiteral("!");
  EXPECT_TRUE(edit->value() == expected);

  // Emptying a part says so; the text then holds neither of its characters.
  QTest::mouseClick(next, Qt::LeftButton);
  const qsizetype start = edit->partStart();
  const qsizetype length = edit->field()->text().size();
  edit->field()->selectAll();
  QTest::keyClick(edit->field(), Qt::Key_Delete);
  EXPECT_EQ(edit->partLabel()->text(), QStringLiteral("Empty part, after character %1 of %2")
                                           .arg(QLocale().toString(start), QLocale().toString(40002 - length)));
  EXPECT_TRUE(edit->value() == expected.left(start) + expected.mid(start + length));

  // A short text is one field without parts.
  edit->setValue(QStringLiteral("Mail\u00A0box"));
  EXPECT_FALSE(edit->showsPart());
  EXPECT_FALSE(edit->partBar()->isVisible());
  QTest::keyClick(edit->field(), Qt::Key_End);
  QTest::keyClicks(edit->field(), QStringLiteral("es"));
  EXPECT_EQ(edit->value(), QStringLiteral("Mail\u00A0boxes"));
}

}  // namespace
}  // namespace zentrel
