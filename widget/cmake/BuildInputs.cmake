# The build's inputs that the program carries: its version and the public keys
# of its update channel, each in one small generated source file.

string(REGEX MATCH "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$" perlane_version_ok "${VORMELPERLANE_VERSION}")
string(REPLACE "." ";" perlane_version_parts "${VORMELPERLANE_VERSION}")
foreach(part IN LISTS perlane_version_parts)
  string(LENGTH "${part}" part_length)
  if(part_length GREATER 5)
    set(perlane_version_ok "")
  endif()
endforeach()
if(NOT perlane_version_ok)
  message(FATAL_ERROR
    "VORMELPERLANE_VERSION \"${VORMELPERLANE_VERSION}\": four numbers (each 0-99999) such as 2.1.0.1")
endif()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/shell/BuildVersion.cpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/BuildVersion.cpp @ONLY)

# Only the PEM blocks of the keys file are kept: nothing else of it reaches the
# program.
set(PERLANE_UPDATE_KEYS_PEM "")
if(VORMELPERLANE_UPDATE_KEYS)
  if(NOT EXISTS "${VORMELPERLANE_UPDATE_KEYS}")
    message(FATAL_ERROR "VORMELPERLANE_UPDATE_KEYS: no file ${VORMELPERLANE_UPDATE_KEYS}")
  endif()
  file(READ "${VORMELPERLANE_UPDATE_KEYS}" keys_text)
  string(REGEX MATCHALL
    "-----BEGIN PUBLIC KEY-----[A-Za-z0-9+/=\r\n]+-----END PUBLIC KEY-----" key_blocks "${keys_text}")
  list(LENGTH key_blocks key_count)
  if(key_count LESS 1 OR key_count GREATER 2)
    message(FATAL_ERROR "VORMELPERLANE_UPDATE_KEYS: ${VORMELPERLANE_UPDATE_KEYS} holds "
                        "${key_count} public keys (PEM); one or two are needed")
  endif()
  string(REPLACE "\r" "" PERLANE_UPDATE_KEYS_PEM "${key_blocks}")
  string(REPLACE ";" "\n" PERLANE_UPDATE_KEYS_PEM "${PERLANE_UPDATE_KEYS_PEM}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VORMELPERLANE_UPDATE_KEYS}")
  message(STATUS "Update channel: ${key_count} trusted key(s) from ${VORMELPERLANE_UPDATE_KEYS}")
else()
  message(STATUS "Update channel: no trusted key (VORMELPERLANE_UPDATE_KEYS), the channel is off")
endif()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/update/UpdateKeys.cpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/UpdateKeys.cpp @ONLY)
