// systemd_library.h: libsystemd, opened the first time the journal or the
// system bus is used (base/dynamic_library/dynamic_library.h), so that a
// host start does not map it before its port opens.
//
// systemdLibrary() is nullptr when libsystemd cannot be opened or lacks a
// function called here; callers then behave as when journald or logind is
// not there. Thread-safe; the table lives until the process ends.
//
//   const SystemdLibrary* systemd = systemdLibrary();
//   if (systemd) systemd->journal_sendv(fields, count);
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-journal.h>

namespace tessaran {

// The functions called here, under libsystemd's names without "sd_".
struct SystemdLibrary {
  decltype(&::sd_journal_sendv) journal_sendv = nullptr;
  decltype(&::sd_bus_open_system) bus_open_system = nullptr;
  decltype(&::sd_bus_call_method) bus_call_method = nullptr;
  decltype(&::sd_bus_message_read) bus_message_read = nullptr;
  decltype(&::sd_bus_error_free) bus_error_free = nullptr;
  decltype(&::sd_bus_message_unref) bus_message_unref = nullptr;
  decltype(&::sd_bus_flush_close_unref) bus_flush_close_unref = nullptr;
};

const SystemdLibrary* systemdLibrary();

}  // namespace tessaran
