# A WebDAV folder listing of 40,000 entries (about 14 MB of multistatus XML)
# from a server on 127.0.0.1, read through the WebDAV provider: the time to
# the listing and the longest gap of the event loop meanwhile (a 1 ms timer
# runs beside it; target: the window is never held for more than 50 ms).
# Prints median and worst of each over several runs.
if(TARGET zentrel_app AND TARGET zentrel_test_http)
  zentrel_add_bench(webdav_listing_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/webdav_listing_bench.cpp
    LIBS zentrel_app zentrel_test_http
    SMOKE)
endif()
