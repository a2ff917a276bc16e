// Tab in reading order: pages whose controls are made in another order than
// they are shown (the rows of a scroll area after the button below them,
// the second pane before the first) are walked top to bottom, in a row from
// the leading edge, one pane to its end before the next; and the tour's
// check tells a round out of that order, whichever order a window's own
// Tab handling takes.

#include <algorithm>
#include <functional>
#include <ostream>
#include <vector>

#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include "app/ui/navigation/navigator.h"
#include "look_check.h"
#include "qt_printers.h"

namespace zentrel {
namespace {

void settle() {
  for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
}

QPushButton* button(const QString& name, QWidget* parent) {
  auto* b = new QPushButton(name, parent);
  b->setObjectName(name);
  return b;
}

// A page made the wrong way round: "save" (at the bottom) first, then the
// fields of its scroll area last to first, then its top row end to start.
QWidget* scrambledPage(const QString& prefix, QWidget* parent) {
  auto* page = new QWidget(parent);
  page->setObjectName(prefix + QStringLiteral("page"));
  auto* column = new QVBoxLayout(page);
  QPushButton* save = button(prefix + QStringLiteral("save"), page);
  auto* scroll = new QScrollArea(page);
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setWidgetResizable(true);
  auto* content = new QWidget(scroll);
  auto* fields = new QVBoxLayout(content);
  for (const char* name : {"field3", "field1", "field2"}) {
    QPushButton* field = button(prefix + QLatin1String(name), content);
    field->setMinimumHeight(60);
    fields->addWidget(field);
  }
  // Shown in the order of their names.
  for (int i = 1; i <= 3; ++i) {
    QWidget* field = content->findChild<QWidget*>(prefix + QStringLiteral("field%1").arg(i));
    fields->removeWidget(field);
    fields->insertWidget(i - 1, field);
  }
  scroll->setWidget(content);
  QPushButton* action = button(prefix + QStringLiteral("action"), page);
  QPushButton* back = button(prefix + QStringLiteral("back"), page);
  auto* top = new QHBoxLayout;
  top->addWidget(back);
  top->addStretch(1);
  top->addWidget(action);
  column->addLayout(top);
  column->addWidget(scroll, 1);
  column->addWidget(save);
  return page;
}

// Two panes side by side, the second made first; each a navigator with its
// page.
struct TwoPanes {
  QWidget window;
  Navigator* list = nullptr;
  Navigator* detail = nullptr;

