# The fake message service (built once for the areas that use it).
if(NOT TARGET zentrel_test_tavro)
  add_library(zentrel_test_tavro STATIC ${PROJECT_SOURCE_DIR}/tests/support/fake_tavro_service.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/fake_tavro_service.h)
  target_link_libraries(zentrel_test_tavro PUBLIC zentrel_test_http)
endif()
set(_extra Qt6::Test zentrel_test_http zentrel_test_tavro)
