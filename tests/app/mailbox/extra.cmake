set(_extra zentrel_test_mailbox)
# The token entry is also tested against the real Secret Service (gnome-keyring
# on a private session bus, through the plugins' wrapper script).
if(TARGET zentrel_plugins)
  add_executable(app_mailbox_secret_service_tests ${area_dir}/secret_service_token.cpp)
  target_link_libraries(app_mailbox_secret_service_tests PRIVATE
    zentrel_test_main_core zentrel_app zentrel_plugins zentrel_test_mailbox GTest::gtest)
  add_test(NAME app_mailbox_secret_service
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/plugins/run_with_secret_service.sh
      $<TARGET_FILE:app_mailbox_secret_service_tests> "MailboxTokenSecretService.*")
  set_tests_properties(app_mailbox_secret_service PROPERTIES
    LABELS app TIMEOUT 120 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endif()
