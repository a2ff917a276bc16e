// The entry page changes no character the user did not type, in the real
// window. keepassxc-cli makes an entry whose every kind of field (title,
// user, password, URL, notes, custom and protected custom fields, long
// values edited in parts, the TOTP seed, tags) holds the characters that a
// text editor's document or plain text changes: no-break space, line and
// paragraph separators, zero-width no-break space, zero-width space, soft
// hyphen, CR, CR LF, the replacement character and an astral character (also
// across the boundaries of a long value's parts). Each action (reveal, view
// the parts, edit another field, edit this field, a Reload that merges
// another program's change) is done with mouse and keys, the page saves, and
// keepassxc-cli reads the file back: what nobody edited is as it was, byte
// for byte, and what was edited is exactly what was typed into it.

#include <chrono>
#include <map>
#include <tuple>

#include <QPushButton>
#include <QTextCursor>

#include "entry_test_support.h"
#include "keepassxc_cli.h"
#include "kdbx/utils/clock.h"

namespace zentrel::exactvaluestest {
namespace {

using namespace entrytest;

struct Char {
  const char* name;
  QString text;
};

const std::vector<Char>& characters() {
  static const std::vector<Char> all = {
      {"no-break space", QStringLiteral("\u00A0")},
      {"line separator", QStringLiteral("\u2028")},
      {"paragraph separator", QStringLiteral("\u2029")},
      {"zero-width no-break space", QStringLiteral("\uFEFF")},
      {"zero-width space", QStringLiteral("\u200B")},
      {"soft hyphen", QStringLiteral("\u00AD")},
      {"CR", QStringLiteral("\r")},
      {"CR LF", QStringLiteral("\r\n")},
      {"replacement character", QStringLiteral("\uFFFD")},
      {"astral character", QString::fromUcs4(U"\U0001F511")},
  };
  return all;
}

// `lead`, then each character of the table after a letter of its own.
QString withEveryCharacter(const QString& lead) {
  QString out = lead;
  char16_t letter = u'a';
  for (const Char& c : characters()) out += QChar(letter++) + c.text;
  return out + QLatin1Char('z');
}

// A value of several parts, with characters of the table on the boundaries
// of its parts: an astral character across the first, a CR LF across the
// second, a no-break space and a line separator on either side of the third.
QString longValue(const QString& lead) {
  constexpr qsizetype P = EntryField::kPartChars;
  QString out = withEveryCharacter(lead);
  const QString filler = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789");
  while (out.size() < 3 * P + 500) out += filler;
  out.truncate(3 * P + 500);
  const QString astral = QString::fromUcs4(U"\U0001F511");
  out.replace(P - 1, 2, astral);
  out.replace(2 * P - 2, 2, QStringLiteral("\r\n"));
  out[3 * P - 2] = QChar(0x00A0);
  out[3 * P - 1] = QChar(0x2028);
  out.replace(3 * P + 100, withEveryCharacter(QStringLiteral("Q")).size(), withEveryCharacter(QStringLiteral("Q")));
  return out;
}

struct FieldDef {
  QString key;
  QString value;
  bool protect;
};

const std::vector<FieldDef>& fields() {
  static const std::vector<FieldDef> all = {
      {QStringLiteral("Title"), withEveryCharacter(QStringLiteral("T")), false},
      {QStringLiteral("UserName"), withEveryCharacter(QStringLiteral("U")), false},
      {QStringLiteral("Password"), withEveryCharacter(QStringLiteral("pw\u00A0Bank")), true},
      {QStringLiteral("URL"), withEveryCharacter(QStringLiteral("https://a\u00A0b.example/\u2028x")), false},
      {QStringLiteral("Notes"), withEveryCharacter(QStringLiteral("one\u2029two\u00A0three")), false},
      {QStringLiteral("Custom"), withEveryCharacter(QStringLiteral("C")), false},
      {QStringLiteral("Secret"), withEveryCharacter(QStringLiteral("S")), true},
      {QStringLiteral("Long"), longValue(QStringLiteral("L")), false},
      {QStringLiteral("LongSecret"), longValue(QStringLiteral("K")), true},
      {QStringLiteral("TOTP Seed"), withEveryCharacter(QStringLiteral("JBSW\u00A0Y3DP")), false},
      {QStringLiteral("Marker"), QStringLiteral("m"), false},
  };
  return all;
}

const QString kTagsKey = QStringLiteral("<Tags>");
const QString kTags = QStringLiteral("t\u00A0one;two\u2028x;th\u200Bree");

QByteArray xmlText(const QString& text) {
  QString out = text;
  out.replace(QLatin1Char('&'), QLatin1String("&amp;"));
  out.replace(QLatin1Char('<'), QLatin1String("&lt;"));
  out.replace(QLatin1Char('>'), QLatin1String("&gt;"));
  out.replace(QLatin1Char('\r'), QLatin1String("&#13;"));
  return out.toUtf8();
}

// What keepassxc-cli imports: one entry with every field; `extra` makes it
// write another version (custom data: 4.0, the quality check: 4.1).
QByteArray importXml(const QByteArray& extra) {
  QByteArray out = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<KeePassFile><Meta><Generator>test</Generator></Meta><Root><Group><UUID>eMormBjUSbaaVsctMVQEGQ==</UUID><Name>Root</Name>
<Entry><UUID>AAECAwQFBgcICQoLDA0ODw==</UUID>)";
  out += extra;
  out += "<Tags>" + xmlText(kTags) + "</Tags>";
  for (const FieldDef& f : fields()) {
    out += "<String><Key>" + xmlText(f.key) + "</Key><Value" +
           (f.protect ? QByteArray(" ProtectInMemory=\"True\"") : QByteArray()) + ">" + xmlText(f.value) +
           "</Value></String>\n";
  }
  out += "</Entry></Group></Root></KeePassFile>\n";
  return out;
}

QString codePoint(uint code) {
  const char32_t c = code;
  return QString::fromUcs4(&c, 1);
}

QString unescapeXml(const QByteArray& raw) {
  QString text = QString::fromUtf8(raw);
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] != QLatin1Char('&')) {
      out += text[i];
      continue;
    }
    const qsizetype semi = text.indexOf(QLatin1Char(';'), i);
    const QString name = text.mid(i + 1, semi - i - 1);
    if (name == QLatin1String("lt")) out += QLatin1Char('<');
    else if (name == QLatin1String("gt")) out += QLatin1Char('>');
    else if (name == QLatin1String("amp")) out += QLatin1Char('&');
    else if (name == QLatin1String("quot")) out += QLatin1Char('"');
    else if (name == QLatin1String("apos")) out += QLatin1Char('\'');
    else if (name.startsWith(QLatin1String("#x"))) out += codePoint(name.mid(2).toUInt(nullptr, 16));
    else if (name.startsWith(QLatin1Char('#'))) out += codePoint(name.mid(1).toUInt());
    i = semi;
  }
  return out;
}

