#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTest>

#include "../frame/frame_test_support.h"
#include "app/utils/file_dialogs.h"
#include "qt_printers.h"
#include "task_wait.h"

namespace zentrel {
namespace {

using frame_test::processEvents;
using test::waitUntil;

QFileDialog* shownDialog(const QString& name) {
  QFileDialog* found = nullptr;
  waitUntil([&]() {
    for (QWidget* w : QApplication::allWidgets()) {
      auto* d = qobject_cast<QFileDialog*>(w);
      if (d && d->objectName() == name && d->isVisible()) found = d;
    }
    return found != nullptr;
  });
  return found;
}

QCoro::Task<void> keep(QCoro::Task<std::optional<QString>> task, std::optional<std::optional<QString>>* out) {
  auto r = co_await std::move(task);
  *out = r;
}

TEST(NativeFileDialogsTest, OpenAnswersTheChosenFileAndNothingWhenCancelled) {
  frame_test::NavigatorWindow w;
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("Passwords.kdbx"));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("x");
  f.close();
  NativeFileDialogs dialogs;

  std::optional<std::optional<QString>> chosen;
  auto t1 = keep(dialogs.openFile(w.window.get(), {QStringLiteral("Open"), dir.path(), {}, {}}), &chosen);
  QFileDialog* d = shownDialog(QStringLiteral("openFileDialog"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->fileMode(), QFileDialog::ExistingFile);
  EXPECT_TRUE(d->nameFilters().isEmpty() || d->nameFilters() == QStringList{QStringLiteral("All Files (*)")});
  d->selectFile(path);
  static_cast<QDialog*>(d)->accept();
  ASSERT_TRUE(waitUntil([&]() { return chosen.has_value(); }));
  EXPECT_EQ(*chosen, path);

  std::optional<std::optional<QString>> cancelled;
  auto t2 = keep(dialogs.openFile(w.window.get(), {}), &cancelled);
  d = shownDialog(QStringLiteral("openFileDialog"));
  ASSERT_NE(d, nullptr);
  QTest::keyClick(d, Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&]() { return cancelled.has_value(); }));
  EXPECT_EQ(*cancelled, std::nullopt);
}

TEST(NativeFileDialogsTest, SaveOffersTheSuggestedName) {
  frame_test::NavigatorWindow w;
  QTemporaryDir dir;
  NativeFileDialogs dialogs;
  std::optional<std::optional<QString>> chosen;
  auto t = keep(dialogs.saveFile(w.window.get(), {QStringLiteral("Save"), dir.path(), QStringLiteral("Copy.kdbx")}), &chosen);
  QFileDialog* d = shownDialog(QStringLiteral("saveFileDialog"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->acceptMode(), QFileDialog::AcceptSave);
  static_cast<QDialog*>(d)->accept();
  ASSERT_TRUE(waitUntil([&]() { return chosen.has_value(); }));
  EXPECT_EQ(*chosen, QDir(dir.path()).filePath(QStringLiteral("Copy.kdbx")));
}

TEST(ScriptedFileDialogsTest, AnswersInOrderAndKeepsTheRequests) {
  ScriptedFileDialogs dialogs;
  dialogs.answerOpen(QStringLiteral("/tmp/a.kdbx"));
  dialogs.answerOpen(std::nullopt);
  dialogs.answerSave(QStringLiteral("/tmp/b.kdbx"));
  EXPECT_EQ(test::wait(dialogs.openFile(nullptr, {QStringLiteral("first"), {}, {}, {}})), QStringLiteral("/tmp/a.kdbx"));
  EXPECT_EQ(test::wait(dialogs.openFile(nullptr, {})), std::nullopt);
  EXPECT_EQ(test::wait(dialogs.saveFile(nullptr, {{}, {}, QStringLiteral("b.kdbx")})), QStringLiteral("/tmp/b.kdbx"));
  ASSERT_EQ(dialogs.openRequests().size(), 2u);
  EXPECT_EQ(dialogs.openRequests()[0].title, QStringLiteral("first"));
  EXPECT_EQ(dialogs.saveRequests().at(0).suggestedName, QStringLiteral("b.kdbx"));
  EXPECT_THROW(test::wait(dialogs.openFile(nullptr, {})), std::logic_error);
}

}  // namespace
}  // namespace zentrel
