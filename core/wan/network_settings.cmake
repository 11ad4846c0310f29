# Built-in network endpoints: the JSON text of shared/network/endpoints (or a
# deployment's own file) and the relay access token, compiled into the core.
# The token is a secret of the deployment: it is empty in the repository and
# in tests, and set at configure time with -DTERVIN_RELAY_AUTH_TOKEN=...
set(TERVIN_ENDPOINTS_FILE "${PROJECT_SOURCE_DIR}/shared/network/endpoints"
  CACHE FILEPATH "JSON file with the built-in coord_url, relay_url and relay_auth_token")
set(TERVIN_RELAY_AUTH_TOKEN "" CACHE STRING "Built-in relay access token (secret; overrides the file's token)")
mark_as_advanced(TERVIN_RELAY_AUTH_TOKEN)

file(READ "${TERVIN_ENDPOINTS_FILE}" _tervin_endpoints)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TERVIN_ENDPOINTS_FILE}")

# Refuse a bad configuration here rather than in a running application.
foreach(_key coord_url relay_url relay_auth_token)
  string(JSON _type ERROR_VARIABLE _err TYPE "${_tervin_endpoints}" ${_key})
  if(_err OR NOT _type STREQUAL "STRING")
    message(FATAL_ERROR "${TERVIN_ENDPOINTS_FILE}: \"${_key}\" must be a JSON string (${_err})")
  endif()
endforeach()
foreach(_key coord_url relay_url)
  string(JSON _url GET "${_tervin_endpoints}" ${_key})
  if(NOT _url MATCHES "^https://[^/?#@]+$")
    message(FATAL_ERROR "${TERVIN_ENDPOINTS_FILE}: \"${_key}\" must be an https URL with a host and no path")
  endif()
endforeach()
if(NOT TERVIN_RELAY_AUTH_TOKEN MATCHES "^[!-~]*$")
  message(FATAL_ERROR "TERVIN_RELAY_AUTH_TOKEN may hold only printable ASCII without spaces")
endif()

function(_tervin_c_bytes out text)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
  set(${out} "${bytes}0x00" PARENT_SCOPE)
endfunction()
_tervin_c_bytes(TERVIN_ENDPOINTS_BYTES "${_tervin_endpoints}")
_tervin_c_bytes(TERVIN_TOKEN_BYTES "${TERVIN_RELAY_AUTH_TOKEN}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/builtin_endpoints.cpp.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/builtin_endpoints.cpp @ONLY)
target_sources(tervin_core_static PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated/builtin_endpoints.cpp)