using Values = std::map<QString, QString>;

// The first entry's values (and tags, under "<Tags>") as keepassxc-cli
// exports them, taken from the raw text of its XML: an XML reader would
// turn the CRs it writes as they are into line feeds.
Values peerValues(test::KeepassxcCli& cli, const QByteArray& file) {
  cli.write(QStringLiteral("read.kdbx"), file);
  const QByteArray xml = cli.run({"export", "-q", "-f", "xml", cli.path("read.kdbx")}, "pw\n");
  Values out;
  const qsizetype entry = xml.indexOf("<Entry>");
  EXPECT_GE(entry, 0) << xml.left(2000).toStdString();
  if (entry < 0) return out;
  qsizetype end = xml.indexOf("<History>", entry);
  if (end < 0) end = xml.indexOf("</Entry>", entry);
  const qsizetype tags = xml.indexOf("<Tags>", entry);
  if (tags >= 0 && tags < end) {
    out[kTagsKey] = unescapeXml(xml.mid(tags + 6, xml.indexOf("</Tags>", tags) - tags - 6));
  } else {
    out[kTagsKey] = QString();
  }
  for (qsizetype at = xml.indexOf("<String>", entry); at >= 0 && at < end; at = xml.indexOf("<String>", at + 1)) {
    const qsizetype keyStart = xml.indexOf("<Key>", at) + 5;
    const qsizetype keyEnd = xml.indexOf("</Key>", keyStart);
    const QString key = unescapeXml(xml.mid(keyStart, keyEnd - keyStart));
    const qsizetype value = xml.indexOf("<Value", keyEnd);
    const qsizetype open = xml.indexOf('>', value);
    if (xml[open - 1] == '/') {
      out[key] = QString();
      continue;
    }
    out[key] = unescapeXml(xml.mid(open + 1, xml.indexOf("</Value>", open) - open - 1));
  }
  return out;
}

