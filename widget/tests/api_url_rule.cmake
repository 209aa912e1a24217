# Which built-in server addresses the build accepts (cmake -P).
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/ApiUrl.cmake)

set(accepted
  "https://api.vormelperlane.invalid"
  "https://API.example.com:8443/"
  "https://[2001:db8::1]"
  "http://127.0.0.1:8080"
  "http://127.9.8.7"
  "http://localhost/"
  "http://LOCALHOST:9"
  "http://[::1]:8080")
set(refused
  "http://api.example.com"
  "http://127.0.0.1.example.com"
  "http://localhost.example.com"
  "http://[::2]"
  "https://api.example.com/v1"
  "https://api.example.com?x=1"
  "https://user@api.example.com"
  "https://"
  "ftp://api.example.com"
  "api.example.com"
  "")

foreach(url IN LISTS accepted)
  perlane_api_url_problem("${url}" problem)
  if(problem)
    message(FATAL_ERROR "\"${url}\" should be accepted: ${problem}")
  endif()
endforeach()
foreach(url IN LISTS refused)
  perlane_api_url_problem("${url}" problem)
  if(NOT problem)
    message(FATAL_ERROR "\"${url}\" should be refused")
  endif()
endforeach()
message(STATUS "api url rule: every case as expected")
