# Helper program started by the single-instance tests; every start is the same binary,
# so all of them derive the same key.
add_executable(si_probe si_probe.cpp)
target_link_libraries(si_probe PRIVATE perlane)

perlane_add_test(tst_singleapplication SOURCES tst_singleapplication.cpp TIMEOUT 180)
target_compile_definitions(tst_singleapplication PRIVATE
  SI_PROBE_PATH="$<TARGET_FILE:si_probe>")
add_dependencies(tst_singleapplication si_probe)

# libFuzzer target for the handshake parser, built with clang whatever the main compiler.
if(VORMELPERLANE_FUZZ)
  find_program(PERLANE_CLANGXX clang++ REQUIRED)
  set(fuzz_out ${CMAKE_CURRENT_BINARY_DIR}/fuzz_handshake)
  add_custom_command(OUTPUT ${fuzz_out}
    COMMAND ${PERLANE_CLANGXX} -std=c++17 -g -O1 -fPIC -fsanitize=fuzzer,address
      "-I$<JOIN:$<TARGET_PROPERTY:Qt5::Core,INTERFACE_INCLUDE_DIRECTORIES>,;-I>"
      -I${PROJECT_SOURCE_DIR}
      ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_handshake.cpp
      $<TARGET_FILE:Qt5::Core> -o ${fuzz_out}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_handshake.cpp
      ${PROJECT_SOURCE_DIR}/singleinstance/InstanceHandshake.h
    COMMAND_EXPAND_LISTS
    COMMENT "Building fuzz_handshake with clang++")
  add_custom_target(fuzz_handshake ALL DEPENDS ${fuzz_out})
endif()
