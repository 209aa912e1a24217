# The insurer store module on real SQLite files, and its refresh from the
# reference vendor server on loopback.
perlane_add_test(tst_store SOURCES tst_store.cpp VendorServer.cpp TIMEOUT 300 LIBS Qt5::Sql)

# The form of the two seed statements compiled into the program.
perlane_add_test(tst_seeddata SOURCES tst_seeddata.cpp)
