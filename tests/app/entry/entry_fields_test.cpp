// The field rows of the entry screen: which rows, masking and revealing,
// renaming, adding fields and one-time-password secrets, and the copy
// shortcut.

#include <QLineEdit>
#include <QPlainTextEdit>

#include "entry_test_support.h"
#include "app/ui/screens/entry_details/add_field_button.h"
#include "app/bloc/zentrel_cloud_bloc.h"
#include "app/env/env.h"
#include "app/utils/base32.h"

namespace zentrel {
namespace {

using namespace entrytest;

TEST(EntryRowsTest, OnlyTitleListsTheFourStandardRows) {
  Harness h;
  EXPECT_EQ(h.rowKeys(), (QStringList{"Title", "URL", "UserName", "Password"}));
  EXPECT_EQ(h.screen->appBar()->title(), QStringLiteral("entry"));
}

TEST(EntryRowsTest, OtpAuthAfterPasswordThenCustomFieldsInEntryOrder) {
  Harness h([](kdbx::KdbxEntry& e) {
    e.setString(kdbx::KdbxKey("Zeta"), plain("z"));
    e.setString(kdbx::KdbxKey("TOTP Seed"), plain("JBSWY3DPEHPK3PXP"));
    e.setString(kdbx::KdbxKey("TOTP Settings"), plain("30;6"));
    e.setString(kdbx::KdbxKey("OTPAuth"), prot(OtpAuth{QString(), OtpAlgorithm::sha1, "secret", 6, 30}.toUri()));
    e.setString(kdbx::KdbxKey("otp"), plain("key=JBSWY3DPEHPK3PXP"));
    e.setString(kdbx::KdbxKey("Alpha"), plain("a"));
  });
  EXPECT_EQ(h.rowKeys(), (QStringList{"Title", "URL", "UserName", "Password", "OTPAuth", "Zeta", "TOTP Seed",
                                      "TOTP Settings", "otp", "Alpha"}));
  EXPECT_NE(h.otpRow("OTPAuth"), nullptr);
  EXPECT_NE(h.otpRow("TOTP Seed"), nullptr);
  EXPECT_NE(h.otpRow("otp"), nullptr);
  EXPECT_EQ(h.otpRow("TOTP Settings"), nullptr);
  EXPECT_EQ(h.otpRow("Zeta"), nullptr);
}

enum class Stored { plainText, protectedText, protectedEmpty, none };

struct MaskCase {
  const char* key;
  Stored stored;
  bool masked;
  const char* editorText;
  const char* protectLabel;
};

TEST(EntryRowsTest, MaskingByStoredValueAndField) {
  const MaskCase cases[] = {
      {"Password", Stored::plainText, true, "", "Protect Value"},
      {"Password", Stored::protectedText, true, "", "Unprotect Value"},
      {"Password", Stored::protectedEmpty, false, "", "Unprotect Value"},
      {"Password", Stored::none, false, "", "Unprotect Value"},
      {"Pin", Stored::plainText, false, "s3cret", "Protect Value"},
      {"Pin", Stored::protectedText, true, "", "Unprotect Value"},
      {"Pin", Stored::protectedEmpty, false, "", "Unprotect Value"},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(static_cast<int>(c.stored)));
    Harness h([&](kdbx::KdbxEntry& e) {
      const kdbx::KdbxKey key(QString::fromLatin1(c.key));
      switch (c.stored) {
        case Stored::plainText: e.setString(key, plain("s3cret")); break;
        case Stored::protectedText: e.setString(key, prot("s3cret")); break;
        case Stored::protectedEmpty: e.setString(key, prot("")); break;
        case Stored::none: e.removeString(key); break;
      }
    });
    EntryField* row = h.row(QString::fromLatin1(c.key));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->showsObscuredEditor(), c.masked);
    EXPECT_EQ(row->findChild<QWidget*>("obscuredEditor")->isVisible(), c.masked);
    EXPECT_EQ(row->editor()->isVisible(), !c.masked);
    EXPECT_EQ(row->editor()->toPlainText(), QString::fromLatin1(c.editorText));
    EXPECT_TRUE(h.menuTexts(QString::fromLatin1(c.key)).contains(QString::fromLatin1(c.protectLabel)));
  }
}

