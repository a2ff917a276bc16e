# The password list over 10,000 entries in a 1024x768 window (offscreen):
# from the registry publishing the unlocked database to the first painted
# list (target: below 100 ms) and from a keystroke in the search field to
# the repainted result (target: below 16 ms). Prints median and p95.
# Then the cold open in a fresh process of the application under Xvfb, from
# Return on the unlock screen to the painted list, through a probe preloaded
# into the unchanged executable, beside keepassxc's window where installed.
if(TARGET zentrel_app)
  zentrel_add_bench(password_list_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/password_list_bench.cpp LIBS zentrel_app Qt6::Test
    SMOKE --once 1000)
  if(TARGET zentrel_command)
    add_library(password_list_cold_open_probe SHARED ${CMAKE_CURRENT_LIST_DIR}/password_list_cold_open_probe.cpp)
    target_link_libraries(password_list_cold_open_probe PRIVATE Qt6::Widgets Qt6::Test)
    add_dependencies(password_list_bench zentrel_command password_list_cold_open_probe)
    target_compile_definitions(password_list_bench PRIVATE
      ZENTREL_COLD_OPEN_APP="$<TARGET_FILE:zentrel_command>"
      ZENTREL_COLD_OPEN_PROBE="$<TARGET_FILE:password_list_cold_open_probe>")
  endif()
endif()
