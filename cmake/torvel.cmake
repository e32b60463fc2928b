# Project-wide compile settings and helpers shared by every component.

add_compile_options(-Wall -Wextra -Werror)

# SANITIZE=ON: AddressSanitizer + UndefinedBehaviorSanitizer.
# SANITIZE=thread: ThreadSanitizer (tests labelled "tsan" are the ones run).
string(TOLOWER "${SANITIZE}" TORVEL_SANITIZER)
set(TORVEL_TSAN OFF)
if(TORVEL_SANITIZER STREQUAL "thread")
  set(TORVEL_TSAN ON)
  set(TORVEL_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  # Eigen's pool uses standalone fences, which the tool does not model; GCC
  # warns about each use.
  add_compile_options(-Wno-tsan)
  add_compile_definitions(TORVEL_SANITIZE=1 TORVEL_TSAN=1)
elseif(SANITIZE)
  set(TORVEL_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                            -fno-omit-frame-pointer)
  add_compile_definitions(TORVEL_SANITIZE=1)
endif()
if(TORVEL_SANITIZE_FLAGS)
  add_compile_options(${TORVEL_SANITIZE_FLAGS})
  add_link_options(${TORVEL_SANITIZE_FLAGS})
endif()

# torvel_tsan_tests(<test>...): marks CTest tests (added with add_test) as the
# concurrency tests that the ThreadSanitizer build runs. Tests made by
# torvel_add_test take "LABELS tsan" instead.
function(torvel_tsan_tests)
  foreach(t IN LISTS ARGN)
    set_property(TEST ${t} APPEND PROPERTY LABELS tsan)
  endforeach()
endfunction()

# Adds every direct subdirectory of the current source directory that has a
# CMakeLists.txt, in name order.
function(torvel_add_subdirectories)
  file(GLOB children RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}"
       AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# torvel_add_test(<name> SOURCES <src>... [LIBS <lib>...] [ENVIRONMENT <k=v>...]
#                 [LABELS <label>...] [INCLUDES <dir>...] [PREFIX <text>])
# Builds a GoogleTest program and registers each of its tests with CTest;
# PREFIX is put before each CTest name (for a program that runs cases of
# another under other conditions). In the ThreadSanitizer build only programs
# labelled "tsan" are built and registered.
function(torvel_add_test name)
  cmake_parse_arguments(T "" "PREFIX" "SOURCES;LIBS;ENVIRONMENT;LABELS;INCLUDES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  if(T_INCLUDES)
    target_include_directories(${name} PRIVATE ${T_INCLUDES})
  endif()
  # The ThreadSanitizer build runs only the concurrency tests: other test
  # programs stay buildable by name but are not built or registered there.
  if(TORVEL_TSAN AND NOT "tsan" IN_LIST T_LABELS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  set(props "")
  if(T_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    TEST_PREFIX "${T_PREFIX}"
    PROPERTIES ${props})
endfunction()

# torvel_add_bench(<name> SOURCES <src>... [LIBS <lib>...])
# Builds a Google Benchmark program (built, never run by the test suite).
function(torvel_add_bench name)
  if(NOT TORVEL_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
  if(B_INCLUDES)
    target_include_directories(${name} PRIVATE ${B_INCLUDES})
  endif()
endfunction()