// The first place two values differ, with the code points around it.
std::string difference(const QString& expected, const QString& actual) {
  if (expected == actual) return "equal";
  qsizetype at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  const auto codes = [at](const QString& s) {
    std::string out;
    for (qsizetype i = std::max<qsizetype>(0, at - 3); i < std::min(s.size(), at + 6); ++i) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%sU+%04X", i == at ? " [" : " ", s[i].unicode());
      out += buf;
    }
    return out;
  };
  for (const Char& c : characters()) {
    if (expected.mid(at).startsWith(c.text)) {
      return "at " + std::to_string(at) + " (the " + c.name + ") of " + std::to_string(expected.size()) +
             ": expected" + codes(expected) + ", got" + codes(actual) + " (" + std::to_string(actual.size()) + ")";
    }
  }
  return "at " + std::to_string(at) + " of " + std::to_string(expected.size()) + ": expected" + codes(expected) +
         ", got" + codes(actual) + " (" + std::to_string(actual.size()) + ")";
}

enum class Action { reveal, viewParts, editOther, editThis, reload };

const char* actionName(Action a) {
  switch (a) {
    case Action::reveal: return "Reveal";
    case Action::viewParts: return "ViewParts";
    case Action::editOther: return "EditAnotherField";
    case Action::editThis: return "EditThisField";
    case Action::reload: return "Reload";
  }
  return "";
}

struct Version {
  const char* name;
  QByteArray extra;     // of the imported entry
  QByteArray version;   // the file's version bytes (minor, major)
};

void PrintTo(const Version& v, std::ostream* out) { *out << v.name; }
void PrintTo(Action a, std::ostream* out) { *out << actionName(a); }

const std::vector<Version>& versions() {
  static const std::vector<Version> all = {
      {"Kdbx31", QByteArray(), QByteArray::fromHex("01000300")},
      {"Kdbx40", "<CustomData><Item><Key>k</Key><Value>v</Value></Item></CustomData>", QByteArray::fromHex("00000400")},
      {"Kdbx41", "<QualityCheck>False</QualityCheck>", QByteArray::fromHex("01000400")},
  };
  return all;
}

// Text typed as key events (Key_unknown with the text), one character at a
// time; an astral character is one event.
void typeText(QWidget* to, const QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    const qsizetype n = text[i].isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
    QTest::sendKeyEvent(QTest::Click, to, Qt::Key_unknown, text.mid(i, n), Qt::NoModifier);
    i += n - 1;
  }
  processEvents();
}

// What the user types into an edited field: every character of the table
// that a key can give (Return gives a line break of its own).
const QString kTyped = QStringLiteral("x\u00A0\u2028\u2029\uFEFF\u200B\u00AD\uFFFD") + QString::fromUcs4(U"\U0001F511");

void clickInto(QPlainTextEdit* editor) {
  QTest::mouseClick(editor->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(4, 4));
  processEvents();
}

void pressButton(QWidget* row, const char* name) {
  auto* b = row->findChild<QPushButton*>(QString::fromLatin1(name));
  ASSERT_NE(b, nullptr) << name;
  ASSERT_TRUE(b->isVisible()) << name;
  QTest::mouseClick(b, Qt::LeftButton);
  processEvents();
}

void reveal(EntryField* row) {
  ASSERT_TRUE(row->showsObscuredEditor()) << row->fieldKey().key().toStdString();
  pressButton(row, "revealButton");
  ASSERT_FALSE(row->showsObscuredEditor());
  ASSERT_TRUE(row->editor()->hasFocus());
}

bool pageOffersSave(Harness& h) {
  auto* b = h.screen->appBar()->findChild<QToolButton*>("saveAction");
  return b && b->isVisible();
}

void expectNothingUnsaved(Harness& h, const char* after) {
  EXPECT_FALSE(h.screen->hasUnsavedChanges()) << after;
  EXPECT_FALSE(pageOffersSave(h)) << after;
  EXPECT_FALSE(h.screen->saveButton()->isEnabled()) << after;
  EXPECT_FALSE(h.entry->isDirty()) << after;
}

// Walks through every part of a long value and back, clicking into each.
void visitParts(EntryField* row, int parts = 4) {
  ASSERT_TRUE(row->showsPart()) << row->fieldKey().key().toStdString();
  auto* next = row->findChild<QPushButton*>(QStringLiteral("nextValuePart"));
  auto* previous = row->findChild<QPushButton*>(QStringLiteral("previousValuePart"));
  int moves = 0;
  while (next->isEnabled() && moves++ < 20) {
    pressButton(row, "nextValuePart");
    clickInto(row->editor());
  }
  EXPECT_EQ(moves, parts - 1);
  while (previous->isEnabled() && moves++ < 40) {
    pressButton(row, "previousValuePart");
    clickInto(row->editor());
  }
  EXPECT_EQ(row->partStart(), 0);
}

