# Helpers shared by every module's CMakeLists.txt.
#
#   tessaran_module(models DEPS nlohmann_json::nlohmann_json PRIVATE_DEPS OpenSSL::Crypto)
#     defines the static library tessaran_models (alias tessaran::models) from
#     every .cpp under the calling folder; headers are included as "models/...".
#     A module under src/platform/<concern>/ is named platform_<concern>.
#   tessaran_module(net DEPS ... TESTING memory_stream.cpp TESTING_DEPS ...)
#     also defines tessaran_net_testing (alias tessaran::net_testing) from the
#     TESTING sources, left out of tessaran_net: test doubles that only tests,
#     benchmarks and fuzz targets link. Their headers keep the module's path.
#   tessaran_test_suite(models DEPS tessaran::models)
#     defines the test executable tessaran_models_tests from every .cpp under
#     the calling folder and registers its tests with CTest, a gtest test
#     suite (or a chunk of a long one) to a process: CTest test
#     models.<Suite> runs --gtest_filter=<Suite>.* (TessaranTestBatches.cmake).
#     OWN_PROCESS Suite.Test ... gives each named test a process of its own
#     (models.Suite.Test), for a test that cannot share one: say why beside it.
#   PCH (either function): precompile cmake/pch/'s headers for the target, for
#     the heavy modules whose every file parses Asio and JSON. Off with
#     TESSARAN_PCH=OFF.
#   Unity builds (both functions, TESSARAN_UNITY, on by default): the target's
#     files are compiled TESSARAN_UNITY_BATCH at a time (a test suite's
#     TESSARAN_UNITY_TEST_BATCH), each batch as one translation unit, so the
#     Asio coroutine machinery, JSON and GoogleTest are parsed and instantiated
#     once a batch instead of once a file. Names in an anonymous namespace or
#     `static` must therefore differ between the files of a module (or of a
#     test suite): a helper that several test files need lives in their
#     support/ header. A file that cannot share a batch gets
#     SKIP_UNITY_BUILD_INCLUSION with a comment that says why.
#     A test suite's batch size is a setting of its own, and its batches
#     compile in a memory-bounded pool (the root CMakeLists.txt says why).
# Sources are globbed so that adding a file never touches a shared list.

# Turns the unity build on for a target (see above).
function(tessaran_unity target batch)
  if(NOT TESSARAN_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  # GCC warns when a type with internal linkage (a coroutine frame that holds
  # an anonymous-namespace type) is used by a type of another file of the same
  # translation unit; in a unity batch that is every file, and harmless.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

function(tessaran_module name)
  cmake_parse_arguments(ARG "PCH" "" "SOURCES;DEPS;PRIVATE_DEPS;TESTING;TESTING_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB_RECURSE ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  list(TRANSFORM ARG_TESTING PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  if(ARG_TESTING)
    list(REMOVE_ITEM ARG_SOURCES ${ARG_TESTING})
  endif()
  add_library(tessaran_${name} STATIC ${ARG_SOURCES})
  add_library(tessaran::${name} ALIAS tessaran_${name})
  target_include_directories(tessaran_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tessaran_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(ARG_PCH AND TESSARAN_PCH)
    target_precompile_headers(tessaran_${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/module_pch.h)
  endif()
  tessaran_unity(tessaran_${name} ${TESSARAN_UNITY_BATCH})
  if(ARG_TESTING)
    add_library(tessaran_${name}_testing STATIC ${ARG_TESTING})
    add_library(tessaran::${name}_testing ALIAS tessaran_${name}_testing)
    target_link_libraries(tessaran_${name}_testing PUBLIC tessaran::${name} ${ARG_TESTING_DEPS})
    tessaran_unity(tessaran_${name}_testing ${TESSARAN_UNITY_BATCH})
  endif()
endfunction()

function(tessaran_test_suite name)
  cmake_parse_arguments(ARG "PCH" "" "SOURCES;DEPS;OWN_PROCESS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB_RECURSE ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(tessaran_${name}_tests ${ARG_SOURCES})
  target_include_directories(tessaran_${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(tessaran_${name}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(ARG_PCH AND TESSARAN_PCH)
    target_precompile_headers(tessaran_${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/test_pch.h)
  endif()
  tessaran_unity(tessaran_${name}_tests ${TESSARAN_UNITY_TEST_BATCH})
  set_property(TARGET tessaran_${name}_tests PROPERTY JOB_POOL_COMPILE tessaran_test_compile)
  # CTest lists the program's tests when it runs (cmake/TessaranTestBatches.cmake).
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/tessaran_${name}_tests_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"include([==[${PROJECT_SOURCE_DIR}/cmake/TessaranTestBatches.cmake]==])
tessaran_discover_test_batches(MODULE [==[${name}]==] LABELS [==[${name}]==]
  EXECUTABLE [==[$<TARGET_FILE:tessaran_${name}_tests>]==]
  BATCH_FILE [==[${CMAKE_CURRENT_BINARY_DIR}/tessaran_${name}_tests_batches.cmake]==]
  WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]
  OWN_PROCESS [==[${ARG_OWN_PROCESS}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# Adds every immediate subfolder of the calling folder that has a CMakeLists.txt.
function(tessaran_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