TEST(EntryRowsTest, RevealSelectsAndFocusesLeavingStoresProtectedAndMasksBeforeAnySave) {
  Harness h([](kdbx::KdbxEntry& e) { e.setString(kdbx::KdbxKey("Password"), prot("s3cret")); });
  EntryField* row = h.row("Password");
  ASSERT_TRUE(row->showsObscuredEditor());
  QTest::mouseClick(row->findChild<QPushButton*>("revealButton"), Qt::LeftButton);
  processEvents();
  EXPECT_FALSE(row->showsObscuredEditor());
  EXPECT_EQ(row->editor()->toPlainText(), QStringLiteral("s3cret"));
  EXPECT_EQ(row->editor()->textCursor().selectedText(), QStringLiteral("s3cret"));
  EXPECT_TRUE(row->editor()->hasFocus());
  QTest::keyClick(row->editor(), Qt::Key_End);
  QTest::keyClicks(row->editor(), "X");
  // The focus moves to the title: the edited text is stored protected at once.
  h.row("Title")->editor()->setFocus(Qt::TabFocusReason);
  processEvents();
  const auto stored = h.entry->getString(kdbx::KdbxKey("Password"));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->isProtected());
  EXPECT_EQ(stored->getText(), QStringLiteral("s3cretX"));
  EXPECT_TRUE(row->showsObscuredEditor());
  EXPECT_TRUE(row->editor()->toPlainText().isEmpty());
  EXPECT_TRUE(h.file->isDirty());  // not saved yet
}

TEST(EntryRowsTest, TextTypedIntoAnEmptyProtectedRowIsWhatCopyAndPresentUse) {
  Harness h;
  EntryField* row = h.row("Password");
  ASSERT_FALSE(row->showsObscuredEditor());
  row->editor()->setFocus();
  QTest::keyClicks(row->editor(), "typed");
  EXPECT_EQ(row->valueCurrent(), QStringLiteral("typed"));
  // copyPassword with the focus in the row (no selection): the row copies.
  h.shortcut(KeyboardShortcutType::copyPassword);
  EXPECT_TRUE(waitUntil([&]() { return h.clipboard() == QStringLiteral("typed"); }));
  EXPECT_TRUE(row->isHighlighting());
  h.menu("Password", "show");
  ASSERT_TRUE(h.waitDialog("/dialog/hud"));
  EXPECT_EQ(h.dialog()->findChild<QLabel*>("hudValue")->text(), QStringLiteral("typed"));
}

TEST(EntryRowsTest, RenameRefusesTakenAndBlankNamesAndAllowsACaseChange) {
  Harness h([](kdbx::KdbxEntry& e) {
    e.setString(kdbx::KdbxKey("a"), plain("1"));
    e.setString(kdbx::KdbxKey("Password"), prot("pw"));
  });
  for (const QString& name : {QStringLiteral("password"), QStringLiteral("  ")}) {
    SCOPED_TRACE(name.toStdString());
    h.menu("a", "rename");
    ASSERT_TRUE(h.waitDialog("/dialog/prompt/simple"));
    EXPECT_EQ(h.dialogText("title"), QStringLiteral("Renaming field"));
    h.answerPrompt(name);
    ASSERT_TRUE(h.waitDialog("/dialog/alert/renameFieldFailed"));
    EXPECT_EQ(h.dialogText("title"), QStringLiteral("Unable to rename field"));
    EXPECT_FALSE(h.dialogText("content").isEmpty());
    h.escape();
    EXPECT_EQ(text(*h.entry, "a"), QStringLiteral("1"));
    EXPECT_EQ(text(*h.entry, "Password"), QStringLiteral("pw"));
    EXPECT_NE(h.row("a"), nullptr);
  }
  h.menu("a", "rename");
  h.answerPrompt("A");
  EXPECT_TRUE(waitUntil([&]() { return h.row("A") != nullptr; }));
  EXPECT_EQ(h.row("a"), nullptr);
  EXPECT_EQ(h.entry->getString(kdbx::KdbxKey("A"))->getText(), QStringLiteral("1"));
}

