# Values that differ between development and release builds. Code reads them from the
# generated header build_settings.h, never from literals.
set(LUMARET_DEFAULT_SERVICE_ENDPOINT "https://127.0.0.1:8443" CACHE STRING "Default relay service address")
set(LUMARET_DEFAULT_ACCESS_CODE "" CACHE STRING "Access code of the default relay service (24 URL-safe Base64 characters)")
set(LUMARET_ENTRY_ENDPOINT "https://127.0.0.1:8444" CACHE STRING "Entry endpoint of the default relay service")
set(LUMARET_DOWNLOAD_PAGE_URL "https://127.0.0.1:8443/download" CACHE STRING "Download page shown by the upgrade gate")
set(LUMARET_FALLBACK_STUN_SERVER "stun:127.0.0.1:3478" CACHE STRING "STUN server used when no ICE configuration can be fetched")
set(LUMARET_POLICY_PUBLIC_KEY "" CACHE STRING "Relay policy Ed25519 public key (43 characters of unpadded URL-safe Base64)")
set(LUMARET_EXTRA_CA_FILE "" CACHE FILEPATH "Development builds only: an extra trusted CA certificate file")

# Development defaults: with no policy key or no extra CA given, the dev relay's keys are made
# once into the build folder and used here, so a development build trusts the relay that the
# tests start. Nothing private is committed; the private keys stay in ${CMAKE_BINARY_DIR}/dev-keys.
if(LUMARET_POLICY_PUBLIC_KEY STREQUAL "" OR LUMARET_EXTRA_CA_FILE STREQUAL "")
    set(_dev_keys ${CMAKE_BINARY_DIR}/dev-keys)
    if(NOT EXISTS ${_dev_keys}/policy-public.txt OR NOT EXISTS ${_dev_keys}/ca.pem)
        find_program(NODE_EXECUTABLE NAMES node nodejs)
        if(NOT NODE_EXECUTABLE)
            message(FATAL_ERROR "node is needed to make the development keys; run scripts/install-deps.sh "
                                "or give LUMARET_POLICY_PUBLIC_KEY and LUMARET_EXTRA_CA_FILE")
        endif()
        execute_process(
            COMMAND ${NODE_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/../tools/dev-relay/bin/make-dev-keys.js ${_dev_keys}
            RESULT_VARIABLE _dev_keys_result OUTPUT_QUIET ERROR_VARIABLE _dev_keys_error)
        if(NOT _dev_keys_result EQUAL 0)
            message(FATAL_ERROR "Could not make the development keys: ${_dev_keys_error}")
        endif()
    endif()
    if(LUMARET_POLICY_PUBLIC_KEY STREQUAL "")
        # A normal variable of the same name shadows the empty cache entry for this configure run.
        file(STRINGS ${_dev_keys}/policy-public.txt LUMARET_POLICY_PUBLIC_KEY LIMIT_COUNT 1)
        if(NOT LUMARET_POLICY_PUBLIC_KEY MATCHES "^[A-Za-z0-9_-]+$")
            message(FATAL_ERROR "${_dev_keys}/policy-public.txt does not hold a policy public key")
        endif()
        string(LENGTH "${LUMARET_POLICY_PUBLIC_KEY}" _dev_key_length)
        if(NOT _dev_key_length EQUAL 43)
            message(FATAL_ERROR "${_dev_keys}/policy-public.txt does not hold a policy public key")
        endif()
        message(STATUS "Policy public key: development key from ${_dev_keys}")
    endif()
    if(LUMARET_EXTRA_CA_FILE STREQUAL "")
        set(LUMARET_EXTRA_CA_FILE ${_dev_keys}/ca.pem)
        message(STATUS "Extra trusted CA: ${LUMARET_EXTRA_CA_FILE}")
    endif()
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
