set(_extra zentrel_test_http)
