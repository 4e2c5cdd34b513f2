# Shared build rules: every target of the project is declared through these
# two functions so warnings, sanitizers and include roots stay in one place.

set(VD_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

if(VIRODADA_SANITIZE AND VIRODADA_SANITIZE_THREAD)
  message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer; give each its own build folder")
endif()
if(VIRODADA_SANITIZE)
  set(VD_SANITIZE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(VIRODADA_SANITIZE_THREAD)
  set(VD_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(VD_SANITIZE_FLAGS)
  # -Og keeps the instrumented code quick enough for real takes and compiles
  # in about half the time -O1 needs once UBSan's checks are in the code.
  add_compile_options(${VD_SANITIZE_FLAGS} -Og)
  add_link_options(${VD_SANITIZE_FLAGS})
endif()
if(VIRODADA_SANITIZE)
  # The checks' static data holds millions of pointers that a
  # position-independent program relocates at every start: 0.4 s and 100 MB
  # for each run of the program, of which the suite makes hundreds. The test
  # build's programs are placed at link time instead; release builds keep PIE.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  # The sanitizers' settings that every program of this build needs, test or
  # not, whatever ASAN_OPTIONS its caller gives it (cmake/sanitizer_defaults.cpp).
  add_library(vd_sanitizer_defaults OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizer_defaults.cpp)
  link_libraries($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:vd_sanitizer_defaults>)
endif()

# Line tables are all a sanitizer report or a crash's stack needs; full debug
# information doubles the compile time of a test and triples what every link
# reads. A developer who wants locals in a debugger sets VIRODADA_FULL_DEBUG.
option(VIRODADA_FULL_DEBUG "Full debug information instead of line tables" OFF)
if(NOT VIRODADA_FULL_DEBUG)
  foreach(config DEBUG RELWITHDEBINFO)
    string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_CXX_FLAGS_${config} "${CMAKE_CXX_FLAGS_${config}}")
    string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_C_FLAGS_${config} "${CMAKE_C_FLAGS_${config}}")
  endforeach()
endif()

# mold links the ~150 programs and test binaries, each over the same heavy
# libraries, in a fraction of the default linker's time.
find_program(VD_MOLD mold)
if(VD_MOLD)
  # mold links in a child it leaves running while it unmaps the output, so
  # the compiler driver returns sooner; nobody waits for that child, and its
  # processor time, most of the link's, is missing from what the build's
  # caller counts (scripts/test). Linked in the process itself, it is
  # counted, for a wall time within a tenth of a second a program.
  add_link_options(-fuse-ld=mold LINKER:--no-fork)
endif()

# GNU mode predefines the old macro `linux` (1), which would turn the
# platform namespaces (overlay::linux, focus::linux) into numbers; code that
# asks which system it is built for tests __linux__.
add_compile_options(-Ulinux)

# Unity batches: up to sixteen sources of one target are compiled as one
# translation unit, so a batch loads the precompiled header and parses the
# headers its sources share once. That takes about a fifth off a cold build;
# a change to one source recompiles its batch, and -DVIRODADA_UNITY=OFF
# compiles every source alone. Sources with options or definitions of their
# own are compiled alone either way.
option(VIRODADA_UNITY "Compile each target's sources in unity batches" ON)
if(VIRODADA_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  # Batches of sixteen take another twentieth off a cold build's processor
  # time against eight; -DVIRODADA_UNITY_BATCH=8 recompiles less for a
  # change to one source.
  set(VIRODADA_UNITY_BATCH 16 CACHE STRING "Sources compiled together in one unity batch")
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${VIRODADA_UNITY_BATCH})
endif()

# ccache hashes paths relative to the source root and not the build
# folder, so a second clone of the same tree (CI's) reuses the objects the
# first one built.
find_program(VD_CCACHE ccache)
if(VD_CCACHE)
  # A precompiled header is cached by its content; the two sloppiness
  # settings are what ccache needs to take a compile that uses one.
  set(vd_launcher env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=true
      CCACHE_SLOPPINESS=pch_defines,time_macros ${VD_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${vd_launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${vd_launcher})
endif()

# Precompiled headers: the standard library, fmt (as base/fmt.hpp declares
# it), nlohmann-json where a target uses it (below) and, for test sources,
# GoogleTest are parsed once per build rather than once per source.
# GCC takes a precompiled header only where every macro it reads is defined
# alike, so the two that vary by target are defined everywhere.
option(VIRODADA_PCH "Precompile the standard and common library headers" ON)
if(VIRODADA_PCH)
  add_compile_definitions(_REENTRANT FMT_SHARED)
endif()
if(VIRODADA_SANITIZE)
  # A test source, compiled without optimisation, spends a tenth or more of
  # its time collecting garbage in GCC's own heap, from 128 MB on; with the
  # collector held off until 384 MB the test sources compile in a sixth less
  # time for a fifth more memory. The libraries keep the default: their
  # larger sources outgrow 384 MB and gained nothing, and the optimised ones
  # ran slower over the uncollected heap.
  set(VD_TEST_SOURCE_GC --param=ggc-min-expand=100 --param=ggc-min-heapsize=393216)
  # Test sources are checked for memory faults but their own arithmetic is
  # not checked for undefined behaviour: that instrumentation of the
  # assertion macros doubled their compile, and the code under test keeps it.
  set(VD_TEST_SOURCE_OPTIONS -O0 -fno-sanitize=undefined ${VD_TEST_SOURCE_GC})
  # What a helper compiled into a test binary takes back: the library level
  # and checks.
  set(VD_TEST_HELPER_OPTIONS -Og -fsanitize=undefined)
  # The areas of control code, views and commands, whose tests spend their
  # time in the media and capture libraries below them, are compiled without
  # optimisation in the sanitizer build; the libraries that move pictures and
  # sound keep theirs, so real takes still keep pace.
  set(VD_PLAIN_AREAS
    "^src/(app|cli|main|transcript|naming|recordings|diag|paired|presence|updates|config|ui|tray|portal|paths|autostart|instance|hotkeys|secrets|discovery|remote_inventory)(/|$)"
    "^libs/virodada-(publisher|pairing|transcript-models|transcriber|update-manifest)(/|$)")
  list(JOIN VD_PLAIN_AREAS "|" VD_PLAIN_AREAS)
  set(VD_PLAIN_OPTIONS -O0)
endif()
set(VD_PCH_HEADERS
  <algorithm> <array> <atomic> <charconv> <chrono> <cmath> <condition_variable>
  <cstdint> <cstdio> <cstdlib> <cstring> <deque> <expected> <filesystem>
  <fstream> <functional> <limits> <map> <memory> <mutex> <optional> <set>
  <span> <sstream> <string> <string_view> <system_error> <thread> <utility>
  <variant> <vector> ${PROJECT_SOURCE_DIR}/base/fmt.hpp)
# nlohmann-json goes only into the headers of targets whose sources reach it:
# in every other source it cost a second or more (its templates are
# instantiated at the end of each source, and its converting constructor
# joins every overload resolution of << and ==), and about half of the
# sources never use it.
set(VD_PCH_JSON_HEADERS ${PROJECT_SOURCE_DIR}/base/json_instances.hpp)

# vd_pch_donor(name options headers...): a pair of targets whose precompiled
# headers the targets compiled with the same options reuse: NAME without
# nlohmann-json and NAME_json with it.
function(vd_pch_donor name options)
  foreach(flavour "" _json)
    set(headers ${ARGN})
    if(flavour)
      list(APPEND headers ${VD_PCH_JSON_HEADERS})
    endif()
    add_library(${name}${flavour} OBJECT ${PROJECT_BINARY_DIR}/pch/empty.cpp)
    target_link_libraries(${name}${flavour} PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
    target_compile_options(${name}${flavour} PRIVATE ${VD_WARNINGS} ${options})
    target_precompile_headers(${name}${flavour} PRIVATE ${headers})
  endforeach()
endfunction()

# vd_pch_donors(): the donors every other target reuses: the libraries and
# programs, the sanitizer build's unoptimised areas, and the test sources
# (with GoogleTest). Called once the packages are found.
function(vd_pch_donors)
  if(NOT VIRODADA_PCH)
    return()
  endif()
  # Written only when it differs, so a reconfigure rebuilds nothing.
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/pch/empty.cpp CONTENT "// the precompiled headers' own source\n")
  # The JSON members the header declares as made once are made here.
  add_library(vd_json_instances STATIC ${PROJECT_SOURCE_DIR}/base/json_instances.cpp)
  target_include_directories(vd_json_instances PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(vd_json_instances PUBLIC nlohmann_json::nlohmann_json)
  target_compile_options(vd_json_instances PRIVATE ${VD_WARNINGS})
  vd_pch_donor(vd_pch_lib "" ${VD_PCH_HEADERS})
  if(VD_PLAIN_OPTIONS)
    vd_pch_donor(vd_pch_plain "${VD_PLAIN_OPTIONS}" ${VD_PCH_HEADERS})
  endif()
  if(VIRODADA_TESTS)
    vd_pch_donor(vd_pch_test "${VD_TEST_SOURCE_OPTIONS}" ${VD_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
    foreach(flavour "" _json)
      target_link_libraries(vd_pch_test${flavour} PRIVATE GTest::gtest GTest::gmock)
    endforeach()
  endif()
endfunction()

# vd_area_options(name): a library's or program's own options for its area,
# and the precompiled header made with the same ones.
function(vd_area_options name)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(VD_PLAIN_OPTIONS AND rel MATCHES "${VD_PLAIN_AREAS}")
    target_compile_options(${name} PRIVATE ${VD_PLAIN_OPTIONS})
    vd_use_pch(${name} vd_pch_plain ${VD_PLAIN_OPTIONS})
  else()
    vd_use_pch(${name} vd_pch_lib)
  endif()
endfunction()

# vd_use_pch(target donor [own options...]): the target reuses the donor's
# precompiled header, the one with nlohmann-json when one of its sources
# reaches that. A source or target with an optimisation level other than the
# donor's cannot: GCC takes a header precompiled at another level and may
# then crash. Both are settled once the folder's CMakeLists has given the
# target its sources and their properties.
function(vd_use_pch target donor)
  if(VIRODADA_PCH AND TARGET ${donor})
    cmake_language(EVAL CODE "cmake_language(DEFER CALL vd_pch_settle [[${target}]] [[${donor}]] [[${ARGN}]])")
  endif()
endfunction()

function(vd_pch_settle target donor donor_options)
  # A target starts with the options of the whole build; only its own count,
  # less those its header was made with.
  get_target_property(options ${target} COMPILE_OPTIONS)
  get_directory_property(everywhere DIRECTORY ${PROJECT_SOURCE_DIR} COMPILE_OPTIONS)
  if(options AND everywhere)
    list(REMOVE_ITEM options ${everywhere})
  endif()
  if(options AND donor_options)
    list(REMOVE_ITEM options ${donor_options})
  endif()
  if(options MATCHES "(^|;)-O")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  # Read where the target was made: a helper of the tests is settled from
  # the folder above its own (vd_add_areas).
  get_target_property(dir ${target} SOURCE_DIR)
  set(json FALSE)
  foreach(src ${sources})
    get_source_file_property(options ${src} TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
    if(options AND donor_options)
      # A test source's own level is the one its header was made at.
      list(REMOVE_ITEM options ${donor_options})
    endif()
    if(options MATCHES "(^|;)-O")
      set_property(SOURCE ${src} TARGET_DIRECTORY ${target} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
    endif()
    get_source_file_property(skip ${src} TARGET_DIRECTORY ${target} SKIP_PRECOMPILE_HEADERS)
    if(NOT json AND NOT skip AND NOT src MATCHES "^\\$<")
      get_filename_component(path ${src} ABSOLUTE BASE_DIR ${dir})
      vd_reaches(json ${path} JSON)
    endif()
  endforeach()
  if(json)
    target_precompile_headers(${target} REUSE_FROM ${donor}_json)
    target_link_libraries(${target} PRIVATE vd_json_instances)
  else()
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endif()
endfunction()

# vd_reaches(out file what): whether the file, or a header of ours it
# includes, includes nlohmann-json (what = JSON) or names VD_BUILD_DIR (what
# = BUILD_DIR). A file not there yet (made during the build) counts as one
# that does. Each file is read once per configure for each question.
function(vd_reaches out file what)
  set(key "VD_REACHES_${what} ${file}")
  get_property(known GLOBAL PROPERTY "${key}" SET)
  if(known)
    get_property(result GLOBAL PROPERTY "${key}")
    set(${out} ${result} PARENT_SCOPE)
    return()
  endif()
  # Until it is settled, a header that includes itself again adds nothing.
  set_property(GLOBAL PROPERTY "${key}" FALSE)
  set(result FALSE)
  if(NOT EXISTS "${file}")
    set(result TRUE)
  else()
    if(what STREQUAL "JSON")
      set(sign "<nlohmann/")
      file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    else()
      set(sign "VD_BUILD_DIR")
      file(STRINGS "${file}" lines REGEX "VD_BUILD_DIR|^[ \t]*#[ \t]*include[ \t]*\"")
    endif()
    get_filename_component(dir "${file}" DIRECTORY)
    foreach(line IN LISTS lines)
      string(FIND "${line}" "${sign}" at)
      if(NOT at EQUAL -1)
        set(result TRUE)
      elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
        set(name "${CMAKE_MATCH_1}")
        foreach(root "${dir}" "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
          if(EXISTS "${root}/${name}" AND NOT IS_DIRECTORY "${root}/${name}")
            vd_reaches(result "${root}/${name}" ${what})
            break()
          endif()
        endforeach()
      endif()
      if(result)
        break()
      endif()
    endforeach()
  endif()
  set_property(GLOBAL PROPERTY "${key}" ${result})
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# vd_include_roots(out): the include folders a target of the current folder
# may name itself. Only the application (src/) adds src/; everything below it
# (base/, native/, libs/) sees the project root alone and reaches src/ only
# through what it links, so a helper program cannot include the application.
function(vd_include_roots out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^src/")
    set(${out} ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR} PARENT_SCOPE)
  else()
    set(${out} ${PROJECT_SOURCE_DIR} PARENT_SCOPE)
  endif()
endfunction()

# vd_record_target(name): notes a target, its folder, what it links and its
# sources for the layer check (scripts/check-layers), which compares every
# include between our areas with this graph. Uses the caller's ARG_ values.
macro(vd_record_target name)
  string(JOIN "," vd_deps_ ${ARG_DEPS})
  string(JOIN "," vd_sources_ ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY VD_TARGET_RECORDS
    "${name}|${CMAKE_CURRENT_SOURCE_DIR}|${vd_deps_}|${vd_sources_}")
endmacro()

# vd_write_target_records(file): writes what vd_record_target noted.
function(vd_write_target_records file)
  get_property(records GLOBAL PROPERTY VD_TARGET_RECORDS)
  string(JOIN "\n" text ${records})
  file(WRITE ${file} "${text}\n")
endfunction()

# vd_library(name SOURCES ... DEPS ...): one static library of our own.
function(vd_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  vd_include_roots(roots)
  target_include_directories(${name} PUBLIC ${roots})
  target_compile_options(${name} PRIVATE ${VD_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  vd_area_options(${name})
  vd_record_target(${name})
endfunction()

# vd_program(name SOURCES ... DEPS ...): an executable of our own.
function(vd_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  vd_include_roots(roots)
  target_include_directories(${name} PRIVATE ${roots})
  target_compile_options(${name} PRIVATE ${VD_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  vd_area_options(${name})
  vd_record_target(${name})
endfunction()

# vd_test(name SOURCES ... DEPS ... [LABELS ...] [RESOURCE_LOCK name]
#         [ENVIRONMENT VAR=value ...] [DESKTOP] [TAKE]): a GoogleTest binary
# whose cases ctest lists one by one. Cases that share a RESOURCE_LOCK name
# never run at once. DESKTOP cases each run with an X server and a sound
# server of their own (scripts/lib/own-services), so they run side by side
# with everything else. TAKE cases are real takes that must keep pace with a
# 30 fps capture: they hold one slot of the "takes" resource, which
# scripts/test sizes for the machine (ctest --resource-spec-file), so only
# as many run at once as the machine has cores for.
set(VD_TEST_TIMEOUT 300 CACHE STRING "Seconds after which one test case fails as hung")
function(vd_test name)
  cmake_parse_arguments(ARG "DESKTOP;TAKE;ALONE" "" "SOURCES;DEPS;LABELS;RESOURCE_LOCK;ENVIRONMENT" ${ARGN})
  if(ARG_ALONE OR "desktop" IN_LIST ARG_RESOURCE_LOCK)
    message(FATAL_ERROR "vd_test(${name}): a test of the screen or the speakers says DESKTOP (own X and sound "
                        "servers), and a real take says TAKE; ALONE and RESOURCE_LOCK desktop are gone")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  # The test options sit on the target, so its test sources share batches.
  target_compile_options(${name} PRIVATE ${VD_WARNINGS} ${VD_TEST_SOURCE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vd_testing vd_case_count GTest::gtest GTest::gmock)
  vd_use_pch(${name} vd_pch_test ${VD_TEST_SOURCE_OPTIONS})
  # Only the sources that name the build folder are given it: an absolute
  # path on every test's command line would keep a second clone of the tree
  # from sharing the compiler cache.
  set(paths "")
  foreach(src ${ARG_SOURCES})
    if(IS_ABSOLUTE ${src})
      set(path ${src})
    else()
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    list(APPEND paths ${path})
    # Test sources take the test options and header; the helpers compiled
    # into a test (probes, fixtures, C stand-ins) keep the library options
    # and parse their headers themselves.
    if(NOT src MATCHES "_test\\.cpp$")
      if(VD_TEST_HELPER_OPTIONS)
        set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS ${VD_TEST_HELPER_OPTIONS})
      endif()
      set_property(SOURCE ${src} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
    endif()
    vd_reaches(uses ${path} BUILD_DIR)
    if(uses)
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_DEFINITIONS VD_BUILD_DIR="${PROJECT_BINARY_DIR}")
    endif()
  endforeach()
  # A hung case fails in minutes instead of holding up the whole run.
  set(props TIMEOUT ${VD_TEST_TIMEOUT})
  if(ARG_LABELS)
    # The discovered tests get their properties as one flat list, where a
    # second label would be read as a property name and swallow the ones
    # after it (RESOURCE_LOCK among them). Several labels become one label
    # "a,b", which `ctest -L a` still selects.
    string(REPLACE ";" "," labels "${ARG_LABELS}")
    list(APPEND props LABELS "${labels}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  if(ARG_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  if(ARG_TAKE)
    # Takes run a few at a time and are the longest chain of the run, so
    # they start first and the rest fills the cores beside them.
    list(APPEND props RESOURCE_GROUPS "takes:1" COST 1000)
  endif()
  set(executor "")
  if(NOT ARG_TAKE)
    # The real takes are the longest chain of a run and must keep pace with
    # their capture, yet wait much of the time: every other case yields the
    # processor to them, and fills the rest.
    list(APPEND executor nice -n 10)
  endif()
  if(ARG_DESKTOP)
    # Listing the cases runs through it too; it starts no servers for that.
    list(APPEND executor ${PROJECT_SOURCE_DIR}/scripts/lib/own-services)
  endif()
  vd_test_cases(${name} "${executor}" "${paths}" "${props}")
endfunction()

# vd_test_cases(name executor sources properties): each case of the test
# binary becomes a CTest test of its own. The list is written when CTest
# starts, once the binary (or this file) is newer than the last list: from a
# read of the sources where they allow it, else by running the binary
# (cmake/test_cases.cmake).
function(vd_test_cases name executor sources props)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${name}")
  set(tests_file "${base}_tests.cmake")
  set(exe "$<TARGET_FILE:${name}>")
  string(CONCAT content
    "if(EXISTS [==[${exe}]==])\n"
    "  if(NOT EXISTS [==[${tests_file}]==] OR NOT [==[${tests_file}]==] IS_NEWER_THAN [==[${exe}]==] OR\n"
    "     NOT [==[${tests_file}]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR\n"
    "     NOT [==[${tests_file}]==] IS_NEWER_THAN [==[${PROJECT_SOURCE_DIR}/cmake/test_cases.cmake]==])\n"
    "    include([==[${PROJECT_SOURCE_DIR}/cmake/test_cases.cmake]==])\n"
    "    set(sources [==[${sources}]==])\n"
    "    set(properties [==[${props}]==])\n"
    "    vd_write_test_cases(EXECUTABLE [==[${exe}]==] EXECUTOR [==[${executor}]==]\n"
    "      WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==] CTEST_FILE [==[${tests_file}]==]\n"
    "      LISTER [==[${_GOOGLETEST_DISCOVER_TESTS_SCRIPT}]==] LIST_TIMEOUT 60\n"
    "      SOURCES_VAR sources PROPERTIES_VAR properties)\n"
    "  endif()\n"
    "  include([==[${tests_file}]==])\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  # Rewritten only when it changes, so a reconfigure lists nothing again.
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# vd_helpers_pch(dir): the helpers of the tests made in the folder with
# plain add_library or add_executable (fixtures, stand-ins, probes) reuse
# the libraries' precompiled header, as vd_library's targets do: they are
# compiled with the libraries' options, and each parsed the standard
# library, fmt and often nlohmann-json itself (the portal stand-in, 25 s of
# processor time alone, took 18 with it).
function(vd_helpers_pch dir)
  if(NOT VIRODADA_PCH OR NOT TARGET vd_pch_lib)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(reuse ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    if(reuse OR own)
      continue()
    endif()
    # C++ alone: the header is C++'s.
    get_target_property(sources ${target} SOURCES)
    set(cxx TRUE)
    foreach(src ${sources})
      if(NOT src MATCHES "\\.(cpp|cc|cxx)$")
        set(cxx FALSE)
      endif()
    endforeach()
    if(cxx)
      vd_pch_settle(${target} vd_pch_lib "")
    endif()
  endforeach()
endfunction()

# vd_add_areas(root...): adds each root and every folder below it that holds
# a CMakeLists.txt, in path order.
function(vd_add_areas)
  foreach(root ${ARGN})
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${root}/*/CMakeLists.txt)
    list(SORT lists)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${root}/CMakeLists.txt)
      list(PREPEND lists ${PROJECT_SOURCE_DIR}/${root}/CMakeLists.txt)
    endif()
    foreach(f ${lists})
      get_filename_component(dir ${f} DIRECTORY)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
      add_subdirectory(${dir} ${PROJECT_BINARY_DIR}/${rel})
      if(rel MATCHES "^tests(/|$)")
        vd_helpers_pch(${dir})
      endif()
    endforeach()
  endforeach()
endfunction()