  TwoPanes(Qt::LayoutDirection direction,
           const std::function<QWidget*(const QString& prefix, QWidget* parent)>& page) {
    window.setLayoutDirection(direction);
    auto* row = new QHBoxLayout(&window);
    detail = new Navigator(std::make_shared<Scope>(), &window);
    list = new Navigator(std::make_shared<Scope>(), &window);
    row->addWidget(list, 1);
    row->addWidget(detail, 1);
    for (auto [nav, prefix] : {std::pair{list, QStringLiteral("l-")}, std::pair{detail, QStringLiteral("d-")}}) {
      nav->push(Route::page(QStringLiteral("/page"),
                            [page, prefix = prefix](const Scope&, QWidget* parent) { return page(prefix, parent); }));
    }
    window.resize(800, 300);
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    settle();
  }
  QWidget* named(const QString& name) { return window.findChild<QWidget*>(name); }
  // The stops the keyboard reaches with `key`, from `from` on.
  QStringList walk(const QString& from, Qt::Key key, int presses) {
    named(from)->setFocus(Qt::TabFocusReason);
    settle();
    QStringList out;
    for (int i = 0; i < presses; ++i) {
      QTest::keyClick(QApplication::focusWidget(), key, key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
      settle();
      out << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QStringLiteral("(nothing)"));
    }
    return out;
  }
};

class TabChainTest : public ::testing::TestWithParam<Qt::LayoutDirection> {};

TEST_P(TabChainTest, TabReadsEachPaneTopToBottomFromTheLeadingEdgeAndThenTheNextPane) {
  TwoPanes w(GetParam(), scrambledPage);
  // Right to left the list pane and each page's "back" lie at the right:
  // still read first.
  if (GetParam() == Qt::RightToLeft) {
    ASSERT_GT(w.named("l-back")->mapTo(&w.window, QPoint()).x(), w.named("d-back")->mapTo(&w.window, QPoint()).x());
  }
  const QStringList pane{"back", "action", "field1", "field2", "field3", "save"};
  QStringList round;
  for (const char* prefix : {"d-", "l-"}) {
    for (const QString& stop : pane) round << QLatin1String(prefix) + stop;
  }
  EXPECT_EQ(w.walk(QStringLiteral("l-save"), Qt::Key_Tab, 12), round);
  // Shift+Tab: the same round backwards.
  QStringList back;
  for (const char* prefix : {"d-", "l-"}) {
    for (auto it = pane.crbegin(); it != pane.crend(); ++it) back << QLatin1String(prefix) + *it;
  }
  EXPECT_EQ(w.walk(QStringLiteral("l-back"), Qt::Key_Backtab, 12), back);
}

INSTANTIATE_TEST_SUITE_P(Directions, TabChainTest, ::testing::Values(Qt::LeftToRight, Qt::RightToLeft),
                         [](const auto& info) {
                           return std::string(info.param == Qt::LeftToRight ? "leftToRight" : "rightToLeft");
                         });

// Three stops in one row whose tops and heights differ: a 48 px field at
// y 0 (the last from the leading edge), a 24 px button at y 14 (the first)
// and a 48 px field at y 6 (between them), with a button above the row and
// one below it. Compared pair by pair, by the distance of their tops against
// half the smaller height, they would go round in a circle.
QWidget* circlePage(const QString& prefix, QWidget* parent, const std::vector<int>& madeInOrder) {
  auto* page = new QWidget(parent);
  page->setObjectName(prefix + QStringLiteral("page"));
  page->setMinimumSize(400, 260);
  button(prefix + QStringLiteral("bottom"), page)->setGeometry(0, 200, 80, 24);
  for (int which : madeInOrder) {
    QWidget* w = nullptr;
    switch (which) {
      case 0:
        w = new QLineEdit(page);
        w->setObjectName(prefix + QStringLiteral("fieldA"));
        w->setGeometry(200, 60, 80, 48);
        break;
      case 1:
        w = button(prefix + QStringLiteral("buttonB"), page);
        w->setGeometry(0, 74, 80, 24);
        break;
      default:
        w = new QLineEdit(page);
        w->setObjectName(prefix + QStringLiteral("fieldC"));
        w->setGeometry(100, 66, 80, 48);
        break;
    }
  }
  button(prefix + QStringLiteral("top"), page)->setGeometry(0, 0, 80, 24);
  return page;
}

struct CircleCase {
  std::vector<int> madeInOrder;
  Qt::LayoutDirection direction;
  friend void PrintTo(const CircleCase& c, std::ostream* os) {
    *os << (c.direction == Qt::LeftToRight ? "left to right, made" : "right to left, made");
    for (int which : c.madeInOrder) *os << ' ' << "ABC"[which];
  }
};

class TabChainCircleTest : public ::testing::TestWithParam<CircleCase> {};

TEST_P(TabChainCircleTest, ARowReadsFromItsLeadingEdgeWhateverOrderItsStopsWereMadeIn) {
  const CircleCase& c = GetParam();
  QWidget window;
  window.setLayoutDirection(c.direction);
  auto* column = new QVBoxLayout(&window);
  auto* pane = new Navigator(std::make_shared<Scope>(), &window);
  column->addWidget(pane);
  pane->push(Route::page(QStringLiteral("/page"), [&c](const Scope&, QWidget* parent) {
    return circlePage(QString(), parent, c.madeInOrder);
  }));
  window.resize(420, 280);
  window.show();
  window.activateWindow();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  settle();
  window.findChild<QWidget*>(QStringLiteral("top"))->setFocus(Qt::TabFocusReason);
  settle();
  QStringList round;
  for (int i = 0; i < 5; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    settle();
    round << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QStringLiteral("(nothing)"));
  }
  // The same row mirrored right to left: the widgets keep their places.
  const QStringList expected = c.direction == Qt::LeftToRight
                                   ? QStringList{"buttonB", "fieldC", "fieldA", "bottom", "top"}
                                   : QStringList{"fieldA", "fieldC", "buttonB", "bottom", "top"};
  EXPECT_EQ(round, expected);
}

std::vector<CircleCase> circleCases() {
  std::vector<CircleCase> out;
  for (Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
    std::vector<int> order{0, 1, 2};
    do {
      out.push_back({order, direction});
    } while (std::next_permutation(order.begin(), order.end()));
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(CreationOrders, TabChainCircleTest, ::testing::ValuesIn(circleCases()), [](const auto& info) {
  std::string name = info.param.direction == Qt::LeftToRight ? "leftToRight_" : "rightToLeft_";
  for (int which : info.param.madeInOrder) name += "ABC"[which];
  return name;
});

// The row alone (no stops above or below it): with no control focused, the
// first Tab goes to the row's first stop in reading order and Shift+Tab to
// its last, whatever order the stops were made in.
class TabChainFirstTabTest : public ::testing::TestWithParam<CircleCase> {};

TEST_P(TabChainFirstTabTest, WithNoControlFocusedTabGoesToTheFirstStopInReadingOrder) {
  const CircleCase& c = GetParam();
  for (const bool back : {false, true}) {
    SCOPED_TRACE(back ? "Shift+Tab" : "Tab");
    QWidget window;
    window.setLayoutDirection(c.direction);
    auto* column = new QVBoxLayout(&window);
    auto* pane = new Navigator(std::make_shared<Scope>(), &window);
    column->addWidget(pane);
    pane->push(Route::page(QStringLiteral("/page"), [&c](const Scope&, QWidget* parent) {
      QWidget* page = circlePage(QString(), parent, c.madeInOrder);
      delete page->findChild<QWidget*>(QStringLiteral("top"));
      delete page->findChild<QWidget*>(QStringLiteral("bottom"));
      return page;
    }));
    window.resize(420, 280);
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    settle();
    if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    settle();
    ASSERT_EQ(QApplication::focusWidget(), nullptr);
    QTest::keyClick(&window, back ? Qt::Key_Backtab : Qt::Key_Tab, back ? Qt::ShiftModifier : Qt::NoModifier);
    settle();
    const bool leftToRight = c.direction == Qt::LeftToRight;
    const QString first = leftToRight ? QStringLiteral("buttonB") : QStringLiteral("fieldA");
    const QString last = leftToRight ? QStringLiteral("fieldA") : QStringLiteral("buttonB");
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), back ? last : first);
  }
}

INSTANTIATE_TEST_SUITE_P(CreationOrders, TabChainFirstTabTest, ::testing::ValuesIn(circleCases()),
                         [](const auto& info) {
                           std::string name = info.param.direction == Qt::LeftToRight ? "leftToRight_" : "rightToLeft_";
                           for (int which : info.param.madeInOrder) name += "ABC"[which];
                           return name;
                         });

// A window whose own Tab handling goes where its script says (no chain
// changes that), to hand the check rounds of any order.
class ScriptedTab : public QWidget {
 public:
  QStringList script;

