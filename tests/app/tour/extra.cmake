# The tour is an application test that also carries the label "tour". It
# runs against the fake mailbox and message services and checks every page
# with the look checks.
if(NOT TARGET zentrel_test_tavro)
  add_library(zentrel_test_tavro STATIC ${PROJECT_SOURCE_DIR}/tests/support/fake_tavro_service.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/fake_tavro_service.h)
  target_link_libraries(zentrel_test_tavro PUBLIC zentrel_test_http)
endif()
set(_extra Qt6::Test zentrel_test_http zentrel_test_mailbox zentrel_test_tavro zentrel_test_look)
list(APPEND _labels tour)
