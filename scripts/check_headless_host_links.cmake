# The headless host links no client code: none of the libraries only the
# client library brings (SQLite for its records, RE2 for its diagnostics'
# redaction) may be among the program's own needed shared libraries. (The
# loader still maps libsqlite3 for libnice's UPnP support, libgupnp through
# libsoup: a dependency of the host's WebRTC peers, not of the program.)
#
#   cmake -DPROGRAM=<path to tessaran-host> -P scripts/check_headless_host_links.cmake

set(client_only_libraries "libsqlite3" "libre2")

if(NOT PROGRAM)
  message(FATAL_ERROR "PROGRAM must name tessaran-host")
endif()
execute_process(COMMAND readelf -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf cannot read ${PROGRAM}")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
if(NOT needed)
  message(FATAL_ERROR "${PROGRAM} names no shared library: not the program expected")
endif()
set(faults "")
foreach(entry IN LISTS needed)
  foreach(library IN LISTS client_only_libraries)
    if(entry MATCHES "\\[${library}\\.so")
      string(APPEND faults "${entry}\n")
    endif()
  endforeach()
endforeach()
if(faults)
  message(NOTICE "${faults}")
  message(FATAL_ERROR "${PROGRAM} needs the client library's dependencies (listed above)")
endif()
