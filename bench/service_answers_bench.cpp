// Peak memory of this program's service clients against hostile answers from
// servers on 127.0.0.1 (not a test). Run: build/bin/service_answers_bench
//
// Each scenario drives the client the application uses (the mailbox client,
// the mailbox state's paging, the message configuration client, the message
// state store) and measures the process's peak resident memory above what it
// held when the scenario started (VmHWM, reset before each scenario through
// /proc/self/clear_refs). It prints a table and exits with 1 when a scenario
// ends in another way than it must or peaks above its bound.

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "app/bloc/zentrel_cloud_bloc.h"
#include "mailbox_test_support.h"
#include "streaming_server.h"
#include "tavro_client/tavro_client.h"
#include "zentrel_cloud_shared/api/request_sender.h"
#include "zentrel_cloud_shared/api/zentrel_cloud_client.h"
#include "http/http_limits.h"

namespace {

using namespace zentrel;
using zentrel::streamtest::Answer;
using zentrel::streamtest::StreamingServer;
using zentrel::test::HttpRequest;
using zentrel::test::HttpResponse;
using zentrel::test::wait;

constexpr qint64 kMiB = qint64(1) << 20;

// Returns the number after "key:" in /proc/self/status, or -1 when no such line is found. The
// colon test stops a key from matching a longer name that begins with it. For "VmHWM:    1234 kB"
// the rest of the line goes to stol, which skips the blanks and stops before the unit, giving
// 1234.
long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::stol(line.substr(n + 1));
  }
  return -1;
}

// Lets the peak count from the memory held now.
bool resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  // The write is buffered, so without this flush a refusal by the kernel would not yet show in the
  // stream's state returned below.
  out.flush();
  return bool(out);
}

struct Outcome {
  bool asExpected = false;
  std::string what;  // how it ended
};

// One row of the table. A scenario passes only when run() reports the expected ending and the peak
// stays at or below the bound.
struct Scenario {
  const char* name;
  double boundMiB;  // peak above the start
  std::function<Outcome()> run;
};

// Awaits the task and counts only an exception of type E as the expected ending; a normal return
// or another standard exception fails the scenario. E is caught first because the general handler
// would otherwise take it too. The message is cut to 60 characters to keep the table readable.
template <typename E, typename T>
Outcome endsWith(QCoro::Task<T> task, const char* name) {
  try {
    wait(std::move(task));
    return {false, "no error"};
  } catch (const E& e) {
    return {true, std::string(name) + ": " + std::string(e.what()).substr(0, 60)};
  } catch (const std::exception& e) {
    return {false, std::string("other error: ") + e.what()};
  }
}

// A depth of 3 gives [[[]]].
QByteArray nestedArrays(int depth) { return QByteArray(depth, '[') + QByteArray(depth, ']'); }
// A depth of 2 gives {"a":{"a":1}}; the innermost value is the number 1.
QByteArray nestedObjects(int depth) {
  QByteArray out;
  for (int i = 0; i < depth; ++i) out += "{\"a\":";
  return out + "1" + QByteArray(depth, '}');
}

// The mailbox client as the mailbox state builds it, against the fake service.
struct MailboxRig {
  MailboxRig() {
    service.listen();
    service.addToken(QStringLiteral("T"), true);
    client = zentrel_cloud::ZentrelCloudClient::create(service.baseUri(), &sender);
    client->setSecuritySchemeData(zentrel_cloud::SecuritySchemes::authToken, QStringLiteral("T"));
  }
  // Runs before the members are destroyed, while the service, the sender and the client that
  // requests may use still exist.
  ~MailboxRig() { endRunningRequests(); }
  test::FakeMailboxService service;
  zentrel_cloud::RequestSender sender{[] {
    return zentrel_cloud::HttpClient{std::make_shared<QNetworkAccessManager>(),
                                     zentrel_cloud::mailboxUserAgent(QStringLiteral("bench"))};
  }};
  // Declared last and so destroyed first, because it was created with a pointer to the sender
  // above.
  std::unique_ptr<zentrel_cloud::ZentrelCloudClient> client;
};

// The fault is a normal 200 answer, so the expected FormatException has to come from the body and
// not from the HTTP status.
Outcome deepStatus(const QByteArray& body) {
  MailboxRig rig;
  rig.service.setFault(test::FakeMailboxService::Route::emailStatus, HttpResponse::json(200, body));
  return endsWith<kdbx::FormatException>(zentrel_cloud::requireSuccess(rig.client->emailStatusGet()),
                                         "FormatException");
}

Outcome deepRegistration() {
  MailboxRig rig;
  // The outer object looks like an ordinary registration answer; only the value of its status
  // field is nested deeply.
  rig.service.setFault(
      test::FakeMailboxService::Route::userRegister,
      HttpResponse::json(200, R"({"userUuid":"u","authToken":"t","status":)" + nestedObjects(300000) + "}"));
  return endsWith<kdbx::FormatException>(
      zentrel_cloud::requireSuccess(rig.client->userRegisterPost({QStringLiteral("me@x.example")})), "FormatException");
}

