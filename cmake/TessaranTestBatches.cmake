# Registers a GoogleTest program's tests with CTest in batches: one CTest test
# per gtest test suite (a long suite in chunks), each one process that runs
# its tests with --gtest_filter. Starting a sanitized test program costs more
# than most of its tests (AddressSanitizer registers and poisons every global,
# UBSan's type records among them, and the leak check scans them at exit), so
# one process per gtest test spent most of the test phase starting processes.
#
# CTest includes the file that tessaran_test_suite() generates at the start of
# every run (TEST_INCLUDE_FILES); it lists the program's tests again only when
# the program is newer than the batches written last, so a run costs no
# program start unless the program was rebuilt.
#
# Names: <module>.<Suite>, and <module>.<Suite>#<k> for the k-th chunk of a
# long suite; a test that needs a process of its own (the suite's OWN_PROCESS
# list) is <module>.<Suite>.<Test>. A disabled gtest test is a disabled CTest
# test of that name too, so the summary still counts it.
#
# Time limits: a test keeps 300 s, a batch 300 s for each of its tests up to
# TESSARAN_BATCH_TIMEOUT_CAP (20 minutes): a hang in a batch is caught after at
# most 20 minutes, and a batch of slow end-to-end tests still has the bound
# each of them had alone.

# CTest reads this file with no policies set; the functions keep these.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)

set(TESSARAN_BATCH_MAX_TESTS 20)
set(TESSARAN_TEST_TIMEOUT 300)
set(TESSARAN_BATCH_TIMEOUT_CAP 1200)

# Writes the batches of EXECUTABLE to BATCH_FILE (when stale) and includes it.
function(tessaran_discover_test_batches)
  cmake_parse_arguments(ARG "" "MODULE;EXECUTABLE;BATCH_FILE;WORKING_DIRECTORY;LABELS" "OWN_PROCESS" ${ARGN})
  if(NOT EXISTS "${ARG_EXECUTABLE}")
    # Not built (yet): one test that fails and says so, as gtest_discover_tests does.
    add_test("${ARG_MODULE}.NOT_BUILT" "${ARG_MODULE}.NOT_BUILT")
    return()
  endif()
  if(NOT EXISTS "${ARG_BATCH_FILE}" OR "${ARG_EXECUTABLE}" IS_NEWER_THAN "${ARG_BATCH_FILE}")
    _tessaran_write_test_batches()
  endif()
  include("${ARG_BATCH_FILE}")
endfunction()

# Parses --gtest_list_tests: "Suite." lines, then "  Test" lines (either may
# carry a "  # TypeParam = ..." or "  # GetParam() = ..." note).
macro(_tessaran_write_test_batches)
  execute_process(COMMAND "${ARG_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${ARG_WORKING_DIRECTORY}"
    OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE listing_result
    TIMEOUT 120)
  set(script "")
  if(NOT listing_result EQUAL 0)
    # A program that cannot even list its tests fails one test that shows why.
    string(APPEND script "add_test([==[${ARG_MODULE}.ListTests]==] [==[${ARG_EXECUTABLE}]==] --gtest_list_tests)\n"
      "set_tests_properties([==[${ARG_MODULE}.ListTests]==] PROPERTIES LABELS [==[${ARG_LABELS}]==] TIMEOUT 120)\n")
  else()
    string(REPLACE ";" "\\;" listing "${listing}")
    string(REPLACE "\n" ";" lines "${listing}")
    set(suites "")
    set(suite "")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "[ ]+#.*$" "" line "${line}")
      if(line STREQUAL "")
        continue()
      endif()
      if(line MATCHES "^[^ ].*\\.$")
        string(REGEX REPLACE "\\.$" "" suite "${line}")
        list(APPEND suites "${suite}")
        # Suite names hold '/' (value-parameterized instances): key the lists by index.
        list(LENGTH suites suite_count)
        set(tests_${suite_count} "")
      elseif(line MATCHES "^  [^ ]" AND NOT suite STREQUAL "")
        string(STRIP "${line}" test)
        list(APPEND tests_${suite_count} "${test}")
      endif()
    endforeach()
    set(index 0)
    foreach(suite IN LISTS suites)
      math(EXPR index "${index} + 1")
      set(batch "")
      set(apart "")
      foreach(test IN LISTS tests_${index})
        set(full "${suite}.${test}")
        if(suite MATCHES "^DISABLED_" OR test MATCHES "^DISABLED_")
          _tessaran_add_test_process("${ARG_MODULE}.${full}" "${full}" 1)
          string(APPEND script "set_tests_properties([==[${ARG_MODULE}.${full}]==] PROPERTIES DISABLED TRUE)\n")
        elseif(full IN_LIST ARG_OWN_PROCESS)
          _tessaran_add_test_process("${ARG_MODULE}.${full}" "${full}" 1)
          list(APPEND apart "${full}")
        else()
          list(APPEND batch "${test}")
        endif()
      endforeach()
      list(LENGTH batch count)
      if(count EQUAL 0)
        continue()
      endif()
      # Chunks of even size, none above the limit.
      math(EXPR chunks "(${count} + ${TESSARAN_BATCH_MAX_TESTS} - 1) / ${TESSARAN_BATCH_MAX_TESTS}")
      if(chunks EQUAL 1)
        set(filter "${suite}.*")
        if(apart)
          list(JOIN apart ":" apart)
          string(APPEND filter "-${apart}")
        endif()
        _tessaran_add_test_process("${ARG_MODULE}.${suite}" "${filter}" ${count})
        continue()
      endif()
      math(EXPR last_chunk "${chunks} - 1")
      foreach(chunk RANGE ${last_chunk})
        math(EXPR begin "${count} * ${chunk} / ${chunks}")
        math(EXPR end "${count} * (${chunk} + 1) / ${chunks}")
        math(EXPR size "${end} - ${begin}")
        list(SUBLIST batch ${begin} ${size} members)
        list(TRANSFORM members PREPEND "${suite}.")
        list(JOIN members ":" filter)
        math(EXPR number "${chunk} + 1")
        _tessaran_add_test_process("${ARG_MODULE}.${suite}#${number}" "${filter}" ${size})
      endforeach()
    endforeach()
  endif()
  file(WRITE "${ARG_BATCH_FILE}.new" "${script}")
  file(RENAME "${ARG_BATCH_FILE}.new" "${ARG_BATCH_FILE}")
endmacro()

# Appends to `script` one CTest test that runs the gtest tests FILTER matches.
macro(_tessaran_add_test_process name filter tests)
  math(EXPR timeout "${TESSARAN_TEST_TIMEOUT} * ${tests}")
  if(timeout GREATER TESSARAN_BATCH_TIMEOUT_CAP)
    set(timeout ${TESSARAN_BATCH_TIMEOUT_CAP})
  endif()
  string(APPEND script "add_test([==[${name}]==] [==[${ARG_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${ARG_WORKING_DIRECTORY}]==]"
    " LABELS [==[${ARG_LABELS}]==] TIMEOUT ${timeout}")
  if(${tests} EQUAL 1)
    # One test alone may say it was skipped; a batch may not, since CTest
    # would then call a batch skipped whose other tests failed.
    string(APPEND script " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
  endif()
  string(APPEND script ")\n")
endmacro()

cmake_policy(POP)
