# The cloud storage tests use the fake HTTP server; the credential entry is
# also tested against the real Secret Service (gnome-keyring on a private
# session bus, through the plugins' wrapper script).
set(_extra zentrel_test_http)
if(TARGET zentrel_plugins)
  add_executable(app_cloud_storage_secret_service_tests ${area_dir}/secret_service_entry.cpp)
  target_link_libraries(app_cloud_storage_secret_service_tests PRIVATE
    zentrel_test_main_core zentrel_app zentrel_plugins GTest::gtest)
  add_test(NAME app_cloud_storage_secret_service
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/plugins/run_with_secret_service.sh
      $<TARGET_FILE:app_cloud_storage_secret_service_tests> "CloudCredentialsSecretService.*")
  set_tests_properties(app_cloud_storage_secret_service PROPERTIES
    LABELS app TIMEOUT 120 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endif()
