# The cloud browser's listing of 10,000 entities in a 1024x768 window
# (offscreen): from the provider's answer (unsorted) to the end of the first
# paint of the sorted SearchResultListView (target: below 100 ms). Prints
# median and p95.
if(TARGET zentrel_app)
  zentrel_add_bench(cloud_listing_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloud_listing_bench.cpp LIBS zentrel_app
    SMOKE)
endif()
