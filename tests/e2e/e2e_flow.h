#pragma once

// What the end-to-end run types into the application and what the check
// afterwards expects to find in the saved database. Shared by the driver
// inside the application and the test that starts it.

namespace zentrel::e2e {

// Environment of the driver: its working directory (screenshots, result
// file) and the file it attaches.
inline constexpr const char* kWorkDirVariable = "ZENTREL_E2E_DIR";
inline constexpr const char* kAttachmentVariable = "ZENTREL_E2E_ATTACHMENT";
// The driver writes this file into its working directory: "passed" once
// the window closed after the last step, else the failed step.
inline constexpr const char* kResultFileName = "e2e-result.txt";
inline constexpr const char* kPassedText = "passed";

inline constexpr const char* kDatabaseName = "E2E";
inline constexpr const char* kMasterPassword = "correct-horse-E2E-7";

inline constexpr const char* kMailTitle = "Mail";
inline constexpr const char* kMailUserName = "alice@example.org";
inline constexpr const char* kMailPassword = "Mail-Secret-42!";
inline constexpr const char* kMailUrl = "https://mail.example.org/login";

inline constexpr const char* kBankTitle = "Bank";
inline constexpr const char* kBankOtpSecret = "JBSW Y3DP EHPK 3PXP";
inline constexpr const char* kAttachmentName = "statement.bin";
inline constexpr int kAttachmentSize = 3072;

}  // namespace zentrel::e2e
