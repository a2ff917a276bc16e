// The one list of the catalog's messages, in alphabetical order of the key.
//
// F(key)                         a fixed text
// P1..P3(key, Kind, name, ...)   a message with parameters, each given as its
//                                kind and its name (the placeholder name in the
//                                message patterns):
//   Text   text inserted unchanged
//   Any    the text form of a value, inserted unchanged
//   Int    an integer printed as plain decimal digits without grouping
//   Count  the plural count, printed in the locale's compact number format
//
// Everything about a message that the code needs (the accessor of
// AppLocalizations, the key enumeration, the key names used in the locale
// files) is generated from this list.
#pragma once

// clang-format off
#define ZENTREL_L10N_MESSAGES(F, P1, P2, P3) \
  F(aboutAppName) \
  F(aboutLinkContributors) \
  F(aboutLinkFeedback) \
  F(aboutLinkGitHub) \
  F(aboutLinkVisitWebsite) \
  P1(aboutLogFile, Text, path) \
  F(actionOpenUrl) \
  F(addNewPassword) \
  F(autofillFilterPrefix) \
  F(autofillPrompt) \
  F(backupButton) \
  P1(backupWarningMessage, Any, databaseName) \
  F(characterSetLowerCase) \
  F(characterSetNumeric) \
  F(characterSetSpecial) \
  F(characterSetUmlauts) \
  F(characterSetUpperCase) \
  F(chineseSimplified) \
  F(chineseTraditional) \
  F(clear) \
  F(clearQuickUnlock) \
  F(clearQuickUnlockSubtitle) \
  F(clearQuickUnlockSuccess) \
  F(close) \
  F(closePasswordFiles) \
  F(copiedToClipboard) \
  F(copyPasswordNotExists) \
  F(copyUsernameNotExists) \
  F(createDatabaseAction) \
  F(createNewFile) \
  F(createPasswordDatabase) \
  F(createSubgroup) \
  F(credentialLabel) \
  F(credentialsAppBarTitle) \
  F(customLength) \
  P1(customLengthHelperText, Int, customMinLength) \
  F(databaseCreateDefaultName) \
  F(databaseExistsError) \
  P1(databaseExistsErrorDescription, Text, path) \
  F(decreaseValue) \
  F(deleteAction) \
  F(deleteGroupErrorBodyContainsEntries) \
  F(deleteGroupErrorBodyContainsGroup) \
  F(deleteGroupErrorTitle) \
  F(dialogContinue) \
  F(dialogReportErrorForum) \
  F(dialogSendErrorReport) \
  F(dismissBackupButton) \
  F(doneButtonLabel) \
  F(doneCopiedField) \
  F(doneCopiedPassword) \
  F(doneCopiedUsername) \
  F(dutch) \
  F(editAction) \
  F(emptyPasswordVaultButtonLabel) \
  F(emptyPasswordVaultPlaceholder) \
  F(enableAutofillDebug) \
  F(enableAutofillDebugSubtitle) \
  F(english) \
  F(entryAddAttachment) \
  F(entryAddField) \
  F(entryAttachmentSizeWarning) \
  F(entryCustomField) \
  F(entryCustomFieldInputLabel) \
  F(entryCustomFieldTitle) \
  F(entryInfoFile) \
  F(entryInfoGroup) \
  F(entryInfoLastModified) \
  P3(errorOpenFileAlreadyOpenBody, Any, databaseName, Any, openFileSource, Any, newFileSource) \
  F(errorOpenFileAlreadyOpenTitle) \
  P1(errorUnlockFileBody, Any, error) \
  F(errorUnlockFileTitle) \
  F(fieldGenerateEmail) \
  F(fieldPassword) \
  F(fieldPresent) \
  F(fieldProtect) \
  F(fieldRename) \
  F(fieldTitle) \
  F(fieldTotp) \
  F(fieldUnprotect) \
  F(fieldUserName) \
  F(fieldWebsite) \
  F(filePicker) \
  F(filePickerSubtitle) \
  F(filterButtonLabel) \
  F(filterCustomize) \
  F(french) \
  F(generatePassword) \
  F(generatorPassword) \
  F(german) \
  F(groupFilterDescription) \
  F(groupFilterDeselectAll) \
  F(groupFilterSelectAll) \
  F(groupListAppBarTitle) \
  F(groupListFilterAppbarTitle) \
  F(hebrew) \
  F(iconPngSizeWarning) \
  F(increaseValue) \
  F(indonesian) \
  F(initialNewGroupName) \
  F(inputMasterPasswordText) \
  F(internalFile) \
  F(internalFileSubtitle) \
  F(italian) \
  F(labelLastOpenFiles) \
  P1(launchedUrl, Text, url) \
  F(length) \
  F(lithuanian) \
  P1(loadFrom, Text, cloudStorageName) \
  F(loadFromRemoteUrl) \
  F(loadingFile) \
  F(lockAllFiles) \
  F(lockFiles) \
  F(manageGroups) \
  F(masterPasswordEmptyValidator) \
  F(masterPasswordIncorrectValidator) \
  F(masterPasswordInputLabel) \
  F(masterPasswordMissingCreate) \
  F(menuItemAbout) \
  F(menuItemCheckForUpdates) \
  F(menuItemForum) \
  F(menuItemForumSubtitle) \
  F(menuItemGeneratePassword) \
  F(menuItemHelp) \
  F(menuItemHelpSubtitle) \
  F(menuItemOpenAnotherFile) \
  F(menuItemPreferences) \
  F(menuItemSupport) \
  F(menuItemSupportSubtitle) \
  P1(movedEntryToGroup, Any, groupName) \
  F(nameNewPasswordDatabase) \
  F(noFilesHaveBeenOpenYet) \
  F(noTitle) \
  F(notPngError) \
  F(noUsername) \
  F(onboardingBackToOnboarding) \
  F(onboardingBackToOnboardingSubtitle) \
  F(onboardingHeadline) \
  F(onboardingNoCreate) \
  F(onboardingQuestion) \
  F(onboardingYesOpenPasswords) \
  F(openFile) \
  F(openLocalFile) \
  F(passwordPlainText) \
  F(portugueseBrazilian) \
  F(preferenceAllowScreenshots) \
  F(preferenceAutoFillDescription) \
  F(preferenceDefault) \
  F(preferenceDynamicLoadIcons) \
  P1(preferenceDynamicLoadIconsSubtitle, Text, urlFieldName) \
  F(preferenceEnableAutoFill) \
  F(preferenceLanguage) \
  F(preferenceSelectLanguage) \
  F(preferenceSystemDefault) \
  F(preferenceTextScaleFactor) \
  F(preferenceTheme) \
  F(preferenceThemeDark) \
  F(preferenceThemeLight) \
  F(preferenceTitle) \
  F(preferenceVisualDensity) \
  F(quickUnlockingFiles) \
  F(resetValue) \
  F(russian) \
  F(saveAs) \
  F(saveButtonLabel) \
  P2(savedFiles, Count, numFiles, Text, files) \
  F(saveMasterPasswordBiometric) \
  F(saving) \
  F(searchButtonLabel) \
  F(searchHint) \
  F(selectItem) \
  F(selectKeepassFile) \
  F(selectKeepassFileLabel) \
  P1(sizeBytes, Int, size) \
  F(slovak) \
  F(spanish) \
  F(successfullyDeletedGroup) \
  F(swipeCopyField) \
  F(swipeCopyPassword) \
  F(swipeCopyUsername) \
  F(turkish) \
  F(ukrainian) \
  P2(unableToLaunchUrlDescription, Text, url, Text, error) \
  F(unableToLaunchUrlNoHandler) \
  F(unableToLaunchUrlTitle) \
  F(undoButtonLabel) \
  P1(unexpectedError, Any, error) \
  F(unlock) \
  F(useAsDefault) \
  F(useKeyFile) \
  F(validatorNameMissing)

// clang-format on
