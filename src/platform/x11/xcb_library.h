// xcb_library.h: libxcb and the extensions window capture uses (MIT-SHM,
// DAMAGE, XFIXES), opened together the first time a display is connected to
// (base/dynamic_library/dynamic_library.h): a host start maps none of them
// before its port opens, and a host that never captures a window never maps
// them.
//
// nullptr when one of the libraries cannot be opened or lacks a function
// called here; connecting then fails as it does when the display cannot be
// reached. Thread-safe; the table lives until the process ends.
//
//   const XcbLibrary* xcb = xcbLibrary();
//   xcb_connection_t* connection = xcb ? xcb->connect(name, nullptr) : nullptr;
#pragma once

#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

namespace tessaran {

// The functions called here, under their names without "xcb_".
struct XcbLibrary {
  decltype(&::xcb_connect) connect = nullptr;
  decltype(&::xcb_connection_has_error) connection_has_error = nullptr;
  decltype(&::xcb_disconnect) disconnect = nullptr;
  decltype(&::xcb_get_setup) get_setup = nullptr;
  decltype(&::xcb_setup_roots_iterator) setup_roots_iterator = nullptr;
  decltype(&::xcb_generate_id) generate_id = nullptr;
  decltype(&::xcb_flush) flush = nullptr;
  decltype(&::xcb_request_check) request_check = nullptr;
  decltype(&::xcb_poll_for_event) poll_for_event = nullptr;
  decltype(&::xcb_get_extension_data) get_extension_data = nullptr;
  decltype(&::xcb_intern_atom) intern_atom = nullptr;
  decltype(&::xcb_intern_atom_reply) intern_atom_reply = nullptr;
  decltype(&::xcb_get_property) get_property = nullptr;
  decltype(&::xcb_get_property_reply) get_property_reply = nullptr;
  decltype(&::xcb_get_property_value) get_property_value = nullptr;
  decltype(&::xcb_get_property_value_length) get_property_value_length = nullptr;
  decltype(&::xcb_query_tree) query_tree = nullptr;
  decltype(&::xcb_query_tree_reply) query_tree_reply = nullptr;
  decltype(&::xcb_query_tree_children) query_tree_children = nullptr;
  decltype(&::xcb_query_tree_children_length) query_tree_children_length = nullptr;
  decltype(&::xcb_get_window_attributes) get_window_attributes = nullptr;
  decltype(&::xcb_get_window_attributes_reply) get_window_attributes_reply = nullptr;
  decltype(&::xcb_get_geometry) get_geometry = nullptr;
  decltype(&::xcb_get_geometry_reply) get_geometry_reply = nullptr;
  decltype(&::xcb_translate_coordinates) translate_coordinates = nullptr;
  decltype(&::xcb_translate_coordinates_reply) translate_coordinates_reply = nullptr;
  decltype(&::xcb_get_image) get_image = nullptr;
  decltype(&::xcb_get_image_reply) get_image_reply = nullptr;
  decltype(&::xcb_get_image_data) get_image_data = nullptr;
  decltype(&::xcb_get_image_data_length) get_image_data_length = nullptr;
  // libxcb-shm
  decltype(&::xcb_shm_query_version) shm_query_version = nullptr;
  decltype(&::xcb_shm_query_version_reply) shm_query_version_reply = nullptr;
  decltype(&::xcb_shm_attach_checked) shm_attach_checked = nullptr;
  decltype(&::xcb_shm_detach) shm_detach = nullptr;
  decltype(&::xcb_shm_get_image) shm_get_image = nullptr;
  decltype(&::xcb_shm_get_image_reply) shm_get_image_reply = nullptr;
  // libxcb-damage: the extension's identity, and its requests
  xcb_extension_t* damage_id = nullptr;
  decltype(&::xcb_damage_query_version) damage_query_version = nullptr;
  decltype(&::xcb_damage_query_version_reply) damage_query_version_reply = nullptr;
  decltype(&::xcb_damage_create_checked) damage_create_checked = nullptr;
  decltype(&::xcb_damage_destroy) damage_destroy = nullptr;
  decltype(&::xcb_damage_subtract) damage_subtract = nullptr;
  // libxcb-xfixes
  decltype(&::xcb_xfixes_query_version) xfixes_query_version = nullptr;
  decltype(&::xcb_xfixes_query_version_reply) xfixes_query_version_reply = nullptr;
};

const XcbLibrary* xcbLibrary();

}  // namespace tessaran
