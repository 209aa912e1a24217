# The vendor's server address: the built-in default, the environment
# override and which addresses it accepts.
perlane_add_test(tst_apiserver SOURCES tst_apiserver.cpp)
target_compile_definitions(tst_apiserver PRIVATE
  PERLANE_DEFAULT_API_URL="${VORMELPERLANE_API_URL}")
