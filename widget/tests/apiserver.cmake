# The vendor's server address: the built-in default, the environment
# override and which addresses it accepts.
perlane_add_test(tst_apiserver SOURCES tst_apiserver.cpp)
target_compile_definitions(tst_apiserver PRIVATE
  PERLANE_DEFAULT_API_URL="${VORMELPERLANE_API_URL}")

# The build refuses a built-in address that the environment rule would refuse.
add_test(NAME api_url_rule COMMAND ${CMAKE_COMMAND} -P ${CMAKE_CURRENT_SOURCE_DIR}/api_url_rule.cmake)
add_test(NAME api_url_refused_at_configure
  COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${CMAKE_CURRENT_BINARY_DIR}/refused-config
          -DVORMELPERLANE_API_URL=http://api.example.com)
set_tests_properties(api_url_refused_at_configure PROPERTIES
  PASS_REGULAR_EXPRESSION "VORMELPERLANE_API_URL \"http://api.example.com\" is refused: plain http"
  FAIL_REGULAR_EXPRESSION "Build files have been written")
