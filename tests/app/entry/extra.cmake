set(_extra Qt6::Test zentrel_test_http zentrel_test_stall_fs)
