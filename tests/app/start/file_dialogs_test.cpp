#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "../frame/frame_test_support.h"
#include "app/ui/dialogs/file_chooser.h"
#include "app/ui/dialogs/folder_listing.h"
#include "app/utils/file_dialogs.h"
#include "qt_printers.h"
#include "task_wait.h"

namespace zentrel {
namespace {

using frame_test::processEvents;
using test::waitUntil;

FileChooserDialog* shownDialog(const QString& name) {
  FileChooserDialog* found = nullptr;
  waitUntil([&]() {
    for (QWidget* w : QApplication::allWidgets()) {
      auto* d = qobject_cast<FileChooserDialog*>(w);
      if (d && d->objectName() == name && d->isVisible()) found = d;
    }
    return found != nullptr;
  });
  return found;
}

// The names the chooser lists, once the folder is read.
QStringList listed(FileChooserDialog* d) {
  waitUntil([&]() { return d->model()->state() == FolderListModel::State::done; });
  QStringList names;
  for (int row = 0; row < d->model()->rowCount(); ++row) names << d->model()->entryAt(row)->name;
  return names;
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
  QFile other(dir.filePath(QStringLiteral("notes.txt")));
  ASSERT_TRUE(other.open(QIODevice::WriteOnly));
  other.close();
  NativeFileDialogs dialogs;

  std::optional<std::optional<QString>> chosen;
  auto t1 = keep(dialogs.openFile(w.window.get(), {QStringLiteral("Open"), dir.path(), {}, {}}), &chosen);
  FileChooserDialog* d = shownDialog(QStringLiteral("openFileDialog"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->options().mode, FileChooserOptions::Mode::open);
  EXPECT_EQ(d->folder(), dir.path());
  // No type filter: every file is offered.
  EXPECT_EQ(listed(d), (QStringList{QStringLiteral("notes.txt"), QStringLiteral("Passwords.kdbx")}));
  EXPECT_EQ(d->findChild<QWidget*>(QStringLiteral("fileTypes")), nullptr);
  auto* name = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(name, nullptr);
  QTest::keyClicks(name, path);
  QTest::keyClick(name, Qt::Key_Return);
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
  FileChooserDialog* d = shownDialog(QStringLiteral("saveFileDialog"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->options().mode, FileChooserOptions::Mode::save);
  EXPECT_EQ(d->nameField()->text(), QStringLiteral("Copy.kdbx"));
  QPushButton* save = d->acceptButton();
  ASSERT_NE(save, nullptr);
  EXPECT_EQ(save->text(), QStringLiteral("Save"));
  QTest::mouseClick(save, Qt::LeftButton);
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
