// The start screen scrolls only when its cards and recent files do not fit:
// at a usual window size everything shows without a scroll bar, nothing
// overlaps, and a low window offers the scroll bar.

#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

#include "app/ui/screens/select_file_screen/select_file_screen.h"
#include "looks_test_support.h"

namespace zentrel {
namespace {

using namespace scaffoldtest;
using namespace looktest;

TEST(StartScreenFitTest, ScrollsOnlyWhenTheContentDoesNotFit) {
  struct Case {
    QSize window;
    bool scrolls;
  };
  for (const Case& c : {Case{QSize(1000, 700), false}, Case{QSize(600, 700), false}, Case{QSize(1000, 200), true}}) {
    SCOPED_TRACE(::testing::Message() << c.window.width() << "x" << c.window.height());
    LookScope look(Look::light);
    Harness h;
    const QString path = h.database(QStringLiteral("Vault"), {QStringLiteral("Alpha")});
    {
      const KdbxOpenedFile file = h.open(path);
      test::wait(h.h.bloc().closeAllFiles(true));
    }
    h.show(SelectFileScreen::route(), c.window);
    auto* start = qobject_cast<SelectFileScreen*>(h.nav().currentRoute()->widget());
    ASSERT_NE(start, nullptr);
    ASSERT_TRUE(waitUntil([&]() { return start->recentTiles().size() == 1; }));
    processEvents();

    auto* body = start->findChild<QWidget*>(QStringLiteral("selectFileBody"));
    auto* scroll = start->findChild<QScrollArea*>();
    auto* cards = start->findChild<QWidget*>(QStringLiteral("selectFileActions"));
    auto* recent = start->findChild<QWidget*>(QStringLiteral("recentFiles"));
    ASSERT_TRUE(body && scroll && cards && recent);
    EXPECT_EQ(scroll->verticalScrollBar()->isVisible(), c.scrolls)
        << "body " << body->height() << " in " << scroll->viewport()->height() << ", window " << h.window->window->height();
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());

    // Every card inside its box, the recent files below the cards, all of
    // it inside the body.
    for (QWidget* card : cards->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (!card->isVisible()) continue;
      EXPECT_TRUE(cards->rect().contains(card->geometry())) << card->objectName().toStdString();
    }
    const QRect cardsInBody(cards->mapTo(body, QPoint(0, 0)), cards->size());
    const QRect recentInBody(recent->mapTo(body, QPoint(0, 0)), recent->size());
    EXPECT_GE(recentInBody.top(), cardsInBody.bottom());
    EXPECT_TRUE(body->rect().contains(recentInBody));
    if (!c.scrolls) {
      EXPECT_LE(body->height(), scroll->viewport()->height());
    }
    h.window.reset();
  }
}

}  // namespace
}  // namespace zentrel
