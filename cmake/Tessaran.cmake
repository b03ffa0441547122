# Helpers shared by every module's CMakeLists.txt.
#
#   tessaran_module(models SOURCES a.cpp b.cpp DEPS nlohmann_json::nlohmann_json)
#     defines the static library tessaran_models (alias tessaran::models) whose
#     headers are included as "models/...".
#   tessaran_test_suite(models SOURCES a_test.cpp DEPS tessaran::models)
#     defines the test executable tessaran_models_tests and registers its tests.

function(tessaran_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(tessaran_${name} STATIC ${ARG_SOURCES})
  add_library(tessaran::${name} ALIAS tessaran_${name})
  target_include_directories(tessaran_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tessaran_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

function(tessaran_test_suite name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(tessaran_${name}_tests ${ARG_SOURCES})
  target_include_directories(tessaran_${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(tessaran_${name}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(tessaran_${name}_tests
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 LABELS ${name})
endfunction()
