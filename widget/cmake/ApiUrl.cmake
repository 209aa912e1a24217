# The built-in address of the vendor's server follows the same rule as the
# VORMELPERLANE_API_URL environment override: https with any host, or plain
# http on a loopback host only, and nothing but scheme, host and port (an
# optional trailing "/"). A plain-http remote address would send the
# installation's identifier in the clear.

# Sets <out> to an empty string when <url> is acceptable, else to the reason.
function(perlane_api_url_problem url out)
  set(host "[a-z0-9._-]+|\\[[0-9a-f:.]+\\]")
  set(port "(:[0-9]+)?/?")
  string(TOLOWER "${url}" lower)
  if(lower MATCHES "^https://(${host})${port}$")
    set(${out} "" PARENT_SCOPE)
  elseif(lower MATCHES "^http://(localhost|127\\.[0-9]+\\.[0-9]+\\.[0-9]+|\\[::1\\])${port}$")
    set(${out} "" PARENT_SCOPE)
  elseif(lower MATCHES "^http://")
    set(${out} "plain http is allowed on a loopback host only (127.0.0.0/8, ::1, localhost)"
        PARENT_SCOPE)
  else()
    set(${out} "expected https://<host>[:<port>] with nothing after the host and port"
        PARENT_SCOPE)
  endif()
endfunction()

function(perlane_check_api_url url)
  perlane_api_url_problem("${url}" problem)
  if(problem)
    message(FATAL_ERROR "VORMELPERLANE_API_URL \"${url}\" is refused: ${problem}.")
  endif()
endfunction()
