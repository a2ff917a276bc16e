/*
 * Checks what a listener receives from a stream that keeps its latest value or error, compared
 * with one that passes on only later events, and that dropping or cancelling a subscription ends
 * delivery.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/value_stream.h"

using namespace zentrel;

TEST(ValueStream, NewListenerGetsLatestValueThenLaterOnes) {
  ValueStream<int> s(1);
  s.add(2);
  std::vector<int> seen;
  auto sub = s.listen([&](const int& v) { seen.push_back(v); });
  s.add(3);
  EXPECT_EQ(seen, (std::vector<int>{2, 3}));
  EXPECT_EQ(s.value(), 3);
}

TEST(ValueStream, DroppedSubscriptionStopsDelivery) {
  ValueStream<int> s;
  int count = 0;
  {
    auto sub = s.listen([&](const int&) { ++count; });
    s.add(1);
  }
  s.add(2);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(s.listenerCount(), 0u);
}

TEST(ValueStream, ErrorIsReplayedAndValueStaysReadable) {
  ValueStream<int> s(5);
  s.addError(std::make_exception_ptr(std::runtime_error("x")));
  bool gotError = false;
  // The error was added before listen, so the flag can turn true only through the replay. The
  // value callback fails the test if the older 5 is delivered instead.
  auto sub = s.listen([](const int&) { FAIL(); }, [&](std::exception_ptr) { gotError = true; });
  EXPECT_TRUE(gotError);
  EXPECT_EQ(s.value(), 5);
}

TEST(ValueStream, EmptyStreamHasNoValue) {
  ValueStream<int> s;
  EXPECT_THROW(s.value(), NoValueError);
  EXPECT_FALSE(s.valueOrNull().has_value());
}

TEST(EventStream, DoesNotReplay) {
  EventStream<int> s;
  s.add(1);
  std::vector<int> seen;
  auto sub = s.listen([&](const int& v) { seen.push_back(v); });
  s.add(2);
  EXPECT_EQ(seen, (std::vector<int>{2}));
}

TEST(Subscription, MayOutliveItsStream) {
  Subscription sub;
  {
    ValueStream<int> s;
    // The assignment moves the subscription out of the block, so cancel below runs after the
    // stream is destroyed.
    sub = s.listen([](const int&) {});
  }
  sub.cancel();
  EXPECT_FALSE(sub.active());
}
