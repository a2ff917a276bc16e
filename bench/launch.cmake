# Launch to window: the application under Xvfb from its start to its first
# mapped window, as users start it (the zentrel command) beside the
# application binary started without any huge-page set-up of the heap;
# interleaved runs, medians. Target: at most 1.05x.
if(TARGET zentrel_command AND TARGET zentrel_application)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LAUNCH_XCB IMPORTED_TARGET xcb)
  if(LAUNCH_XCB_FOUND)
    zentrel_add_bench(launch_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/launch_bench.cpp LIBS PkgConfig::LAUNCH_XCB
      SMOKE --runs=1)
    set_target_properties(launch_bench PROPERTIES AUTOMOC OFF)
    add_dependencies(launch_bench zentrel_command)
    target_compile_definitions(launch_bench PRIVATE
      ZENTREL_LAUNCH_APP="$<TARGET_FILE:zentrel_command>"
      ZENTREL_LAUNCH_PLAIN="$<TARGET_FILE:zentrel_application>")
  endif()
endif()
