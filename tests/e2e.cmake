# End-to-end tests: the real program on a private desktop (Xvfb, openbox,
# trayer) against the reference vendor server. They isolate themselves, so
# they do not go through isolate.sh. Screenshots go to e2e-artifacts/.
foreach(family start search windows menu instances data)
  add_test(NAME e2e_${family}
           COMMAND python3 -m unittest -v test_${family}.py
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
  set_tests_properties(e2e_${family} PROPERTIES
    LABELS e2e
    TIMEOUT 300
    # One widget per user and executable: two scenarios must never run at once.
    RESOURCE_LOCK perlane_widget
    ENVIRONMENT "VORMELPERLANE_BIN=$<TARGET_FILE:VormelPerlane>;PERLANE_SOURCE_DIR=${PROJECT_SOURCE_DIR};PERLANE_E2E_ARTIFACTS=${PROJECT_BINARY_DIR}/e2e-artifacts;PYTHONDONTWRITEBYTECODE=1")
endforeach()
