#pragma once

// Shared helpers of the model tests: contexts of either file version, event
// delivery, log capture and XML text.

#include <memory>
#include <sstream>
#include <vector>

#include <QCoreApplication>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "base/logging.h"
#include "kdbx/kdbx_header.h"
#include "kdbx/kdbx_node.h"
#include "kdbx/kdbx_read_write_context.h"
#include "kdbx/utils/clock.h"
#include "test_paths.h"

namespace kdbx::test {

inline std::shared_ptr<KdbxReadWriteContext> makeCtx(int major, int minor = 0) {
  auto header = std::make_shared<KdbxHeader>(KdbxHeader::signature1, KdbxHeader::signature2,
                                             KdbxVersion(major, minor),
                                             std::map<HeaderFields, HeaderField>{});
  return KdbxReadWriteContext::create(std::move(header));
}

// Delivers the queued change events.
inline void drainEvents() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

// The raw XML text of an element.
inline QString xmlText(pugi::xml_node node) {
  std::ostringstream out;
  node.print(out, "", pugi::format_raw);
  return QString::fromStdString(out.str());
}

// Parses `xml` into the context's document and returns its document element.
inline pugi::xml_node loadXml(KdbxReadWriteContext& ctx, const QString& xml) {
  const auto result = ctx.document()->load(xml.toUtf8());
  EXPECT_TRUE(result) << result.description();
  return ctx.document()->document().document_element();
}

inline QByteArray readFixture(const QString& relative) {
  QFile f(zentrel::test::testDataDir() + QStringLiteral("/kdbx/model/") + relative);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << relative.toStdString();
  return f.readAll();
}

// The records of the logger `name`, collected while it lives.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(QString name) : _name(std::move(name)) {}
  std::vector<zentrel::LogRecord> records() const { return _scope.capture().recordsOf(_name); }
  std::vector<QString> messages() const {
    const QStringList m = _scope.capture().messagesOf(_name);
    return {m.begin(), m.end()};
  }

 private:
  QString _name;
  zentrel::test::ScopedLogCapture _scope;
};

inline KdbxDateTime utc(int64_t year, int month, int day, int hour = 0, int minute = 0,
                        int second = 0, int micros = 0);

}  // namespace kdbx::test

#include "kdbx/kdbx_xml.h"

namespace kdbx::test {
inline KdbxDateTime utc(int64_t year, int month, int day, int hour, int minute, int second,
                        int micros) {
  return DateTimeUtils::fromFields({year, month, day, hour, minute, second, micros});
}
}  // namespace kdbx::test
