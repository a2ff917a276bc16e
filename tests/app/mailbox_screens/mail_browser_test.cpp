#include <QScrollBar>
#include <QSignalSpy>
#include <QTextBlock>
#include <QThreadPool>

#include <gtest/gtest.h>

#include "app/ui/screens/zentrel_cloud/mail_browser.h"
#include "mailbox_screens_support.h"

namespace zentrel::mailtest {
namespace {

QString paragraphs(int count, bool html) {
  QString out;
  for (int i = 0; i < count; ++i) {
    out += html ? QStringLiteral("<p>Paragraph %1 of a long mail, with a few more words.</p>\n").arg(i)
                : QStringLiteral("Paragraph %1 of a long mail, with a few more words.\n").arg(i);
  }
  return out;
}

struct LongBody {
  const char* name;
  QString body;
  bool html;             // shown with showHtml, else showPlainText
  bool showsHtml;        // what the view shows
  QString firstLine;     // the first text of the view
};

std::vector<LongBody> longBodies() {
  const QString end = QStringLiteral("The end.");
  const QString html = paragraphs(3000, true) + QStringLiteral("<p>") + end + QStringLiteral("</p>");
  return {
      {"html", QStringLiteral("<html><body>") + html + QStringLiteral("</body></html>"), true, true,
       QStringLiteral("Paragraph 0")},
      // The beginning never ends inside a style sheet or a comment.
      {"long style sheet",
       QStringLiteral("<html><head><style>") + QStringLiteral("p.x { color: red; }\n").repeated(4000) +
           QStringLiteral("</style></head><body>") + html + QStringLiteral("</body></html>"),
       true, true, QStringLiteral("Paragraph 0")},
      {"long comment",
       QStringLiteral("<!-- ") + QStringLiteral("<p>commented out</p>\n").repeated(4000) + QStringLiteral(" -->") +
           html,
       true, true, QStringLiteral("Paragraph 0")},
      {"plain text", paragraphs(3000, false) + end, false, false, QStringLiteral("Paragraph 0")},
      // Above the HTML limit: the markup as text.
      {"html over 2 MB", paragraphs(40000, true) + end, true, false, QStringLiteral("<p>Paragraph 0")},
  };
}

// The paragraph (or line of plain text) at the top of the view.
QString topLine(const MailBrowser* view) { return view->cursorForPosition(QPoint(5, 5)).block().text(); }

class MailBrowserLongBodyTest : public ::testing::TestWithParam<LongBody> {};

TEST_P(MailBrowserLongBodyTest, ShowsTheBeginningAtOnceThenAllOfItWhereTheReaderIs) {
  const LongBody& c = GetParam();
  QWidget window;
  window.resize(600, 400);
  auto* view = new MailBrowser(&window);
  view->resize(600, 400);
  window.show();
  processEvents();
  QSignalSpy loaded(view, &MailBrowser::loaded);

  if (c.html) {
    view->showHtml(c.body);
  } else {
    view->showPlainText(c.body);
  }
  // The beginning, from the top, before the event loop ran once.
  EXPECT_TRUE(view->isLoading());
  EXPECT_EQ(view->isShowingHtml(), c.showsHtml);
  const QString beginning = view->toPlainText();
  EXPECT_TRUE(beginning.startsWith(c.firstLine)) << beginning.left(80).toStdString();
  EXPECT_FALSE(beginning.contains(QStringLiteral("The end.")));
  EXPECT_FALSE(beginning.contains(QStringLiteral("color: red")));
  EXPECT_FALSE(beginning.contains(QStringLiteral("commented out")));
  EXPECT_EQ(view->verticalScrollBar()->value(), 0);
  EXPECT_TRUE(topLine(view).startsWith(c.firstLine)) << topLine(view).toStdString();

  // The reader scrolls in the beginning; the whole body keeps the place.
  view->verticalScrollBar()->setValue(300);
  const QString atTop = topLine(view);
  EXPECT_FALSE(atTop.startsWith(c.firstLine));
  ASSERT_TRUE(waitUntil([&]() { return loaded.count() == 1; }, 30000));
  processEvents();
  EXPECT_FALSE(view->isLoading());
  EXPECT_EQ(view->isShowingHtml(), c.showsHtml);
  const QString whole = view->toPlainText();
  EXPECT_TRUE(whole.startsWith(c.firstLine));
  EXPECT_TRUE(whole.trimmed().endsWith(QStringLiteral("The end."))) << whole.right(80).toStdString();
  EXPECT_FALSE(whole.contains(QStringLiteral("color: red")));
  EXPECT_FALSE(whole.contains(QStringLiteral("commented out")));
  EXPECT_EQ(view->verticalScrollBar()->value(), 300);
  // A click in the text leaves it where it is.
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  processEvents();
  EXPECT_EQ(view->verticalScrollBar()->value(), 300);
  EXPECT_EQ(topLine(view), atTop);
  EXPECT_EQ(view->mailDocument(), view->document());
}

INSTANTIATE_TEST_SUITE_P(Bodies, MailBrowserLongBodyTest, ::testing::ValuesIn(longBodies()),
                         [](const auto& info) {
                           QString name = QString::fromLatin1(info.param.name);
                           name.replace(QLatin1Char(' '), QLatin1Char('_'));
                           return name.toStdString();
                         });

TEST(MailBrowserTest, ANewerBodyIsNeverReplacedByALongOneStillBeingRead) {
  QWidget window;
  auto* view = new MailBrowser(&window);
  window.resize(600, 400);
  window.show();
  processEvents();
  QSignalSpy loaded(view, &MailBrowser::loaded);
  view->showHtml(paragraphs(3000, true));
  ASSERT_TRUE(view->isLoading());
  view->showPlainText(QStringLiteral("Short text"));
  EXPECT_FALSE(view->isLoading());
  // The long body, read to the end, is dropped.
  QThreadPool::globalInstance()->waitForDone();
  processEvents();
  EXPECT_EQ(view->toPlainText(), QStringLiteral("Short text"));
  EXPECT_FALSE(view->isShowingHtml());
  EXPECT_EQ(loaded.count(), 0);

  // Closed while a body is read: the document read is dropped when it arrives.
  view->showHtml(paragraphs(3000, true));
  ASSERT_TRUE(view->isLoading());
  delete view;
  QThreadPool::globalInstance()->waitForDone();
  processEvents();
  EXPECT_TRUE(window.findChildren<MailBrowser*>().isEmpty());
}

}  // namespace
}  // namespace zentrel::mailtest
