# Project-wide compile settings and helpers shared by every component.

add_compile_options(-Wall -Wextra -Werror)
# Debug information names sources relative to the checkout. With it the
# compiler cache (whose base directory is the checkout) also leaves the
# build directory's absolute path out of its key, so every clone and
# worktree of the repository on a machine shares one cache.
set(TORVEL_PREFIX_MAP "-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.")
add_compile_options(${TORVEL_PREFIX_MAP})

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
  set(TORVEL_SANITIZE_FLAGS -fsanitize=address,undefined,float-cast-overflow
                            -fno-sanitize-recover=undefined,float-cast-overflow
                            -fno-omit-frame-pointer)
  add_compile_definitions(TORVEL_SANITIZE=1)
endif()
if(TORVEL_SANITIZE_FLAGS)
  add_compile_options(${TORVEL_SANITIZE_FLAGS})
  add_link_options(${TORVEL_SANITIZE_FLAGS})
  # The sanitizer builds exist to run the tests: -O1 keeps the checks' reports
  # exact and compiles about a quarter faster than -O2, and line tables (-g1)
  # are all their stack traces need. A build type set by hand is left alone.
  foreach(lang C CXX)
    if(CMAKE_${lang}_FLAGS_RELWITHDEBINFO STREQUAL "-O2 -g -DNDEBUG")
      set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
    endif()
  endforeach()
endif()

# The cross build exists to run the tests under emulation: it keeps -O2,
# whose code and flow-based warnings are what the target gets, with line
# tables only (-g1, enough for a backtrace), which compiles about a third
# faster than full debug information. A build type set by hand is left alone.
if(CMAKE_CROSSCOMPILING)
  foreach(lang C CXX)
    if(CMAKE_${lang}_FLAGS_RELWITHDEBINFO STREQUAL "-O2 -g -DNDEBUG")
      set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
    endif()
  endforeach()
endif()

# The ThreadSanitizer build runs only the concurrency tests, so it builds only
# what they need: static and object libraries leave the default target and are
# built when a program, module or shared library that stays in it links them.
# (Such libraries cannot be loaded at run time, so nothing else can need them.)
function(_torvel_tsan_trim_dir dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
      set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _torvel_tsan_trim_dir("${sub}")
  endforeach()
endfunction()
function(_torvel_tsan_trim)
  _torvel_tsan_trim_dir("${CMAKE_SOURCE_DIR}")
endfunction()
if(TORVEL_TSAN)
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _torvel_tsan_trim)
endif()

# torvel_tsan_tests(<test>...): marks CTest tests (added with add_test) as the
# concurrency tests that the ThreadSanitizer build runs. Tests made by
# torvel_add_test take "LABELS tsan" instead.
function(torvel_tsan_tests)
  set_property(GLOBAL APPEND PROPERTY TORVEL_TSAN_TEST_DIRS "${CMAKE_CURRENT_SOURCE_DIR}")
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

# The test programs whose results can differ between x86_64 and AArch64 (the
# operator library's kernel goldens, Cast, the random kernels and their AES
# form, the launch blocks; the byte parsers fed bytes of 0x80 and above:
# scanf_s formats and inputs, log datagrams, DER) are labelled "arch": the
# CI's AArch64 run builds the target "arch_tests" and runs "ctest -L arch".
# A program elsewhere joins with LABELS arch.
set(TORVEL_ARCH_DIRS operator_library bounds_checked_input daemons/ovrapin tools/brennik)

# arch_tests: the "arch" test programs and what their tests start; in the
# ThreadSanitizer build, tsan_tests: the "tsan" test programs and what their
# tests start, which is all that build's test run needs. A test names a
# program it starts through $<TARGET_FILE:...> (or _DIR) or the program's
# path in its definitions or environment, or through add_dependencies (kernel
# modules and helpers found at run time), which the build follows on its own.
# Tests marked with torvel_tsan_tests bring every program of their directory.
function(_torvel_program_paths out)
  # Where each program, module and shared library of the tree is written,
  # for tests that name one by its path.
  set(result "")
  set(dirs "${CMAKE_SOURCE_DIR}")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "EXECUTABLE")
        set(kind RUNTIME)
      elseif(type STREQUAL "MODULE_LIBRARY" OR type STREQUAL "SHARED_LIBRARY")
        set(kind LIBRARY)
      else()
        continue()
      endif()
      get_target_property(odir ${t} ${kind}_OUTPUT_DIRECTORY)
      if(odir)
        # A directory of its own (plug-ins, modules) is named by tests too.
        list(APPEND result "${odir}=${t}")
      else()
        get_target_property(odir ${t} BINARY_DIR)
      endif()
      get_target_property(oname ${t} OUTPUT_NAME)
      if(NOT oname)
        set(oname ${t})
      endif()
      if(type STREQUAL "EXECUTABLE")
        set(file "${oname}")
      else()
        get_target_property(prefix ${t} PREFIX)
        if(prefix STREQUAL "prefix-NOTFOUND")
          set(prefix "lib")
        endif()
        set(file "${prefix}${oname}.so")
      endif()
      list(APPEND result "${odir}/${file}=${t}")
    endforeach()
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(_torvel_label_target target property)
  get_property(programs GLOBAL PROPERTY ${property})
  add_custom_target(${target})
  if(NOT programs)
    return()
  endif()
  set(deps ${programs})
  set(paths "")
  set(have_paths OFF)
  foreach(p IN LISTS programs)
    get_target_property(defs ${p} COMPILE_DEFINITIONS)
    get_target_property(env ${p} TORVEL_TEST_ENVIRONMENT)
    string(REGEX MATCHALL "TARGET_FILE(_DIR)?:[A-Za-z0-9_.+-]+" refs "${defs};${env}")
    foreach(ref IN LISTS refs)
      string(REGEX REPLACE "^TARGET_FILE(_DIR)?:" "" t "${ref}")
      if(TARGET ${t})
        list(APPEND deps ${t})
      endif()
    endforeach()
    # Paths into the build tree named as they are.
    string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" bindir "${CMAKE_BINARY_DIR}")
    string(REGEX MATCHALL "${bindir}/[A-Za-z0-9_./+-]+" files "${defs};${env}")
    if(files AND NOT have_paths)
      _torvel_program_paths(paths)
      set(have_paths ON)
    endif()
    foreach(f IN LISTS files)
      string(REGEX REPLACE "/+$" "" f "${f}")
      foreach(entry IN LISTS paths)
        string(FIND "${entry}" "${f}=" at)
        if(at EQUAL 0)
          string(LENGTH "${f}=" len)
          string(SUBSTRING "${entry}" ${len} -1 t)
          list(APPEND deps ${t})
        endif()
      endforeach()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES deps)
  add_dependencies(${target} ${deps})
