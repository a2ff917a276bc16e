/*
 * Reuses the names Route, endsCancelled and gCounter of first_test.cpp; joined in one translation
 * unit, the two gCounter definitions would clash.
 */
namespace zentrel {
namespace {

using Route = int;

struct SecondCase {
  const char* name;
  friend void PrintTo(const SecondCase& c, std::ostream* os) { *os << c.name; }
};

bool endsCancelled(QCoro::Task<void> task) {
  try {
    wait(std::move(task));
  } catch (...) {
  }
  return false;
}

}  // namespace
}  // namespace zentrel

static int gCounter = 1;

TEST(Second, Works) { EXPECT_TRUE(true); }
