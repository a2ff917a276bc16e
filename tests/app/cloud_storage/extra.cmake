# The cloud storage tests use the fake HTTP server; the credential entry is
# also tested against the real Secret Service (gnome-keyring on a private
# session bus, through the plugins' wrapper script).
if(NOT TARGET zentrel_test_apache_dav)
  add_library(zentrel_test_apache_dav STATIC ${PROJECT_SOURCE_DIR}/tests/support/apache_dav_server.cpp)
  target_link_libraries(zentrel_test_apache_dav PUBLIC Qt6::Core Qt6::Network)
  target_include_directories(zentrel_test_apache_dav PUBLIC ${PROJECT_SOURCE_DIR}/tests/support)
endif()
set(_extra zentrel_test_http zentrel_test_apache_dav)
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
