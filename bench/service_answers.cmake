# Hostile service answers from servers on 127.0.0.1, through this program's
# own clients: mailbox answers nested 15,000 and 300,000 levels deep, a
# message configuration without end or of 300 MiB, a 100 MB state file, a
# mail list whose next-page token never changes; and, for comparison, the
# largest valid configuration (15 MiB). Prints each scenario's peak resident
# memory above its start (the in-process servers included) and exits with 1
# when one ends in another way than it must or passes its bound (32 MiB for
# the deep answers, 48 MiB for the oversized configurations, 16 MiB for the
# state file, 64 MiB for the mail list, 320 MiB for the valid configuration).
if(TARGET zentrel_app AND TARGET zentrel_test_mailbox)
  zentrel_add_bench(service_answers_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_answers_bench.cpp
    LIBS zentrel_app zentrel_test_mailbox
    SMOKE)
  target_include_directories(service_answers_bench PRIVATE
    ${PROJECT_SOURCE_DIR}/tests/app/reliability ${PROJECT_SOURCE_DIR}/tests/app/mailbox)
endif()
