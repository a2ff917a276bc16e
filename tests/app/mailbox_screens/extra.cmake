set(_extra Qt6::Test zentrel_test_mailbox zentrel_test_http)
