# The scaffold tests run the real window over local files and, for a save
# refused by a WebDAV server, a real Apache server on 127.0.0.1.
if(NOT TARGET zentrel_test_apache_dav)
  add_library(zentrel_test_apache_dav STATIC ${PROJECT_SOURCE_DIR}/tests/support/apache_dav_server.cpp)
  target_link_libraries(zentrel_test_apache_dav PUBLIC Qt6::Core Qt6::Network)
  target_include_directories(zentrel_test_apache_dav PUBLIC ${PROJECT_SOURCE_DIR}/tests/support)
endif()
set(_extra Qt6::Test zentrel_test_http zentrel_test_apache_dav zentrel_test_stall_fs)
