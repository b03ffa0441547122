// avahi_library.h: the Avahi client library, opened the first time an
// advertiser or a browser is made (base/dynamic_library/dynamic_library.h),
// so that a host start does not map it before its port opens.
//
// avahiLibrary() is nullptr when libavahi-client cannot be opened or lacks a
// function called here; advertisers and browsers then behave as with no
// daemon. Thread-safe; the table lives until the process ends.
#pragma once

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

namespace tessaran {

// The functions called here, under Avahi's names without "avahi_".
struct AvahiLibrary {
  decltype(&::avahi_alternative_service_name) alternative_service_name = nullptr;
  decltype(&::avahi_client_errno) client_errno = nullptr;
  decltype(&::avahi_client_free) client_free = nullptr;
  decltype(&::avahi_client_get_state) client_get_state = nullptr;
  decltype(&::avahi_client_new) client_new = nullptr;
  decltype(&::avahi_elapse_time) elapse_time = nullptr;
  decltype(&::avahi_entry_group_add_service_strlst) entry_group_add_service_strlst = nullptr;
  decltype(&::avahi_entry_group_commit) entry_group_commit = nullptr;
  decltype(&::avahi_entry_group_get_client) entry_group_get_client = nullptr;
  decltype(&::avahi_entry_group_new) entry_group_new = nullptr;
  decltype(&::avahi_entry_group_reset) entry_group_reset = nullptr;
  decltype(&::avahi_entry_group_update_service_txt_strlst) entry_group_update_service_txt_strlst = nullptr;
  decltype(&::avahi_free) free = nullptr;
  decltype(&::avahi_record_browser_free) record_browser_free = nullptr;
  decltype(&::avahi_record_browser_new) record_browser_new = nullptr;
  decltype(&::avahi_service_browser_new) service_browser_new = nullptr;
  decltype(&::avahi_service_name_join) service_name_join = nullptr;
  decltype(&::avahi_strerror) strerror = nullptr;
  decltype(&::avahi_string_list_free) string_list_free = nullptr;
  decltype(&::avahi_string_list_parse) string_list_parse = nullptr;
  decltype(&::avahi_threaded_poll_free) threaded_poll_free = nullptr;
  decltype(&::avahi_threaded_poll_get) threaded_poll_get = nullptr;
  decltype(&::avahi_threaded_poll_lock) threaded_poll_lock = nullptr;
  decltype(&::avahi_threaded_poll_new) threaded_poll_new = nullptr;
  decltype(&::avahi_threaded_poll_start) threaded_poll_start = nullptr;
  decltype(&::avahi_threaded_poll_stop) threaded_poll_stop = nullptr;
  decltype(&::avahi_threaded_poll_unlock) threaded_poll_unlock = nullptr;
};

const AvahiLibrary* avahiLibrary();

// The table, where avahiLibrary() is known to have opened it (an Avahi object exists).
inline const AvahiLibrary& avahi() { return *avahiLibrary(); }

}  // namespace tessaran
