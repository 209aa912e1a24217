# The real controller's usage report, received by the reference vendor server.
perlane_add_test(tst_usagereport_server SOURCES tst_usagereport_server.cpp VendorServer.cpp
                 LABELS gui TIMEOUT 120)
