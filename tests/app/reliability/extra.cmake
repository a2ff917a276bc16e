set(_extra Qt6::Test ZLIB::ZLIB)
