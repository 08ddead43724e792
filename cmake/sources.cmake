option(CLOUD_SDK_UNITY "Compile the libraries and the module in batches of source files" ON)
set(CLOUD_SDK_UNITY_BATCH 8 CACHE STRING "Source files in one batch of a library")

# What each source cost to compile alone, in milliseconds. The batches are cut
# by count (CLOUD_SDK_UNITY_BATCH files, two for the module) and only started
# costliest first by these costs. A file missing from the list is ordered as
# the median file, and configure names it: scripts/compile_costs.py --check,
# which CI runs, fails on it.
set(cost_file ${CMAKE_CURRENT_LIST_DIR}/compile_costs.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${cost_file})
file(STRINGS ${cost_file} cost_lines REGEX "^[0-9]+ ")
set(CLOUD_SDK_COST_FILES "")
set(CLOUD_SDK_COST_MS "")
foreach(line ${cost_lines})
  string(REGEX MATCH "^([0-9]+) (.*)$" _ "${line}")
  list(APPEND CLOUD_SDK_COST_MS ${CMAKE_MATCH_1})
  list(APPEND CLOUD_SDK_COST_FILES ${CMAKE_MATCH_2})
endforeach()
set(sorted_ms ${CLOUD_SDK_COST_MS})
list(SORT sorted_ms COMPARE NATURAL)
list(LENGTH sorted_ms middle)
math(EXPR middle "${middle} / 2")
list(GET sorted_ms ${middle} CLOUD_SDK_MEDIAN_MS)
unset(cost_file)
unset(cost_lines)
unset(sorted_ms)
unset(middle)

# Most of a file's compile time goes to instantiating the same coroutine and
# record templates as its neighbours: a batch of files of one folder compiles
# them once. The batches include their files by the path from the source root,
# so that their text is the same in every clone and the compiler cache serves
# a clone in another folder too. Replaces the .cpp files in the list `var` by
# batches of `size` files. Ninja starts a target's compiles in the order of its
# sources, so the batches are listed costliest first (by their files' costs
# alone): a long one started last would end the build by itself.
function(cloud_sdk_batches name var size)
  set(srcs ${${var}})
  if(NOT CLOUD_SDK_UNITY)
    return()
  endif()
  set(cpp ${srcs})
  list(FILTER cpp INCLUDE REGEX "\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "\\.cpp$")
  list(SORT cpp)
  set(batches "")
  set(index 0)
  set(count 0)
  set(cost 0)
  set(text "")
  list(LENGTH cpp left)
  foreach(src ${cpp})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    string(APPEND text "#include \"${rel}\"\n")
    list(FIND CLOUD_SDK_COST_FILES ${rel} at)
    set(ms ${CLOUD_SDK_MEDIAN_MS})
    if(at GREATER_EQUAL 0)
      list(GET CLOUD_SDK_COST_MS ${at} ms)
    else()
      message(WARNING "${rel} has no compile cost in cmake/compile_costs.txt, so its batch is "
        "ordered as if it cost the median; add its cost (see scripts/compile_costs.py).")
    endif()
    math(EXPR cost "${cost} + ${ms}")
    math(EXPR count "${count} + 1")
    math(EXPR left "${left} - 1")
    if(count EQUAL size OR left EQUAL 0)
      set(batch ${PROJECT_BINARY_DIR}/batches/${name}_${index}.cpp)
      file(CONFIGURE OUTPUT ${batch} CONTENT "// Generated: one compiler run for these files.\n${text}" @ONLY)
      # Zero-padded, so that sorting the text sorts by cost.
      string(LENGTH ${cost} digits)
      math(EXPR pad "12 - ${digits}")
      string(REPEAT 0 ${pad} zeros)
      list(APPEND batches "${zeros}${cost}:${batch}")
      math(EXPR index "${index} + 1")
      set(count 0)
      set(cost 0)
      set(text "")
    endif()
  endforeach()
  list(SORT batches ORDER DESCENDING)
  list(TRANSFORM batches REPLACE "^[0-9]+:" "")
  set(${var} ${batches} ${srcs} PARENT_SCOPE)
endfunction()

# Every .cpp below a component folder belongs to that component's library, so
# that adding a file needs no edit here.
function(cloud_sdk_library name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c)
  if(NOT srcs)
    set(srcs ${CMAKE_CURRENT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  cloud_sdk_batches(${name} srcs ${CLOUD_SDK_UNITY_BATCH})
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PRIVATE cloud_sdk_warnings)
endfunction()
