# The pairing exchange's edwards25519 arithmetic comes from libsodium.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_link_libraries(tervin_core_static PUBLIC PkgConfig::SODIUM)
