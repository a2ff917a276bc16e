/*
 * Checks how links are found in plain text and how that text is turned into HTML. findLinks gives
 * positions in the text together with an href, and linkifyToHtml puts anchors at such places and
 * escapes everything around and inside them. The table fixes where a link ends, which is the
 * delicate part: punctuation and brackets after it belong to the sentence unless the bracket was
 * opened within the link.
 */
#include <gtest/gtest.h>

#include "app/ui/screens/zentrel_cloud/linkify.h"
#include "qt_printers.h"

namespace zentrel::cloud_mail {
namespace {

// An empty list means that the text must give no link at all. The href differs from the shown text
// for mail addresses, which get "mailto:" in front.
struct LinkCase {
  const char* text;
  std::vector<std::pair<const char*, const char*>> links;  // shown text, href
};

class LinkifyTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkifyTest, FindsLinksAsWritten) {
  const QString text = QString::fromUtf8(GetParam().text);
  const QList<TextLink> links = findLinks(text);
  // Ends the test on a mismatch, because the loop uses the same index for both lists.
  ASSERT_EQ(links.size(), static_cast<qsizetype>(GetParam().links.size())) << GetParam().text;
  for (qsizetype i = 0; i < links.size(); ++i) {
    EXPECT_EQ(text.mid(links[i].start, links[i].length), QString::fromUtf8(GetParam().links[i].first));
    EXPECT_EQ(links[i].href, QString::fromUtf8(GetParam().links[i].second));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinkifyTest,
    ::testing::Values(
        LinkCase{"See https://x.example/a.", {{"https://x.example/a", "https://x.example/a"}}},
        LinkCase{"Mail bob@x.example.", {{"bob@x.example", "mailto:bob@x.example"}}},
        LinkCase{"HTTP://X.EXAMPLE/Path?q=1&r=2#f end",
                 {{"HTTP://X.EXAMPLE/Path?q=1&r=2#f", "HTTP://X.EXAMPLE/Path?q=1&r=2#f"}}},
        LinkCase{"(see http://x.example/wiki/A_(b)) and http://y.example/c),",
                 {{"http://x.example/wiki/A_(b)", "http://x.example/wiki/A_(b)"},
                  {"http://y.example/c", "http://y.example/c"}}},
        LinkCase{"[http://x.example/a_(b)]), http://y.example/[c]]",
                 {{"http://x.example/a_(b)", "http://x.example/a_(b)"}, {"http://y.example/[c]", "http://y.example/[c]"}}},
        LinkCase{"<https://x.example/a> \"http://y.example\"",
                 {{"https://x.example/a", "https://x.example/a"}, {"http://y.example", "http://y.example"}}},
        LinkCase{"https://user@host.example/p has no separate mail",
                 {{"https://user@host.example/p", "https://user@host.example/p"}}},
        LinkCase{"a.b+c@sub.x.example, d@e.example", {{"a.b+c@sub.x.example", "mailto:a.b+c@sub.x.example"},
                                                       {"d@e.example", "mailto:d@e.example"}}},
        // Not links: no scheme, bare scheme, no domain dot, a number as top level.
        LinkCase{"www.x.example ftp://x.example http:// xhttp://y a@b a@1.2 @x.example", {}},
        LinkCase{"javascript:alert(1) file:///etc/passwd", {}}));

TEST(LinkifyTest, ALinkBeforeAMillionBracketsEndsWhereTheyStart) {
  // 1 << 20 is 1048576 closing brackets, none of them opened in the second link, so they are all
  // cut off, while "(a)" in the first link is balanced and stays. Counting the brackets anew for
  // each one cut off would take some 2^39 steps, so the search has to keep a running count.
  const QString text = QStringLiteral("See http://x.example/(a) ") + QStringLiteral("http://y.example/b") +
                       QString(1 << 20, QLatin1Char(')')) + QStringLiteral(" end");
  const QList<TextLink> links = findLinks(text);
  ASSERT_EQ(links.size(), 2);
  EXPECT_EQ(links[0].href, QStringLiteral("http://x.example/(a)"));
  EXPECT_EQ(links[1].href, QStringLiteral("http://y.example/b"));
}

TEST(LinkifyHtmlTest, EscapesTextAndKeepsLineBreaks) {
  // The quote ends the link after "b=", so it cannot close the href attribute early. The ampersand
  // is escaped in the href and in the shown text alike, and line breaks stay as "\n" instead of
  // becoming tags.
  EXPECT_EQ(linkifyToHtml(QStringLiteral("<b>&\"x\"</b>\nhttps://x.example/?a=1&b=\"2\"\nend")),
            QStringLiteral("&lt;b&gt;&amp;&quot;x&quot;&lt;/b&gt;\n<a href=\"https://x.example/?a=1&amp;b=\">"
                           "https://x.example/?a=1&amp;b=</a>&quot;2&quot;\nend"));
  EXPECT_EQ(linkifyToHtml(QStringLiteral("See https://x.example/a.")),
            QStringLiteral("See <a href=\"https://x.example/a\">https://x.example/a</a>."));
}

}  // namespace
}  // namespace zentrel::cloud_mail
