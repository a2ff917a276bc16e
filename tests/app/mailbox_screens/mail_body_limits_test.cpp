/*
 * Checks the limits that keep the layout of a mail body affordable. boundHtml works on the markup
 * before a QTextDocument reads it: it limits nesting, images and table work and puts breaks into
 * long words. splitLongBlocks then cuts overlong paragraphs in the document itself, and copiedText
 * joins them again when text is copied. Two promises are tested throughout: an ordinary mail reads
 * exactly as it would without the limits, and an extreme one keeps its text.
 */
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>

#include <gtest/gtest.h>

#include "app/ui/screens/zentrel_cloud/mail_body_limits.h"
#include "qt_printers.h"

namespace zentrel::cloud_mail {
namespace mail_body_limits_test {

// The document's own HTML form: what it holds and how it looks.
QString documentHtml(const QString& html) {
  // Going through the document and back evens out differences in spelling, such as omitted end
  // tags or attribute quotes, so two sources compare equal when the reader understands them alike.
  QTextDocument document;
  document.setHtml(html);
  return document.toHtml();
}

QString documentText(const QString& html) {
  QTextDocument document;
  document.setHtml(html);
  // Takes the added breaks out again, so that a body with breaks can be compared with its source.
  return document.toPlainText().remove(QChar(kAddedBreak));
}

// How deep elements nest in HTML written by boundHtml, read as the
// document reader reads its end tags (each ends the innermost open element
// of its name and what is open within it; one without such an element ends
// nothing): the other ends it leaves to the reader are written out.
int nestingOf(const QString& html) {
  // Group 1 is the slash of an end tag, group 2 the name, and group 3 the " /" of an element that
  // ends itself. Names are matched in lower case only, so this suits the output of boundHtml and
  // not mail markup in general.
  static const QRegularExpression tags(QStringLiteral("<(/?)([a-z][a-z0-9._:-]*)[^>]*?( /)?>"));
  QStringList open;
  int deepest = 0;
  for (auto it = tags.globalMatch(html); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    if (!m.captured(1).isEmpty()) {
      const qsizetype at = open.lastIndexOf(m.captured(2));
      // Shrinking the list to this index removes the element and all that is open within it. For
      // "<b><i></b>" the list grows to b, i and is then cut at 0, with a deepest value of 2.
      if (at >= 0) open.resize(at);
    } else if (m.captured(3).isEmpty()) {
      open.append(m.captured(2));
      deepest = std::max(deepest, int(open.size()));
    }
  }
  return deepest;
}

QString repeated(const char* piece, int times) { return QString::fromUtf8(piece).repeated(times); }

struct OrdinaryCase {
  const char* name;
  QString html;
};

// Stays below all limits although it has much of what real newsletters bring: nested layout
// tables, unquoted attributes, conditional comments, and a script whose text contains an end tag
// and a "<".
QString newsletterHtml() {
  QString html = QStringLiteral(
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>News</title>"
      "<style>td { font-family: sans-serif; } .footer { color: #666; } a > b { color: red; }</style></head>"
      "<body bgcolor=\"#ffffff\"><!--[if mso]><table><tr><td><![endif]-->"
      "<center><table width=\"100%\" cellpadding=0 cellspacing=0><tr><td align=center>"
      "<table width='600' style=\"border: 1px solid #ccc\"><tbody>");
  for (int i = 0; i < 20; ++i) {
    html += QStringLiteral(
                "<tr><td><h2>Story %1</h2><table><tr><td valign=top><img src=\"cid:p%1@x.example\" width=80 height=60 "
                "alt=\"Picture %1\"></td><td><p>Some words of a story, <b>bold</b>, <i>italic</i> and "
                "<a href=\"https://news.example/%1?a=1&amp;b=2\">a link</a>.<br>Second line &amp; more &nbsp;words."
                "</p></td></tr></table></td></tr>")
                .arg(i);
  }
  html += QStringLiteral(
      "</tbody></table></td></tr></table></center><p class=footer>Unsubscribe "
      "<a href=https://news.example/u>here</a></p><script>var a = '</b>'; if (a < b) {}</script></body></html>");
  return html;
}

// Each of these has to come through without an added break and with the same document. The long
// address shows a word of 918 characters, which must still count as ordinary.
std::vector<OrdinaryCase> ordinaryCases() {
  return {
      {"newsletter", newsletterHtml()},
      {"paragraphs left open", QStringLiteral("<p>One<p>Two <b>bold<p>Three</b> end<p><i>four</i>")},
      {"lists", QStringLiteral("<ul><li>a<li>b<ul><li>b1<li>b2</ul><li><p>c</p><li>d</ul><ol start=3><li>x</li>"
                               "<li>y</li></ol><dl><dt>term<dd>meaning<dt>other<dd>more</dl>")},
      {"tables left open", QStringLiteral("<table border=1><tr><th>h1<th>h2<tr><td>a<td>b<tr><td colspan=2>c"
                                          "</table><table><thead><tr><td>x</thead><tbody><tr><td>y</tbody></table>")},
      {"quoted mail", QStringLiteral("<div>Reply</div><blockquote type=cite><div>Earlier<blockquote><p>Oldest"
                                     "</p></blockquote></div></blockquote><pre>  code\n    indented</pre>")},
      {"fonts and alignment", QStringLiteral("<font face=Arial size=2 color=\"#336699\">Text <FONT SIZE=+1>big</FONT>"
                                            "</font><div align=right>right</div><center>middle</center><hr>"
                                            "<h1>Head</h1><h3 style='color:red'>Sub</h3><sup>1</sup><sub>2</sub>")},
      {"odd markup", QStringLiteral("a < b and c > d, <3 <br/> <BR> <p class='x\\'y' title=\"q'u\">quoted</p>"
                                    "<span style=\"font-weight:bold\">s</span></span></div><x-custom>c</x-custom>"
                                    "<?xml version=\"1.0\"?><p>&lt;tag&gt; &#65;&#x42; &eacute;</p>")},
      {"long address", QStringLiteral("<p>Go to <a href=\"https://x.example/") + QString(900, QLatin1Char('a')) +
                           QStringLiteral("\">https://x.example/") + QString(900, QLatin1Char('a')) +
                           QStringLiteral("</a> now</p>")},
  };
}

class OrdinaryHtmlTest : public ::testing::TestWithParam<OrdinaryCase> {};

TEST_P(OrdinaryHtmlTest, ReadsAsBefore) {
  const QString& html = GetParam().html;
  const QString bounded = boundHtml(html);
  EXPECT_FALSE(bounded.contains(QChar(kAddedBreak)));
  EXPECT_EQ(documentHtml(bounded), documentHtml(html)) << bounded.toStdString();
}

// GoogleTest accepts letters, digits and underscores in these names, so the spaces are replaced.
INSTANTIATE_TEST_SUITE_P(Mails, OrdinaryHtmlTest, ::testing::ValuesIn(ordinaryCases()), [](const auto& info) {
  return QString::fromLatin1(info.param.name).replace(QLatin1Char(' '), QLatin1Char('_')).toStdString();
});

struct DeepCase {
  const char* name;
  QString html;
};

std::vector<DeepCase> deepCases() {
  // Deep enough that a reader or layout that follows the nesting would be in trouble. Most bodies
  // never close their elements, and several use spellings that a simple tag counter would misread:
  // spaces after "<", a slash apart from the ">", a ">" within quotes, or end tags that match
  // nothing and must not lower the depth.
  const int n = 20000;
  return {
      {"div", repeated("<div>", n) + QStringLiteral("Deep text") + repeated("</div>", n)},
      {"div never ended", repeated("<div>", n) + QStringLiteral("Deep text")},
      {"span", repeated("<span>", n) + QStringLiteral("Deep text")},
      {"list in list", repeated("<ul><li>", n) + QStringLiteral("Deep text")},
      {"paragraph in list", repeated("<li><p>", n) + QStringLiteral("Deep text")},
      {"paragraph and div", repeated("<p><div>", n) + QStringLiteral("Deep text")},
      {"table cells", repeated("<table><tr><td>", n) + QStringLiteral("Deep text")},
      {"cells without rows", repeated("<td><div>", n) + QStringLiteral("Deep text")},
      {"unknown names", repeated("<x-y a=1>", n) + QStringLiteral("Deep text")},
      {"stray end tags", repeated("</b><div></i>", n) + QStringLiteral("Deep text")},
      {"spaces in tags", repeated("< div  class = x >", n) + QStringLiteral("Deep text")},
      {"slash apart", repeated("<div/ >", n) + QStringLiteral("Deep text")},
      {"quotes", repeated("<div a='x'\\'' b=\"y>\">", n) + QStringLiteral("Deep text")},
      {"images", repeated("<a><img src=x>", n) + QStringLiteral("Deep text")},
  };
}

class DeepHtmlTest : public ::testing::TestWithParam<DeepCase> {};

TEST_P(DeepHtmlTest, IsFlattenedAndKeepsItsText) {
  const QString bounded = boundHtml(GetParam().html);
  // Measured on the output, with two levels of slack over the limit.
  EXPECT_LE(nestingOf(bounded), kMaxNesting + 2);
  // The innermost text must survive the flattening; how it is laid out is left open.
  EXPECT_TRUE(documentText(bounded).contains(QStringLiteral("Deep text")));
}

INSTANTIATE_TEST_SUITE_P(Bodies, DeepHtmlTest, ::testing::ValuesIn(deepCases()), [](const auto& info) {
  return QString::fromLatin1(info.param.name).replace(QLatin1Char(' '), QLatin1Char('_')).toStdString();
});

// The counterpart to the deep bodies: two levels below the limit nothing is flattened, and the
// paragraph after the quotes is back at the outermost level.
TEST(MailBodyLimitsTest, NestingUpToTheDepthStaysAsItIs) {
  const QString html = repeated("<blockquote>", kMaxNesting - 2) + QStringLiteral("Inner") +
                       repeated("</blockquote>", kMaxNesting - 2) + QStringLiteral("<p>After</p>");
  EXPECT_EQ(documentHtml(boundHtml(html)), documentHtml(html));
}

TEST(MailBodyLimitsTest, LongRunsBreakEveryFewCharactersWithoutTakingCharactersApart) {
  struct Run {
    const char* name;
    QString piece;  // repeated into a run of more than kLongRunChars characters
    // Counted in code points as the reader sees them, not in source characters: the three entities
    // are 3, and the joined emoji is 4 (person, joiner, person, skin tone).
    int characters;  // in the piece
  };
  const Run runs[] = {
      {"letters", QStringLiteral("abcdefghij"), 10},
      {"entities", QStringLiteral("&amp;&#x42;&eacute;"), 3},
      {"surrogate pairs", QStringLiteral("\U0001F600"), 1},
      {"combining marks", QStringLiteral("e\u0301"), 2},
      {"joined emoji", QStringLiteral("\U0001F468\u200D\U0001F469\U0001F3FD"), 4},
      {"no-break spaces", QStringLiteral("a\u00A0"), 2},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    // The division rounds down and the 1 makes up for it, so the run always has more than three
    // times kLongRunChars characters, enough for a first break and many after it.
    const QString word = run.piece.repeated(3 * kLongRunChars / run.characters + 1);
    for (const bool plainText : {false, true}) {
      const QString html = plainText ? QStringLiteral("<div style=\"white-space: pre-wrap\">") + word +
                                           QStringLiteral("</div>")
                                     : QStringLiteral("<p>") + word + QStringLiteral("</p>");
      const QString bounded = boundHtml(html);
      // The same text, with breaks in it.
      EXPECT_EQ(documentText(bounded), documentText(html));
      QTextDocument document;
      document.setHtml(bounded);
      const QString shown = document.toPlainText();
      // Characters (code points) between two breaks: the first after the
      // long run, then every few characters, never in the middle of a
      // character with its marks or of a joined emoji.
      qsizetype since = 0;
      qsizetype longest = 0;
      bool first = true;
      char32_t previous = 0;
      for (qsizetype i = 0; i < shown.size(); ++i) {
        char32_t c = shown.at(i).unicode();
        // A surrogate pair is two units of the string but one character, so the second unit is
        // skipped and the pair is counted once.
        if (shown.at(i).isHighSurrogate() && i + 1 < shown.size()) {
          c = QChar::surrogateToUcs4(shown.at(i), shown.at(i + 1));
          ++i;
        }
        if (c == kAddedBreak) {
          // A break that would fall inside a joined sequence is put off until after it, which the
          // 4 extra characters allow for.
          EXPECT_LE(since, first ? kLongRunChars + 4 : kRunBreakEvery + 4) << "at " << i;
          // The stretch before the first break is left out, since it may be kLongRunChars long and
          // would satisfy the lower bound below by itself.
          if (!first) longest = std::max(longest, since);
          first = false;
          since = 0;
          // A break at the very end would separate nothing, and the next line reads the character
          // after it.
          ASSERT_LT(i + 1, shown.size());
          const char32_t next = shown.at(i + 1).isHighSurrogate()
                                    ? QChar::surrogateToUcs4(shown.at(i + 1), shown.at(i + 2))
                                    : char32_t(shown.at(i + 1).unicode());
          // What follows a break must not be a combining mark, a joiner (U+200D) or a skin tone
          // (U+1F3FB to U+1F3FF), and what comes before it must not be a joiner. Otherwise one
          // visible character would fall into two.
          EXPECT_FALSE(QChar::isMark(next) || next == 0x200D || previous == 0x200D || (next >= 0x1F3FB && next <= 0x1F3FF))
              << "at " << i;
        } else {
          ++since;
        }
        previous = c;
      }
      EXPECT_FALSE(first) << "no break";
      // Guards against breaks that come too often: at least one stretch reaches the full interval.
      EXPECT_GE(longest, kRunBreakEvery);
    }
  }
  // A run broken by white space now and then gets nothing.
  const QString words = (QString(kLongRunChars - 1, QLatin1Char('x')) + QLatin1Char(' ')).repeated(5);
  EXPECT_FALSE(boundHtml(words).contains(QChar(kAddedBreak)));
}

TEST(MailBodyLimitsTest, AWordMadeOfTagsBreaksToo) {
  // Inline tags do not end a word. The run has 2 * kLongRunChars characters, so about
  // kLongRunChars / kRunBreakEvery breaks follow the first one, and the test asks for more than
  // half of that.
  const QString html = QStringLiteral("<p>") + repeated("<b>a</b><span>b</span>", kLongRunChars) + QStringLiteral("</p>");
  const QString bounded = boundHtml(html);
  EXPECT_GT(bounded.count(QChar(kAddedBreak)), kLongRunChars / kRunBreakEvery / 2);
  EXPECT_EQ(documentText(bounded), documentText(html));
}

TEST(MailBodyLimitsTest, ImagesBeyondTheCountAreLeftOut) {
  // 100 more than allowed. Exactly kMaxImages stay, and the text after the images must not be lost
  // with the surplus.
  const QString html = repeated("<img src=\"cid:a\">", kMaxImages + 100) + QStringLiteral("<p>After</p>");
  const QString bounded = boundHtml(html);
  EXPECT_EQ(bounded.count(QStringLiteral("<img")), kMaxImages);
  EXPECT_TRUE(documentText(bounded).endsWith(QStringLiteral("After")));
}

TEST(MailBodyLimitsTest, TablesBeyondTheirWorkShowTheirCellsAsLines) {
  // Tables nested 30 deep: laying them out would double the work 30 times.
  QString html = repeated("<table><tr><td>", 30) + QStringLiteral("Inner text") + repeated("</td></tr></table>", 30);
  html += QStringLiteral("<table><tr><td>After</td><td>cell</td></tr><tr><td>next row</td></tr></table>");
  const QString bounded = boundHtml(html);
  QTextDocument document;
  document.setHtml(bounded);
  // simplified() turns any white space into single spaces, so this checks the words and their
  // order whether cells are laid out as a table or as lines.
  EXPECT_EQ(document.toPlainText().simplified(), QStringLiteral("Inner text After cell next row"));
  // The tables end on the way in; the table after them is lines.
  EXPECT_LT(bounded.count(QStringLiteral("<table")), 30);
  const QString after = bounded.mid(bounded.indexOf(QStringLiteral("Inner text")));
  for (const char* tag : {"<table", "<tr", "<td"}) EXPECT_FALSE(after.contains(QLatin1String(tag))) << tag;
  // The later table has two rows, and two line breaks keep them apart from each other and from the
  // text before.
  EXPECT_EQ(after.count(QStringLiteral("<br />")), 2);
}

TEST(MailBodyLimitsTest, LongParagraphsAreCutAndCopyAsOne) {
  // Two and a half times kMaxBlockChars, so the paragraph and the list item are each cut into
  // three blocks. That makes two continuing pieces each, the 4 counted below.
  const QString word = QStringLiteral("abcdefghij").repeated(kMaxBlockChars / 4);  // 2.5 cuts
  const QString text = QStringLiteral("Start ") + word + QStringLiteral(" end");
  QTextDocument document;
  document.setHtml(boundHtml(QStringLiteral("<p>Before</p><p>") + text + QStringLiteral("</p><ul><li>") + word +
                             QStringLiteral("</li></ul><p>After</p>")));
  splitLongBlocks(document);
  int lists = 0;
  int pieces = 0;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    // length() includes the separator at the end of the block, which is not text.
    EXPECT_LE(block.length() - 1, kMaxBlockChars);
    // Only the first piece of the item belongs to the list; otherwise each piece would show its
    // own bullet.
    if (block.textList()) ++lists;
    if (continuesPreviousBlock(block)) {
      ++pieces;
      // A piece follows on without a gap.
      EXPECT_EQ(block.blockFormat().topMargin(), 0);
      EXPECT_EQ(block.previous().blockFormat().bottomMargin(), 0);
    }
  }
  EXPECT_EQ(pieces, 4);
  // One list item still.
  EXPECT_EQ(lists, 1);