endfunction()

function(_torvel_label_targets)
  _torvel_label_target(arch_tests TORVEL_ARCH_PROGRAMS)
  if(TORVEL_TSAN)
    # The programs of the directories whose CTest tests were marked by hand.
    get_property(dirs GLOBAL PROPERTY TORVEL_TSAN_TEST_DIRS)
    foreach(dir IN LISTS dirs)
      get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
      foreach(t IN LISTS targets)
        get_target_property(type ${t} TYPE)
        if(type STREQUAL "EXECUTABLE")
          set_property(GLOBAL APPEND PROPERTY TORVEL_TSAN_PROGRAMS ${t})
        endif()
      endforeach()
    endforeach()
    _torvel_label_target(tsan_tests TORVEL_TSAN_PROGRAMS)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _torvel_label_targets)

# A precompiled GoogleTest header for the test programs: with the standard
# library headers it pulls in, it is most of what a test source parses
# (a fifth of the source's compile time). GCC uses a precompiled header only
# in compiles with the same code-generation options, so the programs are
# grouped by their options (their own and those their libraries pass on) and
# each group shares the header of one small host program built with exactly
# those options. Should a compile still not match its group's header, GCC
# says so (-Winvalid-pch, kept a warning under -Werror) and reads the headers
# themselves, with the same result. Programs with sources of other languages,
# with options of their own on a source or exporting their symbols keep plain
# compiles.
# It is on by default in the AddressSanitizer build (-O1) only. Elsewhere the
# header read first changes the order GCC sees declarations in, and with it
# which calls get inlined, so the flow-based warnings (-Warray-bounds and the
# like, errors under -Werror) can appear where the plain compile has none:
# seen in a test source of the cross build (-O2) and in three concurrency
# tests of the ThreadSanitizer build.
set(_torvel_pch_default OFF)
if(TORVEL_SANITIZE_FLAGS AND NOT TORVEL_TSAN)
  set(_torvel_pch_default ON)
endif()
option(TORVEL_TEST_PCH "Precompile the GoogleTest headers of the test programs" ${_torvel_pch_default})

# The compile options that <target>'s link libraries pass on, transitively.
function(_torvel_interface_options target out)
  set(result "")
  set(queue "")
  get_target_property(libs ${target} LINK_LIBRARIES)
  if(libs)
    list(APPEND queue ${libs})
  endif()
  set(seen "")
  while(queue)
    list(POP_FRONT queue lib)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
    if(NOT TARGET "${lib}" OR lib IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${lib}")
    get_target_property(opts "${lib}" INTERFACE_COMPILE_OPTIONS)
    if(opts)
      list(APPEND result ${opts})
    endif()
    get_target_property(next "${lib}" INTERFACE_LINK_LIBRARIES)
    if(next)
      list(APPEND queue ${next})
    endif()
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(_torvel_test_pch)
  if(NOT TORVEL_TEST_PCH)
    return()
  endif()
  # A compiler cache reuses compiles that read a precompiled header only when
  # it may take the header's defines and time stamps as given; the setting
  # goes to the test programs' compiles alone, through their launcher, on top
  # of the cache's configured sloppiness.
  set(launcher "")
  if(CCACHE_PROGRAM AND TORVEL_ENV_PROGRAM)
    execute_process(COMMAND "${CCACHE_PROGRAM}" --get-config sloppiness
                    OUTPUT_VARIABLE sloppiness OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REPLACE " " "" sloppiness "${sloppiness}")
    set(sloppiness "${sloppiness},pch_defines,time_macros,include_file_mtime,include_file_ctime")
    string(REGEX REPLACE "^," "" sloppiness "${sloppiness}")
    set(launcher "${TORVEL_ENV_PROGRAM}" ${TORVEL_CCACHE_ENV} "CCACHE_SLOPPINESS=${sloppiness}" "${CCACHE_PROGRAM}")
  endif()
  set(stub "${CMAKE_BINARY_DIR}/torvel_test_pch/host.cpp")
  file(CONFIGURE OUTPUT "${stub}" CONTENT "int main() { return 0; }\n")
  get_property(programs GLOBAL PROPERTY TORVEL_TEST_PROGRAMS)
  set(hosts "")
  foreach(p IN LISTS programs)
    get_target_property(sources ${p} SOURCES)
    set(plain OFF)
    foreach(src IN LISTS sources)
      get_filename_component(ext "${src}" LAST_EXT)
      if(NOT ext MATCHES "^\\.(cc|cpp|cxx|h|hpp)$")
        set(plain ON)
        break()
      endif()
      get_source_file_property(sopts "${src}" TARGET_DIRECTORY ${p} COMPILE_OPTIONS)
      get_source_file_property(sflags "${src}" TARGET_DIRECTORY ${p} COMPILE_FLAGS)
      if(sopts OR sflags)
        set(plain ON)
        break()
      endif()
    endforeach()
    # A program that exports its symbols defines <program>_EXPORTS, which
    # no shared header could match.
    get_target_property(exports ${p} ENABLE_EXPORTS)
    if(plain OR exports)
      continue()
    endif()
    get_target_property(opts ${p} COMPILE_OPTIONS)
    if(NOT opts)
      set(opts "")
    endif()
    _torvel_interface_options(${p} iopts)
    get_target_property(std ${p} CXX_STANDARD)
    string(SHA1 key "${opts}|${iopts}|${std}")
    string(SUBSTRING "${key}" 0 10 key)
    set(host torvel_test_pch_${key})
    if(NOT host IN_LIST hosts)
      list(APPEND hosts ${host})
      add_executable(${host} EXCLUDE_FROM_ALL "${stub}")
      target_link_libraries(${host} PRIVATE GTest::gmock GTest::gtest Threads::Threads)
      target_compile_options(${host} PRIVATE ${opts} ${iopts} -Wno-error=invalid-pch)
      if(std)
        set_target_properties(${host} PROPERTIES CXX_STANDARD "${std}")
      endif()
      if(launcher)
        set_target_properties(${host} PROPERTIES CXX_COMPILER_LAUNCHER "${launcher}")
      endif()
      target_precompile_headers(${host} PRIVATE <gtest/gtest.h>)
    endif()
    target_precompile_headers(${p} REUSE_FROM ${host})
    target_compile_options(${p} PRIVATE -Wno-error=invalid-pch)
    if(launcher)
      set_target_properties(${p} PROPERTIES CXX_COMPILER_LAUNCHER "${launcher}")
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _torvel_test_pch)

