option(CLOUD_SDK_UNITY "Compile the libraries and the module in batches of source files" ON)
set(CLOUD_SDK_UNITY_BATCH 8 CACHE STRING "Source files in one batch")

# Most of a file's compile time goes to instantiating the same coroutine and
# record templates as its neighbours: a batch of files of one folder compiles
# them once. The batches include their files by the path from the source root,
# so that their text is the same in every clone and the compiler cache serves
# a clone in another folder too. Replaces the .cpp files in the list `var`.
function(cloud_sdk_batches name var)
  set(srcs ${${var}})
  if(NOT CLOUD_SDK_UNITY)
    return()
  endif()
  set(cpp ${srcs})
  list(FILTER cpp INCLUDE REGEX "\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "\\.cpp$")
  list(SORT cpp)
  set(index 0)
  set(count 0)
  set(text "")
  list(LENGTH cpp left)
  foreach(src ${cpp})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR left "${left} - 1")
    if(count EQUAL CLOUD_SDK_UNITY_BATCH OR left EQUAL 0)
      set(batch ${PROJECT_BINARY_DIR}/batches/${name}_${index}.cpp)
      file(CONFIGURE OUTPUT ${batch} CONTENT "// Generated: one compiler run for these files.\n${text}" @ONLY)
      list(APPEND srcs ${batch})
      math(EXPR index "${index} + 1")
      set(count 0)
      set(text "")
    endif()
  endforeach()
  set(${var} ${srcs} PARENT_SCOPE)
endfunction()

# Every .cpp below a component folder belongs to that component's library, so
# that adding a file needs no edit here.
function(cloud_sdk_library name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c)
  if(NOT srcs)
    set(srcs ${CMAKE_CURRENT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  cloud_sdk_batches(${name} srcs)
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PRIVATE cloud_sdk_warnings)
endfunction()
