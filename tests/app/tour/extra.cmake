# The tour is an application test that also carries the label "tour".
set(_extra Qt6::Test zentrel_test_http)
list(APPEND _labels tour)
