# The module floors, from the bottom, and the check that every include under
# src/ points down or across a floor, never up. The only table of the floors;
# README's layout table says the same in words.
#
#   cmake -DSOURCE_DIR=<checkout> -P scripts/check_include_floors.cmake
#
# Fails, listing each offending line, on an include of a higher floor and on
# a folder under src/ that no floor names (a new module gets its floor when
# it appears). CTest runs it as layering.IncludesPointDown.

# One entry per floor, its modules separated by '|'.
set(floors
  # the helpers every layer uses: Unicode, crypto, JSON, base64, clock, async
  "base"
  # our layers for platform interfaces: no domain types
  "platform"
  # the domain's records and codecs
  "models"
  "logging"
  "net|telemetry|webrtc|design_system|system_clients"
  "host_core|simulator_bridge|client"
  "host_services"
  "host_app")

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR must name the checkout")
endif()

set(floor 0)
foreach(entry IN LISTS floors)
  string(REPLACE "|" ";" modules "${entry}")
  foreach(module IN LISTS modules)
    set(floor_of_${module} ${floor})
  endforeach()
  math(EXPR floor "${floor} + 1")
endforeach()

set(faults "")
file(GLOB folders LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*)
foreach(folder IN LISTS folders)
  if(IS_DIRECTORY ${SOURCE_DIR}/src/${folder} AND NOT DEFINED floor_of_${folder})
    string(APPEND faults "src/${folder}/: no floor names this module\n")
  endif()
endforeach()

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp)
list(SORT files)
foreach(file IN LISTS files)
  string(REGEX REPLACE "^src/([^/]+)/.*" "\\1" module "${file}")
  if(NOT DEFINED floor_of_${module})
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][a-z0-9_]+/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([a-z0-9_]+)/.*" "\\1" target "${line}")
    if(DEFINED floor_of_${target} AND floor_of_${target} GREATER floor_of_${module})
      string(STRIP "${line}" line)
      string(APPEND faults "${file}: ${line} (${module} includes ${target}, a higher floor)\n")
    endif()
  endforeach()
endforeach()

if(faults)
  message(NOTICE "${faults}")
  message(FATAL_ERROR "includes point up a floor (listed above)")
endif()
