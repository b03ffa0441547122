/*
 * Fills the table of libsystemd functions that the journal and system bus code call through.
 */
#include "platform/system_log/systemd_library.h"

#include "base/dynamic_library/dynamic_library.h"

namespace tessaran {

const SystemdLibrary* systemdLibrary() {
  return openedOnce<SystemdLibrary>("libsystemd.so.0", [](const DynamicLibrary& library, SystemdLibrary& systemd) {
    // The chain stops at the first function that cannot be resolved and reports failure. A missing
    // bus function therefore withholds the table from journal callers too.
    return library.resolve("sd_journal_sendv", systemd.journal_sendv) &&
           library.resolve("sd_bus_open_system", systemd.bus_open_system) &&
           library.resolve("sd_bus_call_method", systemd.bus_call_method) &&
           library.resolve("sd_bus_message_read", systemd.bus_message_read) &&
           library.resolve("sd_bus_error_free", systemd.bus_error_free) &&
           library.resolve("sd_bus_message_unref", systemd.bus_message_unref) &&
           library.resolve("sd_bus_flush_close_unref", systemd.bus_flush_close_unref);
  });
}

}  // namespace tessaran
