# Every QML file of the desktop app lints clean: qmllint prints no warning
# for any of them, read as the engine reads them (the modules' generated
# qmldir and type descriptions under IMPORT_PATHS, each module's resource
# files from the .qrc files in RCC_DIRS, so a file finds its siblings).
#
#   cmake -DQMLLINT=<qmllint> -DIMPORT_PATHS="<dir>|<dir>" -DRCC_DIRS="<dir>|<dir>"
#         -DFILES_LIST=<file with one QML file a line> -P scripts/check_qmllint.cmake
#
# One warning is not ours and is let through by its exact text: Debian's
# Qt5Compat.GraphicalEffects ships the qmldir of its private module without
# the type description it names, so every importer hears of the missing file.

foreach(required QMLLINT IMPORT_PATHS FILES_LIST)
  if(NOT ${required})
    message(FATAL_ERROR "${required} is required")
  endif()
endforeach()

file(STRINGS ${FILES_LIST} files)
if(NOT files)
  message(FATAL_ERROR "${FILES_LIST} lists no QML file")
endif()
string(REPLACE "|" ";" import_paths "${IMPORT_PATHS}")
string(REPLACE "|" ";" rcc_dirs "${RCC_DIRS}")
set(arguments --bare)
foreach(path IN LISTS import_paths)
  list(APPEND arguments -I ${path})
endforeach()
foreach(dir IN LISTS rcc_dirs)
  file(GLOB resource_files ${dir}/*.qrc)
  if(NOT resource_files)
    message(FATAL_ERROR "${dir} holds no .qrc file: build the QML modules first")
  endif()
  foreach(resource IN LISTS resource_files)
    list(APPEND arguments --resource ${resource})
  endforeach()
endforeach()

execute_process(COMMAND ${QMLLINT} ${arguments} ${files} OUTPUT_VARIABLE output ERROR_VARIABLE output
                RESULT_VARIABLE status)
set(known_not_ours
    "^Warning: [^\n]*: Warnings occurred while importing module \"Qt5Compat.GraphicalEffects\":$"
    "^Warning: QML types file does not exist: [^\n]*/Qt5Compat/GraphicalEffects/private/plugins.qmltypes$")
string(REPLACE "\n" ";" lines "${output}")
set(warnings "")
foreach(line IN LISTS lines)
  if(line MATCHES "^Error")
    string(APPEND warnings "${line}\n")
    continue()
  endif()
  if(NOT line MATCHES "^Warning: ")
    continue()
  endif()
  set(ours TRUE)
  foreach(pattern IN LISTS known_not_ours)
    if(line MATCHES "${pattern}")
      set(ours FALSE)
    endif()
  endforeach()
  if(ours)
    string(APPEND warnings "${line}\n")
  endif()
endforeach()
list(LENGTH files count)
if(warnings)
  message(FATAL_ERROR "qmllint warns about the QML files:\n${warnings}\nIn full:\n${output}")
endif()
# A failure qmllint did not word as a warning (a file it cannot read, a crash).
if(NOT status EQUAL 0 AND NOT output MATCHES "Qt5Compat/GraphicalEffects/private/plugins.qmltypes")
  message(FATAL_ERROR "qmllint failed (${status}):\n${output}")
endif()
message(STATUS "qmllint: ${count} QML files without a warning")
