# Helpers that keep every folder's CMakeLists.txt to a few lines.
#
# vel_library(NAME DEPS...)  builds src/NAME/*.cpp into vel_NAME (namespace vel::NAME)
# vel_tests(NAME DEPS...)    builds tests/NAME/*.cpp into NAME_tests, one CTest per test case
#
# Sources are globbed so a new file in a folder needs no CMake change.

function(vel_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  add_library(vel_${name} STATIC ${sources})
  target_include_directories(vel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vel_${name} PUBLIC ${ARGN})
endfunction()

# Each test executable is labelled with its folder. The thread-sanitizer run selects
# the test cases whose suite name contains "Concurrency" (ctest -R Concurrency).
function(vel_tests name)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
  add_executable(${name}_tests ${sources})
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name}_tests PRIVATE ${ARGN} vel_testsupport GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name}_tests PRIVATE
    VEL_BUILD_DIR="${CMAKE_BINARY_DIR}" VEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # Test code needs no release optimisation: light optimisation and line tables
  # compile about twice as fast. The code under test keeps its build's flags.
  target_compile_options(${name}_tests PRIVATE -O1 -g1)
  gtest_discover_tests(${name}_tests
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${name}" ENVIRONMENT "VEL_BUILD_DIR=${CMAKE_BINARY_DIR}"
    TEST_PREFIX "${name}.")
endfunction()
