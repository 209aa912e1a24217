# The widget's one bounded transfer against the reference vendor server's
# misbehaving routes on loopback.
perlane_add_test(tst_boundeddownload SOURCES tst_boundeddownload.cpp VendorServer.cpp
                 NetworkThreads.h TIMEOUT 120)
