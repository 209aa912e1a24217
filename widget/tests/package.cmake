# The Debian package: built with CPack, unpacked into a throwaway root, checked and started.
add_test(NAME package_deb
  COMMAND ${PERLANE_ISOLATE} sh ${CMAKE_CURRENT_SOURCE_DIR}/package/test_package.sh ${PROJECT_BINARY_DIR})
set_tests_properties(package_deb PROPERTIES LABELS "package;gui" TIMEOUT 180)
