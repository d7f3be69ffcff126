# zelvoh_library(<name> DIRS <folders...> [LINK <libs...>])
# Sources are every .cpp of the given folders, so adding a unit needs no edit here.
# The test command compiles them eight to a unit (CMAKE_UNITY_BUILD): names a source file
# declares at file scope, anonymous namespaces included, must differ from those of the
# other files of its library.
function(zelvoh_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;LINK" ${ARGN})
  set(sources "")
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    # A library whose issue has not landed yet: an empty interface keeps the layering in place.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_LINK})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
endfunction()

# zelvoh_test(<name> DIR <folder> LINK <libs...> [SHARDS <n>]): one GoogleTest executable
# per library, run by CTest as <n> shards of one process each (GoogleTest's own sharding):
# a process per test case would cost more in start-ups than the tests themselves.
# The test files are compiled eight to a unit, which parses the test framework's headers
# once per batch instead of once per file: names a test file declares at file scope
# (helpers in anonymous namespaces included) must differ from those of the other files
# of its folder, or come from a shared header.
function(zelvoh_test name)
  cmake_parse_arguments(ARG "" "DIR;SHARDS" "LINK" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ZELVOH_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures"
    ZELVOH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(${name} zelvoh)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(shard RANGE ${last})
    add_test(NAME ${name}.${shard} COMMAND ${name})
    # Brief output: only failures are printed, with their messages.
    set_tests_properties(${name}.${shard} PROPERTIES TIMEOUT 1200
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard};GTEST_BRIEF=1")
  endforeach()
endfunction()
