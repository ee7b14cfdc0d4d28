# Codecs (hex, base32, z-base-32, base64url), BLAKE3, the secure random source
# and Ed25519 keys.
add_library(varn_crypto
  src/base32.cpp
  src/base64url.cpp
  src/blake3.cpp
  src/ed25519_point.cpp
  src/hex.cpp
  src/key.cpp
  src/random.cpp
  src/zbase32.cpp
)
target_include_directories(varn_crypto PUBLIC ${VARN_ROOT})
target_link_libraries(varn_crypto PUBLIC varn_runtime PkgConfig::SODIUM)