 protected:
  bool focusNextPrevChild(bool next) override {
    const QString now = QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString();
    const qsizetype n = script.size();
    const qsizetype at = script.indexOf(now);
    const qsizetype to = at < 0 ? 0 : (at + (next ? 1 : n - 1)) % n;
    if (QWidget* w = findChild<QWidget*>(script[to])) w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
  }
};

// A page: a row of "first" and "second" (from the leading edge), "bottom"
// below them.
QWidget* rowPage(const QString& prefix, QWidget* parent) {
  auto* page = new QWidget(parent);
  page->setObjectName(prefix + QStringLiteral("page"));
  auto* column = new QVBoxLayout(page);
  auto* row = new QHBoxLayout;
  row->addWidget(button(prefix + QStringLiteral("first"), page));
  row->addWidget(button(prefix + QStringLiteral("second"), page));
  column->addLayout(row);
  column->addStretch(1);
  column->addWidget(button(prefix + QStringLiteral("bottom"), page));
  return page;
}

// The circle of three stops in a row, made in the order of their names.
QWidget* circleRowPage(const QString& prefix, QWidget* parent) { return circlePage(prefix, parent, {0, 1, 2}); }

struct RoundCase {
  const char* name;
  int panes;
  Qt::LayoutDirection direction;
  QStringList round;
  int faults;
  const char* fault;  // a part of the first fault
  QWidget* (*page)(const QString& prefix, QWidget* parent) = rowPage;
  friend void PrintTo(const RoundCase& c, std::ostream* os) { *os << c.name; }
};

class TabOrderCheckTest : public ::testing::TestWithParam<RoundCase> {};

TEST_P(TabOrderCheckTest, TellsARoundOutOfReadingOrder) {
  const RoundCase& c = GetParam();
  ScriptedTab window;
  window.script = c.round;
  window.setLayoutDirection(c.direction);
  auto* row = new QHBoxLayout(&window);
  std::vector<Navigator*> panes;
  for (int i = 0; i < c.panes; ++i) {
    auto* nav = new Navigator(std::make_shared<Scope>(), &window);
    row->addWidget(nav, 1);
    const QString prefix = c.panes == 1 ? QString() : QString::fromLatin1(i == 0 ? "l-" : "d-");
    nav->push(Route::page(QStringLiteral("/page"),
                          [prefix, page = c.page](const Scope&, QWidget* parent) { return page(prefix, parent); }));
    panes.push_back(nav);
  }
  window.resize(700, 300);
  window.show();
  window.activateWindow();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  settle();
  // The round starts after its last stop.
  window.findChild<QWidget*>(c.round.last())->setFocus(Qt::TabFocusReason);
  settle();
  QStringList faults;
  for (const QString& f : test::checkTabStops(panes.front()->currentRoute()->widget(), QStringLiteral("/page"))) {
    if (f.contains(QLatin1String("(Tab order)"))) faults << f;
  }
  EXPECT_EQ(faults.size(), c.faults) << faults.join(u'\n').toStdString();
  if (c.fault && !faults.isEmpty()) {
    EXPECT_TRUE(faults.first().contains(QLatin1String(c.fault))) << faults.first().toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rounds, TabOrderCheckTest,
    ::testing::Values(
        RoundCase{"readingOrder", 2, Qt::LeftToRight,
                  {"l-first", "l-second", "l-bottom", "d-first", "d-second", "d-bottom"}, 0, nullptr},
        RoundCase{"aStopBeforeThePreviousOne", 2, Qt::LeftToRight,
                  {"l-first", "l-second", "l-bottom", "d-second", "d-first", "d-bottom"}, 1,
                  "l-bottom (stop 3) to d-second (stop 4) (read next: d-first)"},
        // The pane that lies first is no lone pane: starting it over is no
        // step forward.
        RoundCase{"aPaneStartedOver", 2, Qt::LeftToRight,
                  {"l-second", "l-bottom", "l-first", "d-first", "d-second", "d-bottom"}, 1,
                  "l-bottom (stop 2) to l-first (stop 3) (read next: d-first)"},
        RoundCase{"aPaneLeftBeforeItsLastStop", 2, Qt::LeftToRight,
                  {"l-first", "d-first", "l-second", "l-bottom", "d-second", "d-bottom"}, 3,
                  "Tab leaves pane l-page from l-first (stop 1) before its last stop for pane d-page"},
        RoundCase{"aLonePaneStartsOver", 1, Qt::LeftToRight, {"second", "bottom", "first"}, 0, nullptr},
        RoundCase{"aLonePaneOutOfOrder", 1, Qt::LeftToRight, {"first", "bottom", "second"}, 1,
                  "first (stop 1) to bottom (stop 2) (read next: second)"},
        RoundCase{"rightToLeftFromTheRight", 1, Qt::RightToLeft, {"first", "second", "bottom"}, 0, nullptr},
        RoundCase{"rightToLeftFromTheLeft", 1, Qt::RightToLeft, {"second", "first", "bottom"}, 1, nullptr},
        // Each pair of the circle's neighbours passes a comparison of tops
        // against half the smaller height; only the whole row read from its
        // leading edge tells the order.
        RoundCase{"circleInReadingOrder", 1, Qt::LeftToRight, {"top", "buttonB", "fieldC", "fieldA", "bottom"}, 0,
                  nullptr, circleRowPage},
        RoundCase{"circleFromTheHighestTop", 1, Qt::LeftToRight, {"top", "fieldA", "buttonB", "fieldC", "bottom"}, 1,
                  "top (stop 1) to fieldA (stop 2) (read next: buttonB)", circleRowPage},
        RoundCase{"circleFromTheMiddle", 1, Qt::LeftToRight, {"top", "fieldC", "fieldA", "buttonB", "bottom"}, 1,
                  "top (stop 1) to fieldC (stop 2) (read next: buttonB)", circleRowPage},
        RoundCase{"circleRightToLeft", 1, Qt::RightToLeft, {"top", "fieldA", "fieldC", "buttonB", "bottom"}, 0,
                  nullptr, circleRowPage}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentrel
