# Tests of the Windows build, run under Wine (tests/windows/wine-run.sh).
perlane_add_test(tst_autorunentry_windows SOURCES windows/tst_autorunentry_windows.cpp)

# Scenarios of the shipped Windows program under Wine on the end-to-end test
# desktop (tests/windows/wine_desktop.py); make-package.sh lays the program out
# first, and PERLANE_WINE_TEMPLATE names the run's template prefix.
file(GLOB PERLANE_WINE_SCENARIOS CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/windows
     ${CMAKE_CURRENT_SOURCE_DIR}/windows/test_wine_*.py)
foreach(scenario ${PERLANE_WINE_SCENARIOS})
  get_filename_component(family ${scenario} NAME_WE)
  add_test(NAME ${family}
           COMMAND python3 -m unittest -v ${family}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/windows)
  set_tests_properties(${family} PROPERTIES
    LABELS "wine;e2e"
    TIMEOUT 600
    ENVIRONMENT "PERLANE_SOURCE_DIR=${PROJECT_SOURCE_DIR};PERLANE_WINDOWS_BUILD=${PROJECT_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")
endforeach()

# Under Wine this program hangs in some runs before its first test, inside the
# guard's election (a wait in Wine's server); the single-instance behaviour is
# tested under Wine by test_wine_instances with the real program instead.
set_tests_properties(tst_singleapplication PROPERTIES DISABLED TRUE)

# The folders that the shipped binaries name at build time (OpenSSL's
# configuration, Qt's prefix, certificate folders): absolute, with a drive,
# writable by administrators only.
add_test(NAME shipped_builtin_folders
         COMMAND python3 -m unittest -v test_builtin_folders
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/windows)
set_tests_properties(shipped_builtin_folders PROPERTIES
  LABELS "package"
  TIMEOUT 120
  ENVIRONMENT "PERLANE_WINDOWS_BUILD=${PROJECT_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")