// The directory is copied into the callback, so the options stay usable after the caller's string
// is gone.
tavro::TavroOpts tavroOpts(const QString& endpoint, const QString& dir) {
  return tavro::TavroOpts([]() -> QCoro::Task<tavro::TavroPackageInfo> { co_return tavro::TavroPackageInfo{}; },
                          [dir]() -> QCoro::Task<QString> { co_return dir; }, endpoint);
}

Outcome configAnswer(Answer answer) {
  StreamingServer server(std::move(answer));
  QTemporaryDir dir;
  const tavro::TavroOpts opts = tavroOpts(server.url(QStringLiteral("/tavro")).toString(), dir.path());
  tavro::TavroApi api(opts, tavro::TavroPackageInfo{}, {});
  Outcome out = endsWith<HttpLimitException>(api.fetchConfig(), "HttpLimitException");
  // Shows how much the server got rid of before the client gave up. The division drops the
  // fraction, so anything under 1 MiB reads as 0.
  out.what += " (" + std::to_string(server.bytesSent() / kMiB) + " MiB sent)";
  return out;
}

// A configuration just within the ceiling: taken, and what it costs.
Outcome largestConfig() {
  QByteArray body = R"({"updatedAt":"2025-01-01T00:00:00Z","messages":[)";
  // The size is tested before each message is added, so the body ends at most one message and the
  // closing brackets above 15 MiB.
  for (int i = 0; body.size() < 15 * kMiB; ++i) {
    if (i) body += ',';
    body +=
        QStringLiteral(
            R"({"uuid":"m%1","body":"Hello there, number %1","key":"k","actions":[{"key":"a","label":"Open","url":"https://x.example/%1"}]})")
            .arg(i)
            .toUtf8();
  }
  body += "]}";
  test::FakeHttpServer server;
  server.listen();
  server.on("POST", QStringLiteral("/tavro/messages.json"),
            [body](const HttpRequest&) { return HttpResponse::json(200, body); });
  // Lets go of this function's reference to the bytes. The handler's captured copy shares them and
  // keeps them alive for the answer.
  body = QByteArray();
  QTemporaryDir dir;
  const tavro::TavroOpts opts = tavroOpts(server.baseUrl().toString() + QStringLiteral("/tavro"), dir.path());
  tavro::TavroApi api(opts, tavro::TavroPackageInfo{}, {});
  try {
    const std::optional<tavro::TavroConfig> config = wait(api.fetchConfig());
    return {config.has_value(), "taken: " + std::to_string(config ? config->messages.size() : 0) + " messages"};
  } catch (const std::exception& e) {
    return {false, std::string("error: ") + e.what()};
  }
}

// A valid state file of ~100 MB (a long dismissal history), written in
// pieces before the scenario starts.
QString writeLargeStateFile(const QString& dir) {
  const QString path = QDir(dir).filePath(QStringLiteral("TavroData.json"));
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  f.write(R"({"deviceId":"0f8fad5b-d9cb-469f-a165-70867728950e","firstLaunch":"2024-01-01T00:00:00.000Z","seen":[)");
  QByteArray piece;
  // The file is filled in pieces of about 1 MiB, so the loop ends at the first piece that brings
  // it to 100,000,000 bytes or more, and the test data never sits in memory as a whole.
  for (int i = 0; f.size() < 100 * 1000 * 1000; ++i) {
    piece += QStringLiteral(R"(%1{"id":"message-%2","key":"hello","closedAt":"2024-01-01T00:00:00.000","action":null})")
                 .arg(i ? QStringLiteral(",") : QString())
                 .arg(i)
                 .toUtf8();
    if (piece.size() > 1 << 20) {
      f.write(piece);
      piece.clear();
    }
  }
  f.write(piece);
  f.write(R"(],"lastConfigFetchedAt":"1970-01-01T00:00:00.000Z","lastConfig":null})");
  return path;
}

// Expects the store to refuse the file: the loaded data must be the default state and the file
// must have been renamed with a ".broken-" suffix. Either sign alone is not enough.
Outcome largeStateFile(const QString& dir) {
  const tavro::TavroOpts opts = tavroOpts(QStringLiteral("http://127.0.0.1/tavro"), dir);
  auto store = tavro::TavroClient::Store::create(
      QStringLiteral("TavroData"), opts.storeDirectory,
      [](const tavro::Json& j) { return tavro::TavroData::fromJson(j); },
      [](const tavro::TavroData& d) { return d.toJson(); },
      [&opts]() { return tavro::TavroClient::defaultData(opts); });
  const tavro::TavroData loaded = wait(store->load());
  // The file on disk lists many dismissed messages, so an empty list shows that its content was
  // not taken over.
  const bool fresh = loaded.seen.isEmpty();
  const bool aside = !QDir(dir).entryList({QStringLiteral("TavroData.json.broken-*")}, QDir::Files).isEmpty();
  return {fresh && aside, fresh && aside ? "kept aside unread, default state" : "read"};
}

// The same 1,000 mails and the same next-page token on every page; the
// mailbox state asked for more as the mail list screen asks, up to 200 times.
Outcome repeatingToken() {
  test::BlocRig rig;
  rig.storeToken(QStringLiteral("T"), true);
  QByteArray data;
  for (int i = 0; i < 1000; ++i) {
    if (i) data += ',';
    data += QStringLiteral(R"({"id":"m%1","subject":"Subject %1","sender":"x@y.example","mailboxEntryUuid":"b1",)"
                           R"("createdAt":"2024-01-02T03:04:05Z","size":1,"isRead":false})")
                .arg(i)
                .toUtf8();
  }
  const QByteArray page = R"({"page":{"nextPageToken":"same"},"data":[)" + data + "]}";
  int served = 0;
  rig.service.http().on("GET", QStringLiteral("/api/mailbox/list"), [&](const HttpRequest&) {
    ++served;
    return HttpResponse::json(200, page);
  });
  auto bloc = rig.bloc();
  test::BlocRig::settle();
  EmailMessageList list = EmailMessageList::empty();
  // Stops as soon as the state reports that nothing more follows; the limit of 200 rounds ends the
  // loop for a state that would follow the same token forever.
  for (int round = 0; round < 200 && list.hasMore; ++round) list = wait(bloc->loadMessageListMore());
  // Every page carries the same 1,000 ids. A list that drops repeats stays at 1,000 mails, while
  // one that appends blindly would hold 2,000 after two pages.
  const bool ended = !list.hasMore && list.messages.size() == 1000;
  bloc->dispose();
  return {ended, std::to_string(served) + " pages, " + std::to_string(list.messages.size()) + " mails" +
                     (list.hasMore ? ", more to come" : ", ended")};
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Without a working reset the peaks would carry over from one scenario to the next, so the
  // program stops here with 2, which keeps this case apart from the 1 of a failed scenario.
  if (!resetPeak()) {
    std::fprintf(stderr, "service_answers_bench: /proc/self/clear_refs cannot reset the peak.\n");
    return 2;
  }
  QTemporaryDir stateDir;
  // Written ahead of the loop so that the cost of making the file is not charged to the scenario
  // that loads it. The directory has to outlive the scenarios, since one of them holds a reference
  // to it.
  writeLargeStateFile(stateDir.path());

  // The bounds follow what each scenario may hold. The valid configuration is parsed and kept, so
  // it gets 320 MiB; the 100 MB state file gets 16 MiB, which rules out reading it whole.
  const std::vector<Scenario> scenarios = {
      {"/email/status, arrays 15,000 deep", 32, [] { return deepStatus("{\"status\": " + nestedArrays(15000) + "}"); }},
      {"/email/status, object 300,000 deep", 32,
       [] { return deepStatus("{\"status\": " + nestedObjects(300000) + "}"); }},
      {"/user/register, object 300,000 deep", 32, [] { return deepRegistration(); }},
      {"configuration, endless body", 48, [] { return configAnswer(Answer::endless()); }},
      {"configuration, 300 MiB chunked", 48, [] { return configAnswer(Answer::sized(300 * kMiB, true)); }},
      {"configuration, 300 MiB announced", 48, [] { return configAnswer(Answer::sized(300 * kMiB)); }},
      {"configuration, 15 MiB valid", 320, [] { return largestConfig(); }},
      {"state file, 100 MB valid", 16, [&stateDir] { return largeStateFile(stateDir.path()); }},
      {"mail list, same token every page", 64, [] { return repeatingToken(); }},
  };

  bool allGood = true;
  std::printf("%-38s %10s %10s %8s  %s\n", "scenario", "peak MiB", "bound MiB", "ms", "outcome");
  for (const Scenario& s : scenarios) {
    // Gives freed heap memory back to the kernel first. Pages left over from the previous scenario
    // would otherwise raise the starting value and hide what the next one uses. The peak is reset
    // after that, and only then is the start read.
    malloc_trim(0);
    resetPeak();
    const long startKiB = statusKiB("VmRSS");
    QElapsedTimer timer;
    timer.start();
    const Outcome outcome = s.run();
    const qint64 ms = timer.elapsed();
    // A start of 40,960 KiB and a peak of 81,920 KiB give 40.0 MiB.
    const double peakMiB = double(statusKiB("VmHWM") - startKiB) / 1024.0;
    const bool good = outcome.asExpected && peakMiB <= s.boundMiB;
    // One failure is remembered, but the remaining scenarios still run and print their rows.
    allGood = allGood && good;
    std::printf("%-38s %10.1f %10.0f %8lld  %s%s\n", s.name, peakMiB, s.boundMiB, static_cast<long long>(ms),
                outcome.what.c_str(), good ? "" : "   <-- FAILED");
    // Gets the row out at once, so finished results remain visible if a later scenario is killed
    // for its memory use.
    std::fflush(stdout);
  }
  std::printf("%s\n", allGood ? "all within bounds" : "SOME SCENARIOS FAILED");
  return allGood ? 0 : 1;
}
