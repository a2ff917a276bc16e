/*
 * Shared ground for the group tests, built on the registry and frame test helpers. A test creates
 * a Fixture, calls open() for each database it needs, then window(), and afterwards reads the
 * tracked events. The window's scope uses the fixture's registry without owning it, so the Fixture
 * has to outlive its windows.
 */
#pragma once

// Open databases with small group trees for the group screens, a window
// whose navigator scope holds the registry, scripted file dialogs and
// recorded analytics.

#include <memory>

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "../frame/frame_test_support.h"
#include "../registry/registry_test_support.h"
#include "app/bloc/analytics.h"
#include "app/ui/widgets/snack_bar.h"
#include "app/utils/file_dialogs.h"
#include "kdbx/kdbx.h"

namespace zentrel::groupstest {

using GroupPtr = std::shared_ptr<kdbx::KdbxGroup>;
using FilePtr = std::shared_ptr<kdbx::KdbxFile>;
using frame_test::NavigatorWindow;
using test::waitUntil;

// Returns the first group with exactly this name, or null; tests also use the null to show that a
// name is absent.
inline GroupPtr findGroup(kdbx::KdbxFile& file, const QString& name) {
  for (const auto& g : file.rootGroup()->getAllGroups()) {
    if (g->name().get() == name) return g;
  }
  return nullptr;
}

struct Fixture {
  registrytest::Fixture fx;
  std::shared_ptr<ScriptedFileDialogs> dialogs = std::make_shared<ScriptedFileDialogs>();
  std::shared_ptr<frame_test::RecordingSender> sender = std::make_shared<frame_test::RecordingSender>();
  // Declared before analytics, so that the directory is removed only after the fixture has let go
  // of the object writing there.
  QTemporaryDir analyticsDir;
  std::shared_ptr<Analytics> analytics;

  Fixture() {
    analytics = std::make_shared<Analytics>(std::make_shared<Production>(),
                                            frame_test::recordingAnalytics(sender, analyticsDir.path()));
    // The tracker keeps this pointer, so a Fixture must not be moved. Only the "result" parameter
    // is recorded: groupDelete with the result "deleted" becomes "groupDelete:deleted", and an
    // event without one is just its name.
    analytics->events().registerTracker([this](const QString& name, const AnalyticsParams& params) {
      QString result;
      for (const auto& [key, value] : params) {
        if (key == QLatin1String("result")) result = analyticsValueText(value);
      }
      tracked << (result.isEmpty() ? name : name + QStringLiteral(":") + result);
    });
  }
  QStringList tracked;  // "drawerOpen", "groupDelete:deleted", ...

  // A local database named `name`: root > Email > Work; Bank (with an
  // entry); Empty; and a recycle bin holding Old > OldSub.
  KdbxOpenedFile open(const QString& name) {
    auto file = fx.format().create(registrytest::password(QStringLiteral("pw")), name);
    // Few rounds keep the key derivation short, which saving and opening both go through.
    kdbx::dbtest::useAesKdf(file->header(), 100);
    auto root = file->rootGroup();
    auto email = file->createGroup(root, QStringLiteral("Email"));
    file->createGroup(email, QStringLiteral("Work"));
    auto bank = file->createGroup(root, QStringLiteral("Bank"));
    file->createEntry(bank)->setString(kdbx::KdbxKeyCommon::title(), kdbx::PlainValue::create(QStringLiteral("b1")));
    file->createGroup(root, QStringLiteral("Empty"));
    auto old = file->createGroup(root, QStringLiteral("Old"));
    file->createGroup(old, QStringLiteral("OldSub"));
    // Moves Old together with OldSub below the recycle bin, which then gets a fixed name for the
    // tests to expect.
    file->deleteGroup(old);
    file->recycleBin()->name().set(QStringLiteral("Trash"));
    // The database is written and opened again, so the groups made above are not the objects in
    // the returned file; tests look theirs up with findGroup.
    const QByteArray bytes = test::wait(fx.format().save(file));
    return fx.open(fx.localFile(name, bytes));
  }

  // The empty deleter leaves ownership with fx; an ordinary shared_ptr would delete the bloc a
  // second time.
  std::shared_ptr<KdbxBloc> bloc() const { return std::shared_ptr<KdbxBloc>(fx.bloc.get(), [](KdbxBloc*) {}); }

  std::unique_ptr<NavigatorWindow> window(QSize size = {640, 720}) {
    auto w = std::make_unique<NavigatorWindow>([this](Scope& scope) {
      scope.provide<KdbxBloc>(bloc());
      scope.provide<FileDialogs>(dialogs);
      scope.provide<Analytics>(analytics);
    });
    w->window->resize(size);
    // Applies the new size before a page is pushed and measured.
    frame_test::processEvents();
    return w;
  }

};

// A missing dialog or label gives an empty string, so a comparison fails instead of crashing.
inline QString labelText(QWidget* root, const char* name) {
  auto* l = root ? root->findChild<QLabel*>(QString::fromLatin1(name)) : nullptr;
  return l ? l->text() : QString();
}

// Returns void as ASSERT_TRUE requires; on null it fails the test but returns only from here.
inline void click(QWidget* w) {
  ASSERT_TRUE(w);
  QTest::mouseClick(w, Qt::LeftButton);
}

}  // namespace zentrel::groupstest
