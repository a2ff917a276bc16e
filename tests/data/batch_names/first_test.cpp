// Two test sources that would be compiled in one batch (see second_test.cpp).
namespace {

using Route = int;

struct FirstCase {
  const char* name;
  friend void PrintTo(const FirstCase& c, std::ostream* os) { *os << c.name; }
};

template <typename T>
bool endsCancelled(QCoro::Task<T> task) {
  return false;
}

}  // namespace

static int gCounter = 0;

TEST(First, Works) { EXPECT_TRUE(true); }
