set(_extra Qt6::Test ZLIB::ZLIB zentrel_test_http zentrel_test_stall_fs)