  QTextCursor all(&document);
  all.select(QTextCursor::Document);
  // Cuts vanish in the copy, while the ends of real paragraphs stay as line breaks.
  EXPECT_EQ(copiedText(all), QStringLiteral("Before\n") + text + QStringLiteral("\n") + word + QStringLiteral("\nAfter"));
  // A part of one paragraph across a cut.
  QTextCursor part(&document);
  const int start = document.toPlainText().indexOf(QStringLiteral("Start"));
  part.setPosition(start);
  // 6 is the length of "Start ". The selection reaches past two block lengths and so crosses a
  // cut; the copied part must still be an unbroken beginning of the original text.
  part.setPosition(start + 6 + 2 * kMaxBlockChars, QTextCursor::KeepAnchor);
  const QString partText = copiedText(part);
  EXPECT_TRUE(text.startsWith(partText));
  EXPECT_GT(partText.size(), 3 * kMaxBlockChars / 2);
}

TEST(MailBodyLimitsTest, ABodyNobodyWaitsForIsLeftEarly) {
  const QString html = QStringLiteral("<p>") + repeated("<b>word</b> ", 100000);
  // Set before the work starts, so each call should notice it soon and stop. The result is then
  // incomplete and of no use except to be thrown away.
  std::atomic_bool cancelled = true;
  EXPECT_LT(boundHtml(html, &cancelled).size(), html.size() / 2);
  // A single word without tags, so the flag has to be looked at within a run of text too and not
  // just from tag to tag.
  const QString word(4 * kMaxBlockChars, QLatin1Char('a'));
  EXPECT_LT(boundHtml(word, &cancelled).size(), word.size() / 2);
  QTextDocument document;
  document.setHtml(QStringLiteral("<p>") + QString(4 * kMaxBlockChars, QLatin1Char('a')));
  splitLongBlocks(document, &cancelled);
  // Still one block: the cutting stopped before its first cut.
  EXPECT_EQ(document.blockCount(), 1);
}

// Markup as mails have it, well or badly nested, at random (a fixed seed):
// the document reads the same.
TEST(MailBodyLimitsTest, SloppyMarkupReadsAsBefore) {
  // Some start tags have no end tag in this list, and the pieces are drawn without regard to
  // order, so elements are left open, overlap, or end without having begun.
  const char* pieces[] = {"<p>", "</p>", "<div>", "</div>", "<b>", "</b>", "<i>", "</i>", "<span style='color:red'>",
                          "</span>", "<a href=\"https://x.example/?a=1&amp;b=2\">", "</a>", "<ul>", "</ul>", "<ol>",
                          "</ol>", "<li>", "</li>", "<table><tr><td>a<td>b</table>", "<br>", "<hr>", "<img src=cid:x>",
                          "<h1>", "</h1>", "<h2>", "<blockquote>", "</blockquote>", "<pre>", "</pre>", "<font size=4>",
                          "</font>", "<center>", "</center>", "<x-y>", "</x-y>", "<!-- c -->", "text ", "more words ",
                          "&amp; ", "\n", "<u>", "</u>", "<sup>", "<s>", "<nobr>", "</nobr>", "<tt>", "<code>"};
  const int count = int(sizeof(pieces) / sizeof(pieces[0]));
  quint32 seed = 20240611;
  const auto next = [&seed]() {
    // The unsigned arithmetic wraps at 2^32, which is well defined, so each run sees the same
    // mails. The low 8 bits are dropped because they repeat quickly in a generator of this kind.
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int mail = 0; mail < 1000; ++mail) {
    QString html;
    // Between 5 and 64 pieces. A failure stops at the first mail that differs and prints its
    // source and the bounded form.
    const int length = 5 + int(next() % 60);
    for (int i = 0; i < length; ++i) html += QString::fromUtf8(pieces[next() % count]);
    ASSERT_EQ(documentHtml(boundHtml(html)), documentHtml(html)) << html.toStdString() << "\n"
                                                                  << boundHtml(html).toStdString();
  }
}

}  // namespace mail_body_limits_test
}  // namespace zentrel::cloud_mail