void endOf(QPlainTextEdit* editor) {
  QTest::keyClick(editor, Qt::Key_End, Qt::ControlModifier);
  processEvents();
}

void save(Harness& h) {
  ASSERT_TRUE(h.screen->saveButton()->isEnabled());
  QTest::mouseClick(h.screen->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&]() { return !h.screen->hasUnsavedChanges() && !h.screen->tasks()->isBusy(); }, 20000));
}

void driveReload(Harness& h) {
  auto run = [](KdbxBloc* bloc, KdbxOpenedFile record) -> QCoro::Task<std::vector<ReloadStatus>> {
    std::vector<ReloadStatus> out;
    auto gen = bloc->reload(record);
    for (auto it = co_await gen.begin(); it != gen.end(); co_await ++it) out.push_back(*it);
    co_return out;
  };
  const auto statuses = test::wait(run(h.fx.bloc.get(), h.fx.bloc->fileForKdbxFile(*h.file)));
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), ReloadStatus::merged);
  processEvents();
}

class ExactValuesTest : public ::testing::TestWithParam<std::tuple<Action, Version>> {};

TEST_P(ExactValuesTest, UntouchedValuesStayByteForByteAndEditedOnesAreAsTyped) {
  const auto [action, version] = GetParam();
  test::KeepassxcCli cli;
  cli.write(QStringLiteral("in.xml"), importXml(version.extra));
  cli.run({"import", "-q", "-p", cli.path("in.xml"), cli.path("made.kdbx")}, "pw\npw\n");
  const QByteArray made = cli.read(QStringLiteral("made.kdbx"));
  ASSERT_EQ(made.mid(8, 4), version.version) << "keepassxc-cli wrote another version";
  const Values before = peerValues(cli, made);
  ASSERT_EQ(before.size(), fields().size() + 1);
  for (const FieldDef& f : fields()) ASSERT_EQ(before.count(f.key), 1u) << f.key.toStdString();

  // Reload: the page's entry is older than the other program's change.
  const auto backdate = [](kdbx::KdbxEntry& e) {
    e.times().lastModificationTime().set(kdbx::Clock::utcNow() - std::chrono::hours(1));
  };
  Harness h(action == Action::reload ? std::function<void(kdbx::KdbxEntry&)>(backdate) : nullptr, "entry",
            [&](registrytest::Fixture& fx) { return fx.localFile("db", made); });
  // The format library read what the peer reads.
  for (const FieldDef& f : fields()) {
    EXPECT_TRUE(text(*h.entry, f.key) == before.at(f.key))
        << f.key.toStdString() << ": " << difference(before.at(f.key), text(*h.entry, f.key));
  }

  Values expected = before;
  QPlainTextEdit* marker = h.row("Marker")->editor();
  QPlainTextEdit* title = h.row("Title")->editor();
  switch (action) {
    case Action::reveal: {
      for (const char* key : {"Password", "Secret", "LongSecret"}) {
        EntryField* row = h.row(key);
        reveal(row);
        clickInto(title);  // elsewhere
        EXPECT_TRUE(row->showsObscuredEditor()) << key;
      }
      // The eye presents the value without changing it.
      QTest::mouseClick(h.row("Password")->findChild<QToolButton*>("showProtectedButton"), Qt::LeftButton);
      ASSERT_TRUE(h.waitDialog("/dialog/hud"));
      h.escape();
      expectNothingUnsaved(h, "revealing and clicking elsewhere");
      break;
    }
    case Action::viewParts: {
      visitParts(h.row("Long"));
      reveal(h.row("LongSecret"));
      visitParts(h.row("LongSecret"));
      for (const char* key : {"Title", "UserName", "URL", "Notes", "Custom", "Long"}) {
        clickInto(h.row(key)->editor());
        QTest::keyClick(h.row(key)->editor(), Qt::Key_Right);
        QTest::keyClick(h.row(key)->editor(), Qt::Key_Tab);
        processEvents();
      }
      clickInto(title);
      expectNothingUnsaved(h, "viewing parts and moving the focus");
      break;
    }
    case Action::editOther:
      break;
    case Action::editThis: {
      // Plain fields: at the end, and in Title at the start as well.
      for (const char* key : {"Title", "UserName", "URL", "Notes", "Custom"}) {
        QPlainTextEdit* editor = h.row(key)->editor();
        clickInto(editor);
        endOf(editor);
        typeText(editor, kTyped);
        expected[key] += kTyped;
      }
      QTest::keyClick(h.row("Notes")->editor(), Qt::Key_Return);
      QTest::keyClicks(h.row("Notes")->editor(), "y");
      expected["Notes"] += QStringLiteral("\ny");
      QTest::keyClick(title, Qt::Key_Home, Qt::ControlModifier);
      typeText(title, kTyped);
      expected["Title"].prepend(kTyped);
      // Protected fields: revealed, typed into, left.
      for (const char* key : {"Password", "Secret"}) {
        EntryField* row = h.row(key);
        reveal(row);
        endOf(row->editor());
        typeText(row->editor(), kTyped);
        expected[key] += kTyped;
        clickInto(title);
        EXPECT_TRUE(row->showsObscuredEditor()) << key;
      }
      // Long values: at the start of the second part and at the end of the last.
      for (const char* key : {"Long", "LongSecret"}) {
        EntryField* row = h.row(key);
        if (row->showsObscuredEditor()) reveal(row);
        pressButton(row, "nextValuePart");
        const qsizetype second = row->partStart();
        EXPECT_GT(second, 0);
        QTest::keyClick(row->editor(), Qt::Key_Home, Qt::ControlModifier);
        typeText(row->editor(), kTyped);
        expected[key].insert(second, kTyped);
        auto* next = row->findChild<QPushButton*>(QStringLiteral("nextValuePart"));
        while (next->isEnabled()) pressButton(row, "nextValuePart");
        endOf(row->editor());
        typeText(row->editor(), kTyped);
        expected[key] += kTyped;
      }
      clickInto(title);
      break;
    }
    case Action::reload: {
      // Looked at, not edited.
      reveal(h.row("Password"));
      clickInto(h.row("Notes")->editor());
      clickInto(title);
      // keepassxc-cli changes the notes while the page shows the entry.
      const QString theirs = QStringLiteral("theirs\u00A0notes\u2028line");
      cli.run({"edit", "-q", "--notes", theirs, h.fx.path("db"), before.at("Title")}, "pw\n");
      driveReload(h);
      EXPECT_TRUE(h.row("Notes")->valueCurrent() == theirs)
          << difference(theirs, h.row("Notes")->valueCurrent().value_or(QString()));
      EXPECT_FALSE(h.screen->holdsTypedChanges()) << "a reload";
      expected["Notes"] = theirs;
      break;
    }
  }
  // Another field is edited, so that the page saves.
  clickInto(marker);
  endOf(marker);
  QTest::keyClicks(marker, "1");
  expected["Marker"] += QLatin1Char('1');
  save(h);

  // In the entry, and in the file as the peer reads it.
  for (const FieldDef& f : fields()) {
    EXPECT_TRUE(text(*h.entry, f.key) == expected.at(f.key))
        << "in the entry, " << f.key.toStdString() << ": " << difference(expected.at(f.key), text(*h.entry, f.key));
  }
  const Values after = peerValues(cli, h.fx.readFile(h.fx.path("db")));
  EXPECT_EQ(after.size(), expected.size());
  for (const auto& [key, value] : expected) {
    ASSERT_EQ(after.count(key), 1u) << key.toStdString();
    EXPECT_TRUE(after.at(key) == value) << key.toStdString() << ": " << difference(value, after.at(key));
  }
  // Protected values stay protected.
  for (const FieldDef& f : fields()) {
    const auto v = h.entry->getString(kdbx::KdbxKey(f.key));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->isProtected(), f.protect) << f.key.toStdString();
  }
}

