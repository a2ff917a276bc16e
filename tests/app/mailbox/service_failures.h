#pragma once

// The ways the mailbox service, or the way to it, fails one route: a refusal
// (403, 500), a connection dropped without an answer, no connection at all, an answer that is no JSON one can read
// (a number of 10,000 digits under a key nobody reads), an answer whose
// record cannot be read, an answer past the answer ceiling, and no answer
// in time. Each can be
// made and healed again on a running fake service.

#include <chrono>
#include <functional>
#include <vector>

#include "mailbox_test_support.h"

namespace zentrel::test {

struct ServiceFailure {
  const char* name;
  // Whether the failure needs an answer the client reads (a JSON record):
  // the routes that answer with nothing to read take any 200.
  bool needsReadAnswer;
  // Whether it fails every route at once (no connection at all), not only
  // the one given.
  bool everyRoute;
  std::function<void(FakeMailboxService&, FakeMailboxService::Route)> make;
  std::function<void(FakeMailboxService&, FakeMailboxService::Route)> heal;
};

// The answer ceiling while the over-ceiling failure is made.
inline constexpr qint64 kSmallAnswerCeiling = 4096;
// How long an answer may keep the client waiting while the late-answer
// failure is made.
inline constexpr int kShortStallMs = 300;

// Puts the answer limits back as they were when the test began.
struct RestoreHttpLimits {
  HttpLimits saved = HttpLimits::current();
  ~RestoreHttpLimits() { HttpLimits::setCurrent(saved); }
};

inline std::vector<ServiceFailure> serviceFailures() {
  using Route = FakeMailboxService::Route;
  const auto clear = [](FakeMailboxService& s, Route r) { s.clearFault(r); };
  return {
      {"Refused403", false, false,
       [](FakeMailboxService& s, Route r) { s.setFault(r, HttpResponse::json(403, R"({"error":"forbidden"})")); },
       clear},
      {"ServerError500", false, false,
       [](FakeMailboxService& s, Route r) { s.setFault(r, HttpResponse::json(500, "{}")); }, clear},
      {"DroppedConnection", false, false,
       [](FakeMailboxService& s, Route r) {
         HttpResponse drop;
         drop.drop = true;
         s.setFault(r, drop);
       },
       clear},
      {"ConnectionRefused", false, true, [](FakeMailboxService& s, Route) { s.http().refuseConnections(); },
       [](FakeMailboxService& s, Route) { ASSERT_TRUE(s.http().resumeListening()); }},
      {"UnreadableJson", true, false,
       [](FakeMailboxService& s, Route r) {
         s.setFault(r, HttpResponse::json(200, R"({"unread":)" + QByteArray(10000, '9') + "}"));
       },
       clear},
      {"RecordOfTheWrongShape", true, false,
       [](FakeMailboxService& s, Route r) { s.setFault(r, HttpResponse::json(200, "[1,2,3]")); }, clear},
      {"PastTheCeiling", false, false,
       [](FakeMailboxService& s, Route r) {
         HttpLimits limits = HttpLimits::current();
         limits.answerMaxBytes = kSmallAnswerCeiling;
         HttpLimits::setCurrent(limits);
         s.setFault(r, HttpResponse::json(200, "{\"pad\":\"" + QByteArray(4 * kSmallAnswerCeiling, 'x') + "\"}"));
       },
       [](FakeMailboxService& s, Route r) {
         HttpLimits limits = HttpLimits::current();
         limits.answerMaxBytes = HttpLimits::kAnswerMaxBytes;
         HttpLimits::setCurrent(limits);
         s.clearFault(r);
       }},
      {"NoAnswerInTime", false, false,
       [](FakeMailboxService& s, Route r) {
         HttpLimits limits = HttpLimits::current();
         limits.stallTimeout = std::chrono::milliseconds(kShortStallMs);
         HttpLimits::setCurrent(limits);
         HttpResponse late = HttpResponse::json(200, "{}");
         late.delayMs = 20 * kShortStallMs;
         s.setFault(r, late);
       },
       [](FakeMailboxService& s, Route r) {
         HttpLimits limits = HttpLimits::current();
         limits.stallTimeout = HttpLimits{}.stallTimeout;
         HttpLimits::setCurrent(limits);
         s.clearFault(r);
       }},
  };
}

}  // namespace zentrel::test
