/*
 * Looks up the Avahi client functions by symbol name at run time and keeps their addresses in one
 * table. openedOnce gets the library's file name and a lambda that fills the table entry by entry.
 * Advertisers and browsers call Avahi through these pointers, and avahi() in the header
 * dereferences the same result without a check, so it belongs only where avahiLibrary() has
 * already returned a table.
 */
#include "platform/bonjour/avahi_library.h"

#include "base/dynamic_library/dynamic_library.h"

namespace tessaran {

// The client library names the common one, where the poll and string helpers live.
const AvahiLibrary* avahiLibrary() {
  // The soname carries the ABI number, and the pointer types are taken from the Avahi headers at
  // build time. A library with another number could have other signatures behind the same symbol
  // names.
  return openedOnce<AvahiLibrary>("libavahi-client.so.3", [](const DynamicLibrary& library, AvahiLibrary& avahi) {
    // The && chain stops at the first symbol that fails to resolve, so the lambda returns true
    // only for a full table. A member added to AvahiLibrary needs a line here too, or it stays
    // nullptr while the table still counts as complete.
    return library.resolve("avahi_alternative_service_name", avahi.alternative_service_name) &&
           library.resolve("avahi_client_errno", avahi.client_errno) &&
           library.resolve("avahi_client_free", avahi.client_free) &&
           library.resolve("avahi_client_get_state", avahi.client_get_state) &&
           library.resolve("avahi_client_new", avahi.client_new) &&
           library.resolve("avahi_elapse_time", avahi.elapse_time) &&
           library.resolve("avahi_entry_group_add_service_strlst", avahi.entry_group_add_service_strlst) &&
           library.resolve("avahi_entry_group_commit", avahi.entry_group_commit) &&
           library.resolve("avahi_entry_group_get_client", avahi.entry_group_get_client) &&
           library.resolve("avahi_entry_group_new", avahi.entry_group_new) &&
           library.resolve("avahi_entry_group_reset", avahi.entry_group_reset) &&
           library.resolve("avahi_entry_group_update_service_txt_strlst", avahi.entry_group_update_service_txt_strlst) &&
           library.resolve("avahi_free", avahi.free) &&
           library.resolve("avahi_record_browser_free", avahi.record_browser_free) &&
           library.resolve("avahi_record_browser_new", avahi.record_browser_new) &&
           library.resolve("avahi_service_browser_new", avahi.service_browser_new) &&
           library.resolve("avahi_service_name_join", avahi.service_name_join) &&
           library.resolve("avahi_strerror", avahi.strerror) &&
           library.resolve("avahi_string_list_free", avahi.string_list_free) &&
           library.resolve("avahi_string_list_parse", avahi.string_list_parse) &&
           library.resolve("avahi_threaded_poll_free", avahi.threaded_poll_free) &&
           library.resolve("avahi_threaded_poll_get", avahi.threaded_poll_get) &&
           library.resolve("avahi_threaded_poll_lock", avahi.threaded_poll_lock) &&
           library.resolve("avahi_threaded_poll_new", avahi.threaded_poll_new) &&
           library.resolve("avahi_threaded_poll_start", avahi.threaded_poll_start) &&
           library.resolve("avahi_threaded_poll_stop", avahi.threaded_poll_stop) &&
           library.resolve("avahi_threaded_poll_unlock", avahi.threaded_poll_unlock);
  });
}

}  // namespace tessaran
