# Values that differ between development and release builds. Code reads them from the
# generated header build_settings.h, never from literals.
set(LUMARET_DEFAULT_SERVICE_ENDPOINT "https://127.0.0.1:8443" CACHE STRING "Default relay service address")
set(LUMARET_DEFAULT_ACCESS_CODE "" CACHE STRING "Access code of the default relay service (24 URL-safe Base64 characters)")
set(LUMARET_ENTRY_ENDPOINT "https://127.0.0.1:8444" CACHE STRING "Entry endpoint of the default relay service")
set(LUMARET_DOWNLOAD_PAGE_URL "https://127.0.0.1:8443/download" CACHE STRING "Download page shown by the upgrade gate")
set(LUMARET_FALLBACK_STUN_SERVER "stun:127.0.0.1:3478" CACHE STRING "STUN server used when no ICE configuration can be fetched")
set(LUMARET_POLICY_PUBLIC_KEY "" CACHE STRING "Relay policy Ed25519 public key (43 characters of unpadded URL-safe Base64)")
set(LUMARET_EXTRA_CA_FILE "" CACHE FILEPATH "Development builds only: an extra trusted CA certificate file")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
