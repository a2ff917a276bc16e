# Reading a large local database file as an open does (the whole file and
# its digest, on a thread of the blocking lane): the time and processor time
# of the read against one read of the whole file digested afterwards
# (target: no slower), and how soon a read, or a digest of bytes that came
# without one, lets go of its thread once its open is cancelled, at 10-90 %
# of its time (target: within 200 ms).
if(TARGET zentrel_app)
  zentrel_add_bench(local_read_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_read_bench.cpp LIBS zentrel_app
    SMOKE --size_mib=1 --repetitions=1)
endif()
