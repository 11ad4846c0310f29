# Update checks: the appcast reader's XML library and the update server's
# host, a build setting ("name" or "name:port") compiled into update_host.cpp.
find_package(pugixml REQUIRED)
target_link_libraries(tervin_core_static PUBLIC pugixml::shared)

set(TERVIN_UPDATE_HOST "updates.example.com" CACHE STRING
  "Host (and optional port) of the update server: https://HOST/releases/ holds the feeds and assets")
if(NOT TERVIN_UPDATE_HOST MATCHES "^[a-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "TERVIN_UPDATE_HOST must be a lower-case host name or IPv4 address with an optional port")
endif()
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/update_host.cpp PROPERTIES
  COMPILE_DEFINITIONS "TERVIN_UPDATE_HOST=\"${TERVIN_UPDATE_HOST}\"")
