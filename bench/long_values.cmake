# Values from files others made (offscreen, 1024x768, two panes): a title,
# user, website, notes or field of a megabyte and more, tens of thousands of
# fields and attachments, a hundred thousand custom icons, names of a
# megabyte, a mail subject of 100,000 characters, and the baseline of large
# databases. Each case opens the database, clicks the entry, resizes the
# window, types and saves; it reports the longest event-loop ping answer of
# each step (target: 0.5 s), the memory the entry page adds (target:
# 100 MiB) and whether the window kept its size. The views of long names
# (the manage-database screen and its rename, the start screen's recent file
# after Lock Files and at a new start with its unlock screen, the list's
# group-filter row) have cases of their own (target: 0.4 s a step). Each case
# runs in a process of its own, stopped after a time limit per step;
# --smallest runs each kind of case once at its smallest size.
if(TARGET zentrel_app)
  zentrel_add_bench(long_values_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/long_values_bench.cpp LIBS zentrel_app Qt6::Test
    # Its exit status says whether a step failed, passed its limit or a case
    # did not end well.
    SMOKE --smallest)
endif()
