# BLAKE3 is the official C implementation: the system library where Debian
# ships one, else the C sources of Debian's librust-blake3-dev compiled here
# (portable code plus the x86-64 SIMD assembly; dispatch picks at run time).
find_path(BLAKE3_SYSTEM_INCLUDE blake3.h)
find_library(BLAKE3_SYSTEM_LIBRARY blake3)
if(BLAKE3_SYSTEM_INCLUDE AND BLAKE3_SYSTEM_LIBRARY)
  target_include_directories(foundation PRIVATE ${BLAKE3_SYSTEM_INCLUDE})
  target_link_libraries(foundation PRIVATE ${BLAKE3_SYSTEM_LIBRARY})
else()
  file(GLOB blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
  list(SORT blake3_dirs)
  list(POP_BACK blake3_dirs BLAKE3_C_DIR)
  if(NOT BLAKE3_C_DIR OR NOT EXISTS ${BLAKE3_C_DIR}/blake3.h)
    message(FATAL_ERROR "BLAKE3 not found: install libblake3-dev or librust-blake3-dev")
  endif()
  set(blake3_srcs ${BLAKE3_C_DIR}/blake3.c ${BLAKE3_C_DIR}/blake3_dispatch.c
      ${BLAKE3_C_DIR}/blake3_portable.c)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    enable_language(ASM)
    list(APPEND blake3_srcs
         ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
         ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
    set(blake3_defs)
  else()
    set(blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512
        BLAKE3_USE_NEON=0)
  endif()
  add_library(blake3_c OBJECT ${blake3_srcs})
  target_include_directories(blake3_c PUBLIC ${BLAKE3_C_DIR})
  target_compile_definitions(blake3_c PRIVATE ${blake3_defs})
  target_sources(foundation PRIVATE $<TARGET_OBJECTS:blake3_c>)
  target_include_directories(foundation PRIVATE ${BLAKE3_C_DIR})
endif()
