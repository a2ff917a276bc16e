set(_extra zentrel_test_stall_fs)
