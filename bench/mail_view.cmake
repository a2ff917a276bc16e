# The mail reader (offscreen): a 2 MB HTML mail with 100 inline images
# opened in the mail reader screen, from its raw source to the end of the
# first paint of its text (target: below 300 ms) and on to the first paint
# of the whole mail; and finding the links of 1 MB of plain text (target:
# below 50 ms). Prints median and p95.
if(TARGET zentrel_app)
  zentrel_add_bench(mail_view_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/mail_view_bench.cpp LIBS zentrel_app
    SMOKE)
endif()
