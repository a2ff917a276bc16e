# Rebuilding the group list's view models and selection model for 2,000
# groups in two databases after one change (target: below 16 ms).
if(TARGET zentrel_app AND TARGET benchmark::benchmark)
  zentrel_add_bench(group_list_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/group_list_bench.cpp LIBS zentrel_app
    SMOKE --benchmark_min_time=0.01)
endif()
