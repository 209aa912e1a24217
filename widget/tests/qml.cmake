# Qt Quick tests of the scenes: every tests/qml/tst_*.qml, run against the
# scenes compiled into the resources.
perlane_add_test(tst_scenes
  SOURCES qml/tst_scenes.cpp
  LABELS gui
  TIMEOUT 300
  LIBS Qt5::QuickTest)
target_compile_definitions(tst_scenes PRIVATE
  QUICK_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/qml")
