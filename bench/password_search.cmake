# One keystroke of the password list's search over 10,000 entries in 200
# groups, with a query that matches nothing (the whole list is walked).
if(TARGET zentrel_app AND TARGET benchmark::benchmark)
  zentrel_add_bench(password_search_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/password_search_bench.cpp LIBS zentrel_app
    SMOKE --benchmark_min_time=0.01)
endif()
