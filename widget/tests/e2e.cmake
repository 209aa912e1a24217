# End-to-end tests: the real program on a private desktop (Xvfb, openbox,
# trayer) against the reference vendor server. They isolate themselves, so
# they do not go through isolate.sh. Screenshots go to e2e-artifacts/.
# The families that read pixels run again with the OpenGL renderer (the
# default is Qt Quick's software renderer); their screenshots go to
# e2e-artifacts-opengl/, for tools/compare_screenshots.py.
function(perlane_add_e2e family renderer)
  set(python python3)
  if(family STREQUAL "page")
    # Debian's own python3, the one python3-selenium installs into.
    set(python /usr/bin/python3)
  endif()
  set(name e2e_${family})
  set(artifacts ${PROJECT_BINARY_DIR}/e2e-artifacts)
  if(renderer)
    set(name ${name}_${renderer})
    set(artifacts ${artifacts}-${renderer})
  endif()
  add_test(NAME ${name}
           COMMAND ${python} -m unittest -v test_${family}.py
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
  set_tests_properties(${name} PROPERTIES
    LABELS e2e
    TIMEOUT 300
    # One widget per user and executable: two scenarios must never run at once.
    RESOURCE_LOCK perlane_widget
    ENVIRONMENT "VORMELPERLANE_BIN=$<TARGET_FILE:VormelPerlane>;PERLANE_SOURCE_DIR=${PROJECT_SOURCE_DIR};PERLANE_E2E_ARTIFACTS=${artifacts};VORMELPERLANE_RENDERER=${renderer};PYTHONDONTWRITEBYTECODE=1;PERLANE_SERVER_BIN=${PERLANE_REPO_DIR}/build-server/perlane-server")
endfunction()

# `server`: the widget against perlane-server (built by scripts/server-build.sh);
# `page`: the same through the management page in headless Chromium.
foreach(family start search windows menu instances data server page)
  perlane_add_e2e(${family} "")
endforeach()
foreach(family start search windows menu data)
  perlane_add_e2e(${family} opengl)
endforeach()
