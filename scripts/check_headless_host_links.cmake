# What the headless host's loader maps before main, by the program's own
# needed shared libraries (readelf -d):
# - no client code: none of the libraries only the client library brings
#   (SQLite for its records);
# - no media stack: GStreamer and libnice come with the streams' peer layer,
#   a module the host loads once its port is open (host_app/gst_peer_module.h),
#   and libcurl is opened when a TURN credential is first fetched;
# - nothing a later feature opens when it first needs it
#   (base/dynamic_library/dynamic_library.h): the encoders' libx264, libx265
#   and libvpx, ICU (for texts beyond ASCII), libsecret with GLib, GIO and
#   GObject (the Secret Service), GModule, GLib and PCRE2 (the opener of the
#   peer layer), Avahi (advertising), libsystemd (the journal,
#   logind's inhibitor), libyuv, libpng and libturbojpeg (captures,
#   thumbnails, screenshots), libxcb with its extensions (window capture),
#   zlib, liblz4 and liblzma (rotated log files' compression) and expat (the
#   Info.plist reader).
#
#   cmake -DPROGRAM=<path to tessaran-host> -P scripts/check_headless_host_links.cmake

set(client_only_libraries "libsqlite3")
set(lazily_loaded_libraries "libgst[a-z0-9]*-1\\.0" "libnice" "libcurl" "libx264" "libx265" "libvpx" "libicu[a-z0-9]*"
    "libsecret-1" "libglib-2\\.0" "libgmodule-2\\.0" "libpcre2-[0-9]*" "libgio-2\\.0" "libgobject-2\\.0" "libavahi-[a-z]*"
    "libsystemd" "libyuv" "libpng[0-9]*" "libturbojpeg" "libxcb[a-z-]*" "libz" "liblz4" "liblzma" "libexpat")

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

# The entries of `needed` that name one of the libraries in the list `libraries`.
function(matching_entries libraries out)
  set(found "")
  foreach(entry IN LISTS needed)
    foreach(library IN LISTS ${libraries})
      if(entry MATCHES "\\[${library}\\.so")
        string(APPEND found "${entry}\n")
      endif()
    endforeach()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

matching_entries(client_only_libraries client_faults)
matching_entries(lazily_loaded_libraries lazy_faults)
if(client_faults)
  message(NOTICE "${client_faults}")
  message(SEND_ERROR "${PROGRAM} needs the client library's dependencies (listed above)")
endif()
if(lazy_faults)
  message(NOTICE "${lazy_faults}")
  message(SEND_ERROR "${PROGRAM} loads at exec what it should load when first used (listed above)")
endif()
