# Run by CTest before the tests (vd_test's include file): writes the CTest
# tests of one GoogleTest binary, one for each of its cases.
#
# Listing the cases by running the binary costs a sanitizer build's start for
# each of some 150 binaries, one after another before the first test starts
# (half a minute on 2 cores). Most sources define their cases in one plain
# form, `TEST(Suite, Name)` or `TEST_F(Suite, Name)` on a line of its own,
# which a read of the sources finds in milliseconds. A source with any other
# form (parameterised or typed cases, a case split over lines, a macro that
# defines cases) makes its binary list its cases itself, as before.
#
# A read can still be wrong (a case under #if, in a header): each case then
# carries the count the read found (VD_TEST_CASE_COUNT), and the binary fails
# every run whose count differs from what it holds
# (tests/testing/case_count.cpp).

include_guard(GLOBAL)

# The forms that define or register cases, and the one form a read takes.
set(vd_case_macros "TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P|GTEST_TEST|INSTANTIATE_TEST_SUITE_P|INSTANTIATE_TEST_CASE_P|INSTANTIATE_TYPED_TEST_SUITE_P|REGISTER_TYPED_TEST_SUITE_P|RegisterTest")
set(vd_case_name "[A-Za-z_][A-Za-z0-9_]*")
set(vd_plain_case "^[ \t]*TEST(_F)?\\([ \t]*(${vd_case_name})[ \t]*,[ \t]*(${vd_case_name})[ \t]*\\)")

# vd_read_test_cases(out readable SOURCES...): the cases the sources define,
# as Suite.Name, and whether every form found was the plain one.
function(vd_read_test_cases out readable)
  set(cases "")
  set(ok TRUE)
  foreach(src ${ARGN})
    file(STRINGS "${src}" lines REGEX "(${vd_case_macros})")
    foreach(line IN LISTS lines)
      if(line MATCHES "${vd_plain_case}")
        list(APPEND cases "${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
      elseif(line MATCHES "(^|[^A-Za-z0-9_])(${vd_case_macros})[ \t]*\\(")
        set(ok FALSE)
      endif()
    endforeach()
  endforeach()
  set(${out} "${cases}" PARENT_SCOPE)
  set(${readable} ${ok} PARENT_SCOPE)
endfunction()

# An argument of a written command, bracket-quoted where it needs it.
function(vd_case_arg out value)
  if(value MATCHES "[^-./:a-zA-Z0-9_]")
    set(${out} "[==[${value}]==]" PARENT_SCOPE)
  else()
    set(${out} "${value}" PARENT_SCOPE)
  endif()
endfunction()

# vd_write_test_cases(EXECUTABLE exe EXECUTOR cmd WORKING_DIR dir CTEST_FILE out
#                     LISTER script LIST_TIMEOUT secs SOURCES_VAR var
#                     PROPERTIES_VAR var):
# the tests file CTest includes, with the names, commands and properties
# gtest_discover_tests gives the same cases. The variables named hold the
# sources and the properties (pairs of a key and one value); LISTER is
# CMake's script that lists a binary's cases by running it, and LIST_TIMEOUT
# how long that may take.
function(vd_write_test_cases)
  # From the arguments themselves, so an executor of several words (a
  # command and its options) stays one value.
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "EXECUTABLE;EXECUTOR;WORKING_DIR;CTEST_FILE;LIST_TIMEOUT;LISTER;SOURCES_VAR;PROPERTIES_VAR" "")
  # By name: the properties hold keywords of their own (TIMEOUT).
  set(sources "${${ARG_SOURCES_VAR}}")
  set(properties "${${ARG_PROPERTIES_VAR}}")
  vd_read_test_cases(cases readable ${sources})
  if(NOT readable)
    include("${ARG_LISTER}")
    gtest_discover_tests_impl(
      TEST_EXECUTABLE "${ARG_EXECUTABLE}" TEST_EXECUTOR "${ARG_EXECUTOR}" TEST_WORKING_DIR "${ARG_WORKING_DIR}"
      TEST_PROPERTIES "${properties}" TEST_LIST unused CTEST_FILE "${ARG_CTEST_FILE}"
      TEST_DISCOVERY_TIMEOUT "${ARG_LIST_TIMEOUT}")
    return()
  endif()
  list(LENGTH cases count)
  # The properties come as pairs of one value each; the count joins the
  # environment the test already has.
  set(props "")
  set(environment "VD_TEST_CASE_COUNT=${count}")
  list(LENGTH properties n)
  set(i 0)
  while(i LESS n)
    math(EXPR j "${i} + 1")
    list(GET properties ${i} key)
    list(GET properties ${j} value)
    if(key STREQUAL "ENVIRONMENT")
      list(PREPEND environment "${value}")
    else()
      vd_case_arg(value "${value}")
      string(APPEND props " ${key} ${value}")
    endif()
    math(EXPR i "${i} + 2")
  endwhile()
  list(JOIN environment ";" environment)
  set(command "")
  foreach(part ${ARG_EXECUTOR} "${ARG_EXECUTABLE}")
    vd_case_arg(part "${part}")
    string(APPEND command " ${part}")
  endforeach()
  vd_case_arg(dir "${ARG_WORKING_DIR}")
  set(script "")
  foreach(case IN LISTS cases)
    string(APPEND script
      "add_test([=[${case}]=]${command} --gtest_filter=${case} --gtest_also_run_disabled_tests)\n"
      "set_tests_properties([=[${case}]=] PROPERTIES WORKING_DIRECTORY ${dir} "
      "SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]${props} ENVIRONMENT [==[${environment}]==])\n")
  endforeach()
  file(WRITE "${ARG_CTEST_FILE}" "${script}")
endfunction()
