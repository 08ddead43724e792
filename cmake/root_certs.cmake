# The trusted roots are Debian's Mozilla bundle, embedded at build time; the
# operating system's store is never consulted at run time. They sit in a
# library of their own so that a test program can link, ahead of it, the same
# bundle with the committed test roots added; the libraries and the module
# only ever carry the bundle.
set(CLOUD_SDK_SYSTEM_BUNDLE /etc/ssl/certs/ca-certificates.crt)
function(cloud_sdk_embed_roots out)
  # The extra roots reach the script as one argument, joined by '|'.
  string(REPLACE ";" "|" extra "${ARGN}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DBUNDLE=${CLOUD_SDK_SYSTEM_BUNDLE} -DEXTRA=${extra} -DOUT=${out}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_roots.cmake
    DEPENDS ${CLOUD_SDK_SYSTEM_BUNDLE} ${PROJECT_SOURCE_DIR}/cmake/embed_roots.cmake ${ARGN}
    VERBATIM)
endfunction()

set(roots_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/root_certificates.cpp)
cloud_sdk_embed_roots(${roots_cpp})
add_library(cloud_sdk_roots STATIC ${roots_cpp})
target_link_libraries(foundation PRIVATE cloud_sdk_roots)

if(CLOUD_SDK_TESTS AND NOT SKBUILD)
  set(test_roots_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/root_certificates_with_test_root.cpp)
  # The committed test root, and the root whose key the TLS tests issue
  # their own certificates with.
  cloud_sdk_embed_roots(${test_roots_cpp} ${PROJECT_SOURCE_DIR}/tests/data/tls/ca.pem
                        ${PROJECT_SOURCE_DIR}/tests/data/tls/issuer.pem)
  add_library(cloud_sdk_test_roots OBJECT ${test_roots_cpp})
endif()