// Values that no peer writes as they are (a plain value's CR), edits taken
// back, copies and pastes: the value's own characters throughout.
TEST(ExactEditTest, CarriageReturnsUndoCopyAndPasteKeepTheValuesOwnCharacters) {
  constexpr qsizetype P = EntryField::kPartChars;
  const QString notes = QStringLiteral("one\r\ntwo\rthree\u2028four\u00A0five");
  const QString custom = QStringLiteral("a\r\nb");
  const QString title = QStringLiteral("T\r\nx\u2029y");
  QString longPlain = QString(2 * P + 100, QLatin1Char('w'));
  longPlain.replace(P - 1, 2, QStringLiteral("\r\n"));  // across the first boundary
  longPlain.replace(10, 3, QStringLiteral("\r\u00A0\n"));
  Harness h([&](kdbx::KdbxEntry& e) {
    e.setString(kdbx::KdbxKey("Title"), plain(title));
    e.setString(kdbx::KdbxKey("Notes"), plain(notes));
    e.setString(kdbx::KdbxKey("Custom"), plain(custom));
    e.setString(kdbx::KdbxKey("Long"), plain(longPlain));
  });

  // A CR LF removed and put back by an undo: as it was, nothing to save.
  QPlainTextEdit* notesEditor = h.row("Notes")->editor();
  clickInto(notesEditor);
  QTextCursor cursor = notesEditor->textCursor();
  cursor.setPosition(4);  // after "one" and its line break
  notesEditor->setTextCursor(cursor);
  QTest::keyClick(notesEditor, Qt::Key_Backspace);
  EXPECT_TRUE(h.row("Notes")->valueCurrent() == QStringLiteral("onetwo\rthree\u2028four\u00A0five"));
  EXPECT_TRUE(h.screen->hasUnsavedChanges());
  QTest::keyClick(notesEditor, Qt::Key_Z, Qt::ControlModifier);
  processEvents();
  EXPECT_TRUE(h.row("Notes")->valueCurrent() == notes)
      << difference(notes, h.row("Notes")->valueCurrent().value_or(QString()));
  EXPECT_FALSE(h.screen->hasUnsavedChanges());

  // A selection copies the value's characters, by the editor's Ctrl+C and by
  // the copy shortcut.
  cursor.setPosition(0);
  cursor.setPosition(9, QTextCursor::KeepAnchor);  // "one", break, "two", break, "t"
  notesEditor->setTextCursor(cursor);
  QTest::keyClick(notesEditor, Qt::Key_C, Qt::ControlModifier);
  EXPECT_TRUE(h.clipboard() == QStringLiteral("one\r\ntwo\rt")) << difference(QStringLiteral("one\r\ntwo\rt"), h.clipboard());
  QGuiApplication::clipboard()->clear();
  h.shortcut(KeyboardShortcutType::copyPassword);
  EXPECT_TRUE(h.clipboard() == QStringLiteral("one\r\ntwo\rt")) << difference(QStringLiteral("one\r\ntwo\rt"), h.clipboard());

  // Pasted text as it came; Return and Shift+Return break the line with a
  // line feed.
  QPlainTextEdit* customEditor = h.row("Custom")->editor();
  clickInto(customEditor);
  endOf(customEditor);
  QGuiApplication::clipboard()->setText(QStringLiteral("p\r\nq\u00A0\u2029r"));
  QTest::keyClick(customEditor, Qt::Key_V, Qt::ControlModifier);
  QTest::keyClick(customEditor, Qt::Key_Return, Qt::ShiftModifier);
  QTest::keyClicks(customEditor, "s");
  QTest::keyClick(customEditor, Qt::Key_Return);
  QTest::keyClicks(customEditor, "t");
  const QString customTyped = custom + QStringLiteral("p\r\nq\u00A0\u2029r\ns\nt");

  // The long value: through its parts, a letter at the start of the part
  // after the CR LF that its first boundary cut.
  EntryField* longRow = h.row("Long");
  visitParts(longRow, 3);
  pressButton(longRow, "nextValuePart");
  const qsizetype second = longRow->partStart();
  QTest::keyClick(longRow->editor(), Qt::Key_Home, Qt::ControlModifier);
  QTest::keyClicks(longRow->editor(), "k");
  QString longTyped = longPlain;
  longTyped.insert(second, QLatin1Char('k'));

  save(h);
  const std::pair<const char*, QString> saved[] = {
      {"Title", title}, {"Notes", notes}, {"Custom", customTyped}, {"Long", longTyped}};
  for (const auto& [key, value] : saved) {
    EXPECT_TRUE(text(*h.entry, key) == value) << key << ": " << difference(value, text(*h.entry, key));
  }
}

INSTANTIATE_TEST_SUITE_P(
    ActionsAndVersions, ExactValuesTest,
    ::testing::Combine(::testing::Values(Action::reveal, Action::viewParts, Action::editOther, Action::editThis,
                                         Action::reload),
                       ::testing::ValuesIn(versions())),
    [](const ::testing::TestParamInfo<ExactValuesTest::ParamType>& info) {
      return std::string(actionName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace zentrel::exactvaluestest