void chooseAddField(Harness& h, const char* item) {
  QTest::mouseClick(h.screen->addFieldButton(), Qt::LeftButton);
  processEvents();
  QMenu* menu = h.screen->addFieldButton()->menu();
  QStringList texts;
  for (QAction* a : menu->actions()) texts << a->text();
  EXPECT_EQ(texts, (QStringList{"Title", "Website", "User", "Password", "One Time Password (Time Based)",
                                "Custom Field"}));
  QAction* a = menu->findChild<QAction*>(QString::fromLatin1(item));
  ASSERT_NE(a, nullptr) << item;
  menu->close();
  a->trigger();
  processEvents();
}

TEST(EntryAddFieldTest, AFieldTheEntryHoldsKeepsItsValue) {
  Harness h;
  const auto before = h.entry->stringEntries().size();
  chooseAddField(h, "Title");
  EXPECT_EQ(text(*h.entry, "Title"), QStringLiteral("entry"));
  chooseAddField(h, "__custom");
  ASSERT_TRUE(h.waitDialog("/dialog/prompt/simple"));
  EXPECT_EQ(h.dialogText("title"), QStringLiteral("Adding new custom Field"));
  h.answerPrompt("title");
  EXPECT_EQ(text(*h.entry, "Title"), QStringLiteral("entry"));
  EXPECT_EQ(h.entry->stringEntries().size(), before);
  // A new custom name adds an empty plain field and its row.
  chooseAddField(h, "__custom");
  h.answerPrompt("Notes");
  EXPECT_TRUE(waitUntil([&]() { return h.row("Notes") != nullptr; }));
  EXPECT_FALSE(h.entry->getString(kdbx::KdbxKey("Notes"))->isProtected());
}

TEST(EntryAddFieldTest, TotpSecretIsReadAsBase32AndBadOrBlankTextAsksAgain) {
  Harness h;
  chooseAddField(h, "OTPAuth");
  for (const QString& bad : {QStringLiteral("ABC1"), QString()}) {
    SCOPED_TRACE(bad.toStdString());
    ASSERT_TRUE(h.waitDialog("/dialog/prompt/simple"));
    EXPECT_EQ(h.dialogText("title"), QStringLiteral("Time Based Authentication"));
    h.answerPrompt(bad);
    ASSERT_TRUE(h.waitDialog("/dialog/alert/totpInvalidKey"));
    EXPECT_EQ(h.dialogText("title"), QStringLiteral("Invalid key"));
    EXPECT_EQ(h.dialogText("content"),
              QStringLiteral("Given input is not a valid base32 TOTP code. Please verify your input."));
    h.escape();
  }
  h.answerPrompt("jbsw Y3DP EHPK 3PXP");
  ASSERT_TRUE(waitUntil([&]() { return h.otpRow("OTPAuth") != nullptr; }));
  const auto stored = h.entry->getString(kdbx::KdbxKey("OTPAuth"));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->isProtected());
  OtpAuth expected;
  expected.secret = Base32::decode(QStringLiteral("JBSWY3DPEHPK3PXP"));
  EXPECT_EQ(stored->getText(), expected.toUri());
  EXPECT_EQ(h.rowKeys().indexOf("OTPAuth"), 4);
}

