# Every third-party dependency of the core, found once here.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(Protobuf REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(tervin_asio INTERFACE)
target_include_directories(tervin_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Asio decides on std::aligned_alloc from a libstdc++ macro that is only set once a
# standard header was included, so a file that includes Asio first would pick
# operator new/delete instead: one frame allocated one way and freed the other.
target_compile_definitions(tervin_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_STD_ALIGNED_ALLOC=1)
if(TERVIN_BENCH)
  find_package(benchmark REQUIRED)
endif()
