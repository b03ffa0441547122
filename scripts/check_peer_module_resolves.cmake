# The streams' peer layer module (tessaran-webrtc-gst.so) holds the peer
# layer's objects only: everything else it calls must be exported by the
# program that loads it, or by the libraries the module needs. A symbol
# neither has would make the program's every stream fail at run time, when
# the module is opened; this finds it at build time.
#
#   cmake -DPROGRAM=<tessaran-host or tessaran> -DMODULE=<tessaran-webrtc-gst.so> -P scripts/check_peer_module_resolves.cmake

if(NOT PROGRAM OR NOT MODULE)
  message(FATAL_ERROR "PROGRAM and MODULE must name the host program and the peer layer module")
endif()

# Symbol names without versions, one a line, sorted: what the module needs,
# and what the program and the module's libraries define.
set(names "sed 's/@.*//' | sort -u")
set(script "
  set -e
  nm -D --undefined-only \"$1\" | awk '{print $2}' | ${names} > \"$3/needed\"
  nm -D --defined-only \"$2\" $(ldd \"$1\" | awk '/=> \\//{print $3}') | awk 'NF == 3 {print $3}' | ${names} > \"$3/available\"
  # Weak hooks of the toolchain and the sanitizers' runtime, resolved or not by design.
  comm -23 \"$3/needed\" \"$3/available\" | grep -v -E '^(_ITM_|__gmon_start__|__tls_get_addr|__asan|__ubsan|__lsan|__sanitizer)' || true")
string(RANDOM LENGTH 8 suffix)
set(scratch "${CMAKE_CURRENT_BINARY_DIR}/peer-module-check-${suffix}")
file(MAKE_DIRECTORY ${scratch})
execute_process(COMMAND sh -c "${script}" check ${MODULE} ${PROGRAM} ${scratch}
                OUTPUT_VARIABLE missing RESULT_VARIABLE status)
file(REMOVE_RECURSE ${scratch})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot list the symbols of ${MODULE} or ${PROGRAM}")
endif()
if(missing)
  message(NOTICE "${missing}")
  message(FATAL_ERROR "${PROGRAM} does not export what ${MODULE} calls (listed above)")
endif()