TEST(EntryAddFieldTest, CancellingTheSecretPromptAddsNothing) {
  Harness h;
  chooseAddField(h, "OTPAuth");
  ASSERT_TRUE(h.waitDialog("/dialog/prompt/simple"));
  h.escape();
  processEvents();
  EXPECT_FALSE(h.entry->getString(kdbx::KdbxKey("OTPAuth")));
  EXPECT_EQ(h.row("OTPAuth"), nullptr);
}

TEST(EntryShortcutTest, CopyPasswordFollowsSelectionFocusAndFallsBackToThePassword) {
  Harness h([](kdbx::KdbxEntry& e) { e.setString(kdbx::KdbxKey("Password"), prot("pw-secret")); });
  // A selection inside an editor: the selected text.
  QPlainTextEdit* title = h.row("Title")->editor();
  title->setFocus();
  title->selectAll();
  h.shortcut(KeyboardShortcutType::copyPassword);
  EXPECT_EQ(h.clipboard(), QStringLiteral("entry"));
  EXPECT_EQ(h.snack(), QStringLiteral("Copied to clipboard."));
  // The focus in a foreign editor: nothing.
  QGuiApplication::clipboard()->clear();
  auto* foreign = new QLineEdit(h.window->window.get());
  foreign->show();
  foreign->setFocus();
  processEvents();
  h.shortcut(KeyboardShortcutType::copyPassword);
  EXPECT_TRUE(h.clipboard().isEmpty());
  // No focus: the Password row copies (and highlights).
  foreign->clearFocus();
  processEvents();
  h.shortcut(KeyboardShortcutType::copyPassword);
  EXPECT_TRUE(waitUntil([&]() { return h.clipboard() == QStringLiteral("pw-secret"); }));
  EXPECT_TRUE(h.row("Password")->isHighlighting());
  // copyUsername through the row; no row: the label and " is empty.".
  h.shortcut(KeyboardShortcutType::copyUsername);
  EXPECT_TRUE(waitUntil([&]() { return h.clipboard().isEmpty(); }));
}

// A mailbox service whose registration is confirmed.
class ConfirmedCloud : public ZentrelCloudBlocDummy {
 public:
  const FeatureFlags& featureFlags() const override { return _flags; }
  TokenStatus tokenStatus() const override { return TokenStatus::confirmed; }
  bool isPlaceholder() const override { return false; }
  QCoro::Task<std::optional<QString>> createMailbox(QString, QString entryUuid) override {
    uuids << entryUuid;
    co_return QStringLiteral("box@mail.test");
  }
  QStringList uuids;

 private:
  FeatureFlags _flags{[](FeatureFlagsBuilder& b) { b.setZentrelCloud(true); }};
};

TEST(EntryGenerateEmailTest, OfferedOnlyWithAConfirmedMailboxServiceAndStoresThePlainAddress) {
  {
    Harness h;
    EXPECT_FALSE(h.menuTexts("UserName").join(',').contains(QStringLiteral("Generate Email")));
  }
  auto cloud = std::make_shared<ConfirmedCloud>();
  auto stream = std::make_shared<ValueStream<std::shared_ptr<ZentrelCloudBloc>>>();
  stream->add(cloud);
  Harness h(nullptr, "entry", nullptr,
            [&](Scope& s) { s.provideStream<std::shared_ptr<ZentrelCloudBloc>>(stream); });
  EXPECT_TRUE(h.menuTexts("UserName").contains(QStringLiteral("Generate Email\tZentrel Cloud")));
  h.menu("UserName", "generateEmail");
  ASSERT_TRUE(waitUntil([&]() { return text(*h.entry, "UserName") == QStringLiteral("box@mail.test"); }));
  EXPECT_FALSE(h.entry->getString(kdbx::KdbxKey("UserName"))->isProtected());
  EXPECT_TRUE(waitUntil([&]() { return h.clipboard() == QStringLiteral("box@mail.test"); }));
  EXPECT_EQ(cloud->uuids, QStringList{h.entry->uuid().toString()});
}

}  // namespace
}  // namespace zentrel
