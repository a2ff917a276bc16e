# The mail reader (offscreen) on bodies sent to freeze it, beside an ordinary
# mail: one long word (plain text and HTML, 1 and 2 MiB), 100,000 nested
# <div>, chains of nesting, a word made of tags, a link followed by 1 MiB of
# brackets, 2 MiB of images, of tables and of table rows, tables nested 30
# deep. Times from the raw source to the first paint of the body, to the
# whole body shown and laid out, the longest stall of the window's thread,
# Ctrl+End at once, and how long a worker goes on after the reader closed
# (targets: a 1 MiB word and the 100,000-deep body shown within 1 s, no
# stall of 0.5 s).
if(TARGET zentrel_app)
  zentrel_add_bench(mail_body_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/mail_body_bench.cpp LIBS zentrel_app Qt6::Test
    SMOKE newsletter)
endif()
