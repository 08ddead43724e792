# Every .cpp below a component folder belongs to that component's library, so
# that adding a file needs no edit here.
function(cloud_sdk_library name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c)
  if(NOT srcs)
    set(srcs ${CMAKE_CURRENT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PRIVATE cloud_sdk_warnings)
endfunction()
