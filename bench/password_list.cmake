# The password list over 10,000 entries in a 1024x768 window (offscreen):
# from the registry publishing the unlocked database to the first painted
# list (target: below 100 ms) and from a keystroke in the search field to
# the repainted result (target: below 16 ms). Prints median and p95.
if(TARGET zentrel_app)
  zentrel_add_bench(password_list_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/password_list_bench.cpp LIBS zentrel_app Qt6::Test)
endif()
