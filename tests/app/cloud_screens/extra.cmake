# The cloud screens run against the fake providers, fake Dropbox and
# authorization servers and a real Apache WebDAV server (all on 127.0.0.1).
if(NOT TARGET zentrel_test_apache_dav)
  add_library(zentrel_test_apache_dav STATIC ${PROJECT_SOURCE_DIR}/tests/support/apache_dav_server.cpp)
  target_link_libraries(zentrel_test_apache_dav PUBLIC Qt6::Core Qt6::Network)
  target_include_directories(zentrel_test_apache_dav PUBLIC ${PROJECT_SOURCE_DIR}/tests/support)
endif()
set(_extra Qt6::Test zentrel_test_http zentrel_test_oauth zentrel_test_apache_dav zentrel_test_look)

# What a WebDAV account leaves in memory after a lock and a sign-out, with the
# real Secret Service as credential store: once with the allocator as it is
# and once with an allocator that overwrites what is freed (no thread cache),
# so that what is found is held by something alive.
if(TARGET zentrel_plugins)
  add_executable(app_cloud_screens_memory_tests ${area_dir}/webdav_memory_entry.cpp)
  target_compile_options(app_cloud_screens_memory_tests PRIVATE -iquote ${PROJECT_SOURCE_DIR})
  target_link_libraries(app_cloud_screens_memory_tests PRIVATE
    zentrel_test_main_gui zentrel_app zentrel_plugins Qt6::Test zentrel_test_apache_dav GTest::gtest)
  target_precompile_headers(app_cloud_screens_memory_tests REUSE_FROM zentrel_test_pch_app)
  foreach(_freed IN ITEMS kept wiped)
    set(_env "QT_QPA_PLATFORM=offscreen;ZENTREL_FREED_MEMORY=${_freed}")
    if(_freed STREQUAL "wiped")
      list(APPEND _env "GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.perturb=165")
    endif()
    add_test(NAME app_cloud_screens_memory_${_freed}
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/plugins/run_with_secret_service.sh
        $<TARGET_FILE:app_cloud_screens_memory_tests> "Accounts/WebDavMemory.*")
    set_tests_properties(app_cloud_screens_memory_${_freed} PROPERTIES LABELS app TIMEOUT 300 ENVIRONMENT "${_env}")
  endforeach()
endif()
