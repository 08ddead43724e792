# The trusted roots are Debian's Mozilla bundle, embedded at build time; the
# operating system's store is never consulted at run time.
set(CLOUD_SDK_SYSTEM_BUNDLE /etc/ssl/certs/ca-certificates.crt)
set(CLOUD_SDK_ROOTS_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/root_certificates.cpp)
add_custom_command(
  OUTPUT ${CLOUD_SDK_ROOTS_CPP}
  COMMAND ${CMAKE_COMMAND} -DBUNDLE=${CLOUD_SDK_SYSTEM_BUNDLE}
          -DEXTRA=${CLOUD_SDK_EXTRA_ROOT_CERT} -DOUT=${CLOUD_SDK_ROOTS_CPP}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_roots.cmake
  DEPENDS ${CLOUD_SDK_SYSTEM_BUNDLE} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_roots.cmake
          ${CLOUD_SDK_EXTRA_ROOT_CERT}
  VERBATIM)
target_sources(foundation PRIVATE ${CLOUD_SDK_ROOTS_CPP})