# The AddressSanitizer build compiles the test programs' own sources without
# optimisation: the code under test (libraries, modules, daemons) keeps -O1
# and every check, while a test source, mostly GoogleTest macros expanded
# into large functions, compiles in about half the time (the optimiser is
# four fifths of such a compile). The warnings that need the optimiser's
# flow analysis are still reported for every test source by the plain build
# (-O2), and for theirs by the ThreadSanitizer (-O1) and cross (-O2) builds.
set(_torvel_test_opt "")
if(TORVEL_SANITIZE_FLAGS AND NOT TORVEL_TSAN)
  set(_torvel_test_opt -O0)
endif()
set(TORVEL_TEST_OPTIMIZE "${_torvel_test_opt}" CACHE STRING
    "Optimisation option for the test programs' own sources (empty: the build type's)")

# torvel_add_test(<name> SOURCES <src>... [LIBS <lib>...] [ENVIRONMENT <k=v>...]
#                 [LABELS <label>...] [INCLUDES <dir>...] [PREFIX <text>]
#                 [NO_EMULATOR <gtest pattern>...])
# Builds a GoogleTest program and registers each of its tests with CTest;
# PREFIX is put before each CTest name (for a program that runs cases of
# another under other conditions). In the ThreadSanitizer build only programs
# labelled "tsan" are built and registered. NO_EMULATOR names the tests
# (GoogleTest patterns such as "Suite.*") that cannot run under user-mode
# emulation; a cross build leaves them out, and docs/build-and-ci.md lists
# each with its reason.
function(torvel_add_test name)
  cmake_parse_arguments(T "" "PREFIX" "SOURCES;LIBS;ENVIRONMENT;LABELS;INCLUDES;NO_EMULATOR" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  if(TORVEL_TEST_OPTIMIZE)
    target_compile_options(${name} PRIVATE ${TORVEL_TEST_OPTIMIZE})
  endif()
  set_property(GLOBAL APPEND PROPERTY TORVEL_TEST_PROGRAMS ${name})
  if(T_INCLUDES)
    target_include_directories(${name} PRIVATE ${T_INCLUDES})
  endif()
  # The ThreadSanitizer build runs only the concurrency tests: other test
  # programs stay buildable by name but are not built or registered there.
  if(TORVEL_TSAN AND NOT "tsan" IN_LIST T_LABELS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  # Programs in the directories where the two targets' results can differ
  # carry the label "arch" (see TORVEL_ARCH_DIRS).
  if(NOT "arch" IN_LIST T_LABELS)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
    foreach(dir IN LISTS TORVEL_ARCH_DIRS)
      if(rel STREQUAL dir OR rel MATCHES "^${dir}/")
        list(APPEND T_LABELS arch)
        break()
      endif()
    endforeach()
  endif()
  if("arch" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY TORVEL_ARCH_PROGRAMS ${name})
  endif()
  if(TORVEL_TSAN)
    set_property(GLOBAL APPEND PROPERTY TORVEL_TSAN_PROGRAMS ${name})
  endif()
  set_property(TARGET ${name} PROPERTY TORVEL_TEST_ENVIRONMENT "${T_ENVIRONMENT}")
  set(props "")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  set(filter "")
  if(CMAKE_CROSSCOMPILING AND T_NO_EMULATOR)
    list(JOIN T_NO_EMULATOR ":" excluded)
    set(filter TEST_FILTER "-${excluded}")
  endif()
  gtest_discover_tests(${name}
    ${filter}
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    TEST_PREFIX "${T_PREFIX}"
    PROPERTIES ${props})
  # The environment is a list, and the discovery script flattens the
  # PROPERTIES list it is handed, so a second variable would be read as a
  # property name. It is set instead by a script CTest runs after the
  # discovered tests exist.
  if(T_ENVIRONMENT)
    set(envfile "${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake")
    file(WRITE "${envfile}"
      "if(${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${T_ENVIRONMENT}]==])\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${envfile}")
  endif()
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

# torvel_add_fuzz(<name> SOURCES <src>... [INCLUDES <dir>...] [LIBS <flag>...]
#                 [DEFINES <def>...] [DEPENDS <file>...] [SANITIZE <list>] [QUIET_WARNINGS]
#                 [SEEDS <dir>...] [SECONDS <n>] [MAX_LEN <n>] [ARGS <arg>...]
#                 [ENVIRONMENT <k=v>...] [TIMEOUT <n>])
# Builds the libFuzzer program <name> with clang++ (the project compiler is
# GCC, so it is a custom command) and registers a short run of it as the CTest
# test <name>, labelled "fuzz". SOURCES holds the fuzz entry and everything it
# links; SANITIZE defaults to fuzzer,address,undefined. QUIET_WARNINGS builds
# with -w, for stand-in sources written for GCC's warning set. Each run starts
# from an empty corpus plus the read-only SEEDS directories, with TORVEL_ROOT
# pointing at a private empty tree, and prints only the tail of its log.
# Without clang++ the test reports itself skipped; the ThreadSanitizer build
# and cross builds (clang++ here makes programs for the build machine) neither
# build nor register fuzz programs.
# The run is a short pass by default (TORVEL_FUZZ_SHORT_SECONDS, 3 s: the
# seeds and what a few seconds of mutation find, which is what a test run
# and CI afford for 65 programs); TORVEL_FUZZ_FULL=ON (FUZZ=full before
# scripts/setup) runs each program for its own SECONDS (15 s by default).
find_program(TORVEL_CLANGXX NAMES clang++ clang++-14 PATHS /usr/bin NO_DEFAULT_PATH)
# What every clang++ compile for the fuzz programs starts with. Line tables
# (-g1) are enough for the stacks of a crash report.
set(TORVEL_FUZZ_COMPILE_FLAGS -std=c++20 -O1 -g1 -fno-omit-frame-pointer ${TORVEL_PREFIX_MAP})
option(TORVEL_FUZZ_FULL "Run each libFuzzer program for its full length instead of a short pass" OFF)
set(TORVEL_FUZZ_SHORT_SECONDS 3 CACHE STRING "Seconds of a libFuzzer program's short pass")
# The newest lines of the kernel layer's captured log a fuzz program keeps
# (TORVEL_PRINTK_KEEP): enough for a harness that looks at what one input
# printed, and a bounded log over millions of inputs.
set(TORVEL_FUZZ_LOG_LINES 16384)
function(torvel_add_fuzz name)
  if(TORVEL_TSAN OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  cmake_parse_arguments(F "QUIET_WARNINGS" "SANITIZE;SECONDS;MAX_LEN;TIMEOUT"
                        "SOURCES;INCLUDES;LIBS;DEFINES;DEPENDS;SEEDS;ARGS;ENVIRONMENT" ${ARGN})
  if(NOT TORVEL_CLANGXX)
    add_test(NAME ${name} COMMAND sh -c "echo 'clang++ not found: fuzz target skipped'; exit 77")
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 LABELS fuzz)
    return()
  endif()
  if(NOT F_SANITIZE)
    set(F_SANITIZE fuzzer,address,undefined)
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 15)
  endif()
  if(NOT TORVEL_FUZZ_FULL AND F_SECONDS GREATER TORVEL_FUZZ_SHORT_SECONDS)
    set(F_SECONDS ${TORVEL_FUZZ_SHORT_SECONDS})
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()
  if(NOT F_TIMEOUT)
    set(F_TIMEOUT 120)
  endif()
  if(F_QUIET_WARNINGS)
    set(warnings -w)
  else()
    set(warnings -Wall -Wextra -Werror -Wno-unused-command-line-argument)
  endif()
  # Include directories in their normal form ("x/fuzz/.." is "x"), once each.
  set(include_dirs "")
  foreach(dir IN LISTS F_INCLUDES)
    get_filename_component(dir "${dir}" ABSOLUTE)
    list(APPEND include_dirs "${dir}")
  endforeach()
  list(REMOVE_DUPLICATES include_dirs)
  set(include_flags "")
  foreach(dir IN LISTS include_dirs)
    list(APPEND include_flags "-I${dir}")
  endforeach()
  set(define_flags "")
  foreach(def IN LISTS F_DEFINES)
    list(APPEND define_flags "-D${def}")
  endforeach()
  set(bin "${CMAKE_CURRENT_BINARY_DIR}/${name}")
  # Each source is compiled on its own (in parallel, through ccache), and an
  # object is shared by every fuzz program that compiles the same source with
  # the same flags and prerequisites, and with include directories that find
  # the same headers (_torvel_fuzz_includes_agree): families of targets over
  # one code base, each naming a few directories of its own, compile it once.
  set(compile_flags ${TORVEL_FUZZ_COMPILE_FLAGS} -fsanitize=${F_SANITIZE} ${warnings} ${define_flags})
  set(prereqs ${F_DEPENDS})
  list(SORT prereqs)
  string(SHA1 key "${compile_flags}|${prereqs}")
  string(SUBSTRING "${key}" 0 12 key)
  string(SHA1 inc_key "${include_dirs}")
  string(SUBSTRING "${inc_key}" 0 8 inc_key)
  set(objects "")
  set(foreign_owners "")
  set(owned "")
  foreach(src IN LISTS F_SOURCES)
    if(src MATCHES "\\.o$")
      list(APPEND objects "${src}")  # already compiled (the kernel layer's objects)
      continue()
    endif()
    get_filename_component(src "${src}" ABSOLUTE)
    get_filename_component(base "${src}" NAME_WE)
    string(SHA1 src_key "${src}")
    string(SUBSTRING "${src_key}" 0 10 src_key)
    # The objects compiled so far from this source with these flags, each
    # with the include directories it was compiled with.
    set(slot TORVEL_FUZZ_OBJECT_${key}_${src_key})
    get_property(variants GLOBAL PROPERTY ${slot})
    set(obj "")
    foreach(v IN LISTS variants)
      get_property(v_dirs GLOBAL PROPERTY ${slot}_${v}_DIRS)
      _torvel_fuzz_includes_agree(agree "${v_dirs}" "${include_dirs}")
      if(agree)
        get_property(obj GLOBAL PROPERTY ${slot}_${v}_OBJ)
        get_property(owner GLOBAL PROPERTY ${slot}_${v}_OWNER)
        list(APPEND foreign_owners ${owner})
        break()
      endif()
    endforeach()
    if(NOT obj)
      set(obj "${CMAKE_BINARY_DIR}/fuzz_objects/${key}/${inc_key}/${src_key}_${base}.o")
      _torvel_fuzz_object("${src}" "${obj}" FLAGS ${compile_flags} ${include_flags} DEPENDS ${prereqs})
      set_property(GLOBAL APPEND PROPERTY ${slot} ${inc_key})
      set_property(GLOBAL PROPERTY ${slot}_${inc_key}_DIRS "${include_dirs}")
      set_property(GLOBAL PROPERTY ${slot}_${inc_key}_OBJ "${obj}")
      set_property(GLOBAL PROPERTY ${slot}_${inc_key}_OWNER ${name}_objects)
      list(APPEND owned "${obj}")
    endif()
    list(APPEND objects "${obj}")
  endforeach()
  # The objects this program compiles first get a target of their own, so a
  # program in another directory that shares them can wait for them alone.
  add_custom_target(${name}_objects DEPENDS ${owned})
  list(REMOVE_DUPLICATES foreign_owners)
  if(foreign_owners)
    add_dependencies(${name}_objects ${foreign_owners})
  endif()
  add_custom_command(
    OUTPUT "${bin}"
    COMMAND "${TORVEL_CLANGXX}" -fsanitize=${F_SANITIZE} ${objects} ${F_LIBS} -lpthread -o "${bin}"
    DEPENDS ${objects} ${F_DEPENDS}
    COMMENT "Linking the ${name} libFuzzer target with clang++"
    VERBATIM)
  add_custom_target(${name}_target ALL DEPENDS "${bin}")
  add_dependencies(${name}_target ${name}_objects)
  set(work "${CMAKE_CURRENT_BINARY_DIR}/${name}.run")
  list(JOIN F_ARGS " " extra)
  set(seeds "")
  foreach(dir IN LISTS F_SEEDS)
    string(APPEND seeds " '${dir}'")
  endforeach()
  # An input counts as hung after 60 s: longer than the 30-second deadline
  # a harness gives the work it waits for on a loaded machine.
  add_test(NAME ${name}
    COMMAND bash -c "rm -rf '${work}' && mkdir -p '${work}/corpus' '${work}/root' && \
'${bin}' -max_total_time=${F_SECONDS} -max_len=${F_MAX_LEN} -timeout=60 -rss_limit_mb=2048 \
-print_final_stats=1 ${extra} '${work}/corpus'${seeds} 2>&1 | tail -25; exit \${PIPESTATUS[0]}"
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  set(env "TORVEL_ROOT=${work}/root" ${F_ENVIRONMENT})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${F_TIMEOUT} ENVIRONMENT "${env}")
endfunction()

# The C and C++ files under <dir> (relative paths), listed once per configure
# (and again when a file appears or goes there, CONFIGURE_DEPENDS): what an
# include directive may find there. Directories of the build tree
# (generated headers, not there yet) and missing ones give "?".
function(_torvel_fuzz_dir_headers dir out)
  string(SHA1 id "${dir}")
  get_property(known GLOBAL PROPERTY TORVEL_FUZZ_HDRS_${id} SET)
  if(NOT known)
    string(FIND "${dir}/" "${CMAKE_BINARY_DIR}/" in_build)
    if(NOT IS_DIRECTORY "${dir}" OR in_build EQUAL 0)
      set(files "?")
    else()
      file(GLOB_RECURSE files LIST_DIRECTORIES false CONFIGURE_DEPENDS RELATIVE "${dir}"
           "${dir}/*.h" "${dir}/*.hh" "${dir}/*.hpp" "${dir}/*.hxx" "${dir}/*.inc"
           "${dir}/*.def" "${dir}/*.ipp" "${dir}/*.tpp" "${dir}/*.tcc"
           "${dir}/*.c" "${dir}/*.cc" "${dir}/*.cpp" "${dir}/*.cxx")
    endif()
    set_property(GLOBAL PROPERTY TORVEL_FUZZ_HDRS_${id} "${files}")
  endif()
  get_property(files GLOBAL PROPERTY TORVEL_FUZZ_HDRS_${id})
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

# clang++'s own include directories (the standard library, the C library,
# its builtin headers), asked once per configure.
function(_torvel_fuzz_system_dirs out)
  get_property(known GLOBAL PROPERTY TORVEL_FUZZ_SYSTEM_DIRS SET)
  if(NOT known)
    execute_process(COMMAND "${TORVEL_CLANGXX}" -std=c++20 -E -x c++ - -v
                    INPUT_FILE /dev/null OUTPUT_QUIET ERROR_VARIABLE text RESULT_VARIABLE rc)
    set(dirs "")
    if(rc EQUAL 0)
      string(REPLACE "\n" ";" lines "${text}")
      set(inside OFF)
      foreach(line IN LISTS lines)
        if(line MATCHES "search starts here")
          set(inside ON)
        elseif(line MATCHES "^End of search list")
          set(inside OFF)
        elseif(inside)
          string(STRIP "${line}" d)
          get_filename_component(d "${d}" ABSOLUTE)
          list(APPEND dirs "${d}")
        endif()
      endforeach()
    endif()
    if(NOT dirs)
      set(dirs "?")  # unknown: no object is shared across include sets
    endif()
    set_property(GLOBAL PROPERTY TORVEL_FUZZ_SYSTEM_DIRS "${dirs}")
  endif()
  get_property(dirs GLOBAL PROPERTY TORVEL_FUZZ_SYSTEM_DIRS)
  set(${out} "${dirs}" PARENT_SCOPE)
endfunction()

# Sets <out> to TRUE when a source compiled with include directories <a>
# reads the same headers as when compiled with <b>: every file in a
# directory that only one of them names exists in no other directory of
# either and in none of the compiler's own (so with the other list it is
# either found in that same place or not at all, and a compile that reads
# it could not have been the other program's), and the directories both
# name come in the same order, or hold no file name in common. Results are
# kept per pair of lists.
function(_torvel_fuzz_includes_agree out a b)
  if("${a}" STREQUAL "${b}")
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  string(SHA1 id "${a}|${b}")
  get_property(known GLOBAL PROPERTY TORVEL_FUZZ_AGREE_${id} SET)
  if(known)
    get_property(result GLOBAL PROPERTY TORVEL_FUZZ_AGREE_${id})
    set(${out} ${result} PARENT_SCOPE)
    return()
  endif()
  set(result TRUE)
  _torvel_fuzz_system_dirs(system)
  if(system STREQUAL "?")
    set(result FALSE)
  endif()
  set(common_a "")
  set(only "")
  foreach(d IN LISTS a)
    if(d IN_LIST b)
      list(APPEND common_a "${d}")
    else()
      list(APPEND only "${d}")
    endif()
  endforeach()
  set(common_b "")
  foreach(d IN LISTS b)
    if(d IN_LIST a)
      list(APPEND common_b "${d}")
    else()
      list(APPEND only "${d}")
    endif()
  endforeach()
  if(result AND NOT "${common_a}" STREQUAL "${common_b}")
    set(all "")
    foreach(d IN LISTS common_a)
      _torvel_fuzz_dir_headers("${d}" files)
      if(files STREQUAL "?")
        set(result FALSE)
        break()
      endif()
      list(APPEND all ${files})
    endforeach()
    list(LENGTH all n)
    list(REMOVE_DUPLICATES all)
    list(LENGTH all m)
    if(NOT n EQUAL m)
      set(result FALSE)
    endif()
  endif()
  set(union ${a} ${b})
  list(REMOVE_DUPLICATES union)
  foreach(d IN LISTS only)
    if(NOT result)
      break()
    endif()
    _torvel_fuzz_dir_headers("${d}" files)
    if(files STREQUAL "?")
      set(result FALSE)
      break()
    endif()
    foreach(f IN LISTS files)
      foreach(o IN LISTS union system)
        if(NOT o STREQUAL d AND EXISTS "${o}/${f}")
          set(result FALSE)
          break()
        endif()
      endforeach()
      if(NOT result)
        break()
      endif()
    endforeach()
  endforeach()
  set_property(GLOBAL PROPERTY TORVEL_FUZZ_AGREE_${id} ${result})
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# torvel_add_module_fuzz(<name> SOURCES <src>... MODULES <module>... [INCLUDES <dir>...]
#                        [DEFINES <def>...] [SEEDS <dir>...] [SECONDS <n>] [MAX_LEN <n>]
#                        [LIBS <flag>...])
# A libFuzzer target that drives kernel modules through the kernel layer, as
# the tests do: the layer and the sim/hw models are linked into the program,
# built with clang++, and each module named is built again with clang++
# (AddressSanitizer) into the fuzz module directory, which the run points
# TORVEL_MODULE_PATH at. The layer's objects and the modules are compiled once
# (through ccache when there is one) and shared by every module fuzz program.
# The modules' headers are on the include path. The calls are deferred to the
# end of the top-level directory, so modules defined in later directories can
# be named. INCLUDES are also on the include path of the modules the target
# names (every such target's INCLUDES, when several name one module); DEFINES
# are the program's only. SEEDS are read-only seed directories of every run,
# as for torvel_add_fuzz (relative ones are taken from the declaring
# directory).
function(torvel_add_module_fuzz name)
  if(TORVEL_TSAN OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  cmake_parse_arguments(M "" "SECONDS;MAX_LEN" "SOURCES;MODULES;INCLUDES;DEFINES;LIBS;SEEDS" ${ARGN})
  set(p TORVEL_MFUZZ_${name})
  set(includes "")
  foreach(dir IN LISTS M_INCLUDES)
    get_filename_component(dir "${dir}" ABSOLUTE)
    list(APPEND includes "${dir}")
  endforeach()
  set(M_INCLUDES ${includes})
  set(seeds "")
  foreach(dir IN LISTS M_SEEDS)
    get_filename_component(dir "${dir}" ABSOLUTE)
    list(APPEND seeds "${dir}")
  endforeach()
  set_property(GLOBAL PROPERTY ${p}_SEEDS ${seeds})
  set_property(GLOBAL PROPERTY ${p}_SOURCES ${M_SOURCES})
  set_property(GLOBAL PROPERTY ${p}_MODULES ${M_MODULES})
  set_property(GLOBAL PROPERTY ${p}_INCLUDES ${M_INCLUDES})
  set_property(GLOBAL PROPERTY ${p}_LIBS ${M_LIBS})
  set_property(GLOBAL PROPERTY ${p}_DEFINES ${M_DEFINES})
  set_property(GLOBAL PROPERTY ${p}_SECONDS "${M_SECONDS}")
  set_property(GLOBAL PROPERTY ${p}_MAX_LEN "${M_MAX_LEN}")
  set_property(GLOBAL PROPERTY ${p}_BINARY_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  get_property(names GLOBAL PROPERTY TORVEL_MFUZZ_NAMES)
  if(NOT names)
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _torvel_module_fuzz_finish_all)")
  endif()
  set_property(GLOBAL APPEND PROPERTY TORVEL_MFUZZ_NAMES ${name})
endfunction()

# One clang++ compile of <src> into <obj> with FLAGS (after the compiler),
# with a depfile so header changes rebuild it, through the project's compiler
# launcher (ccache) if it has one. DEPENDS: files that must exist first, such
# as generated headers.
function(_torvel_fuzz_object src obj)
  cmake_parse_arguments(O "" "" "FLAGS;DEPENDS" ${ARGN})
  # The object's directory is made here rather than by a step of its own:
  # a cmake process per object costs more than many of the compiles.
  get_filename_component(dir "${obj}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  add_custom_command(
    OUTPUT "${obj}"
    COMMAND ${CMAKE_CXX_COMPILER_LAUNCHER} "${TORVEL_CLANGXX}" ${O_FLAGS} -MD -MF "${obj}.d" -c "${src}" -o "${obj}"
    DEPENDS "${src}" ${O_DEPENDS}
    DEPFILE "${obj}.d"
    COMMENT "Building ${obj} for the libFuzzer targets"
    VERBATIM)
endfunction()

function(_torvel_module_fuzz_finish_all)
  if(NOT TORVEL_CLANGXX)
    get_property(names GLOBAL PROPERTY TORVEL_MFUZZ_NAMES)
    foreach(name IN LISTS names)
      torvel_add_fuzz(${name})  # registers the skipped test
    endforeach()
    return()
  endif()
  set(root "${PROJECT_SOURCE_DIR}")
  set(fuzzdir "${CMAKE_BINARY_DIR}/fuzz_layer")
  set(moddir "${fuzzdir}/modules")
  file(MAKE_DIRECTORY "${moddir}")
  # The hardware models take the accelerator's PCI ids from dms/pci_ids.
  set(layer_includes "${root}/sim/linux/include" "${root}/sim/hw/include" "${root}/dms/pci_ids")
  set(layer_flags -fsanitize=fuzzer-no-link,address "-DTORVEL_DEFAULT_MODULE_DIR=\"${moddir}\""
                  -DTORVEL_PRINTK_KEEP=${TORVEL_FUZZ_LOG_LINES} "-I${root}/sim/linux/src")
  foreach(dir IN LISTS layer_includes)
    list(APPEND layer_flags "-I${dir}")
  endforeach()
  set(layer_objects "")
  # Models built on an outside library name it (link flags) or, where the
  # library is missing, leave their source out (sim/hw's CMakeLists.txt).
  get_property(layer_libs GLOBAL PROPERTY TORVEL_HW_LAYER_LIBS)
  get_property(layer_skip GLOBAL PROPERTY TORVEL_HW_LAYER_SKIP)
  foreach(part linux hw)
    file(GLOB part_sources "${root}/sim/${part}/src/*.cpp")
    foreach(src IN LISTS part_sources)
      get_filename_component(base "${src}" NAME_WE)
      if(part STREQUAL "hw" AND base IN_LIST layer_skip)
        continue()
      endif()
      set(obj "${fuzzdir}/${part}/${base}.o")
      _torvel_fuzz_object("${src}" "${obj}" FLAGS ${TORVEL_FUZZ_COMPILE_FLAGS} -w ${layer_flags})
      list(APPEND layer_objects "${obj}")
    endforeach()
  endforeach()

  # Which modules are named, and the union of the INCLUDES of the targets
  # naming each.
  get_property(names GLOBAL PROPERTY TORVEL_MFUZZ_NAMES)
  set(all_modules "")
  foreach(name IN LISTS names)
    get_property(mods GLOBAL PROPERTY TORVEL_MFUZZ_${name}_MODULES)
    get_property(incs GLOBAL PROPERTY TORVEL_MFUZZ_${name}_INCLUDES)
    foreach(mod IN LISTS mods)
      list(APPEND all_modules ${mod})
      set_property(GLOBAL APPEND PROPERTY TORVEL_MFUZZ_MODINC_${mod} ${incs})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES all_modules)
  # The modules carry no coverage counters: the layer unloads them (dlclose)
  # at every reset, and the fuzzer would read counters of unmapped code.
  # clang takes no visibility from the export macro's redeclaration after a
  # definition, so these builds keep default visibility (the modules' own
  # names carry their prefixes).
  foreach(mod IN LISTS all_modules)
    get_property(msrc GLOBAL PROPERTY TORVEL_KMOD_${mod}_SOURCES)
    get_property(mdir GLOBAL PROPERTY TORVEL_KMOD_${mod}_DIR)
    get_property(mlinks GLOBAL PROPERTY TORVEL_KMOD_${mod}_LINKS)
    get_property(mincs GLOBAL PROPERTY TORVEL_MFUZZ_MODINC_${mod})
    if(NOT msrc)
      message(FATAL_ERROR "torvel_add_module_fuzz: unknown kernel module ${mod}")
    endif()
    # Modules over reserved memory or a model use the model headers too.
    set(minc "-I${root}/sim/linux/include" "-I${root}/sim/hw/include" "-I${mdir}")
    foreach(l IN LISTS mlinks)
      get_property(ldir GLOBAL PROPERTY TORVEL_KMOD_${l}_DIR)
      list(APPEND minc "-I${ldir}")
    endforeach()
    # The targets' INCLUDES serve the modules too (headers of the libraries
    # they link, such as libhelvast).
    foreach(dir IN LISTS mincs)
      list(APPEND minc "-I${dir}")
    endforeach()
    list(REMOVE_DUPLICATES minc)
    set(mdirs ${minc})
    list(TRANSFORM mdirs REPLACE "^-I" "")
    # The units of the module's object sets (torvel_add_kernel_objects) are
    # compiled once for every module that holds them, as in the gcc build,
    # whenever those modules' include directories find the same headers;
    # like there, without KBUILD_MODNAME.
    get_property(msets GLOBAL PROPERTY TORVEL_KMOD_${mod}_OBJECTS)
    set(mobjs "")
    set(i 0)
    foreach(src IN LISTS msrc)
      get_filename_component(base "${src}" NAME_WE)
      set(obj "")
      foreach(o IN LISTS msets)
        get_property(osrc GLOBAL PROPERTY TORVEL_KOBJ_${o}_SOURCES)
        list(FIND osrc "${src}" at)
        if(at LESS 0)
          continue()
        endif()
        set(slot TORVEL_MFUZZ_SET_${o})
        get_property(variants GLOBAL PROPERTY ${slot})
        set(found "")
        foreach(v IN LISTS variants)
          get_property(v_dirs GLOBAL PROPERTY ${slot}_${v}_DIRS)
          _torvel_fuzz_includes_agree(agree "${v_dirs}" "${mdirs}")
          if(agree)
            set(found ${v})
            break()
          endif()
        endforeach()
        if(NOT found)
          string(SHA1 found "${mdirs}")
          string(SUBSTRING "${found}" 0 8 found)
          set_property(GLOBAL APPEND PROPERTY ${slot} ${found})
          set_property(GLOBAL PROPERTY ${slot}_${found}_DIRS "${mdirs}")
        endif()
        set(obj "${fuzzdir}/module_objects/${o}/${found}/${at}_${base}.o")
        get_property(made GLOBAL PROPERTY ${slot}_${found}_MADE)
        if(NOT obj IN_LIST made)
          _torvel_fuzz_object("${src}" "${obj}"
            FLAGS ${TORVEL_FUZZ_COMPILE_FLAGS} -w -fPIC -fsanitize=address -mllvm -asan-globals=0
                  -DTORVEL_MODULE_ID=${o} ${minc})
          set_property(GLOBAL APPEND PROPERTY ${slot}_${found}_MADE "${obj}")
        endif()
        break()
      endforeach()
      if(NOT obj)
        set(obj "${fuzzdir}/module_objects/${mod}/${i}_${base}.o")
        _torvel_fuzz_object("${src}" "${obj}"
          FLAGS ${TORVEL_FUZZ_COMPILE_FLAGS} -w -fPIC -fsanitize=address -mllvm -asan-globals=0
                -DTORVEL_MODULE_ID=${mod} "-DKBUILD_MODNAME=\"${mod}\"" ${minc})
      endif()
      list(APPEND mobjs "${obj}")
      math(EXPR i "${i} + 1")
    endforeach()
    add_custom_command(
      OUTPUT "${moddir}/${mod}.so"
      COMMAND "${TORVEL_CLANGXX}" -shared -fsanitize=address ${mobjs} -o "${moddir}/${mod}.so"
      DEPENDS ${mobjs}
      COMMENT "Linking kernel module ${mod} for the libFuzzer targets"
      VERBATIM)
    set_property(GLOBAL PROPERTY TORVEL_MFUZZ_MODSO_${mod} "${moddir}/${mod}.so")
  endforeach()

  foreach(name IN LISTS names)
    set(p TORVEL_MFUZZ_${name})
    foreach(k SOURCES MODULES INCLUDES DEFINES LIBS SEEDS SECONDS MAX_LEN BINARY_DIR)
      get_property(M_${k} GLOBAL PROPERTY ${p}_${k})
    endforeach()
    set(includes ${layer_includes} ${M_INCLUDES})
    set(mod_outputs "")
    foreach(mod IN LISTS M_MODULES)
      get_property(mdir GLOBAL PROPERTY TORVEL_KMOD_${mod}_DIR)
      get_property(so GLOBAL PROPERTY TORVEL_MFUZZ_MODSO_${mod})
      list(APPEND includes "${mdir}")
      list(APPEND mod_outputs "${so}")
    endforeach()
    list(REMOVE_DUPLICATES includes)
    if(NOT M_SECONDS)
      set(M_SECONDS 15)
    endif()
    if(NOT M_MAX_LEN)
      set(M_MAX_LEN 4096)
    endif()
    # The program and its run directory go where the target was declared.
    set(CMAKE_CURRENT_BINARY_DIR "${M_BINARY_DIR}")
    torvel_add_fuzz(${name}
      SOURCES ${M_SOURCES} ${layer_objects}
      INCLUDES ${includes} "${root}/sim/linux/src"
      DEFINES ${M_DEFINES}
      LIBS -rdynamic -lcrypto -ldl ${layer_libs} ${M_LIBS}
      DEPENDS ${mod_outputs}
      SANITIZE fuzzer,address
      QUIET_WARNINGS
      SEEDS ${M_SEEDS}
      SECONDS ${M_SECONDS} MAX_LEN ${M_MAX_LEN}
      ENVIRONMENT "TORVEL_MODULE_PATH=${moddir}")
  endforeach()
endfunction()
