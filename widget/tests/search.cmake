# The suggestion model: folded matching on the real seed store, a store
# written before the model existed.
perlane_add_test(tst_search SOURCES tst_search.cpp LIBS Qt5::Sql)
