/*
 * Fills one table of function pointers from libxcb and its SHM, DAMAGE and XFIXES companions,
 * looked up by name at run time instead of being linked. xcbLibrary() opens the core library
 * through openedOnce, whose callback resolves the core names first and then opens each extension
 * library in turn. Every step returns a bool joined by &&, so the first missing library or name
 * ends the work and leaves the remaining fields null. A half-filled table therefore counts as a
 * failure as a whole.
 */
#include "platform/x11/xcb_library.h"

#include <string>

#include "base/dynamic_library/dynamic_library.h"

namespace tessaran {
namespace {

bool resolveCore(const DynamicLibrary& library, XcbLibrary& xcb) {
  // Each name is paired by hand with its field. A field added to XcbLibrary needs its own line
  // here or in the matching extension function; without one it stays nullptr although resolving
  // succeeds, and the first call through it crashes.
  return library.resolve("xcb_connect", xcb.connect) &&
         library.resolve("xcb_connection_has_error", xcb.connection_has_error) &&
         library.resolve("xcb_disconnect", xcb.disconnect) && library.resolve("xcb_get_setup", xcb.get_setup) &&
         library.resolve("xcb_setup_roots_iterator", xcb.setup_roots_iterator) &&
         library.resolve("xcb_generate_id", xcb.generate_id) && library.resolve("xcb_flush", xcb.flush) &&
         library.resolve("xcb_request_check", xcb.request_check) &&
         library.resolve("xcb_poll_for_event", xcb.poll_for_event) &&
         library.resolve("xcb_get_extension_data", xcb.get_extension_data) &&
         library.resolve("xcb_intern_atom", xcb.intern_atom) &&
         library.resolve("xcb_intern_atom_reply", xcb.intern_atom_reply) &&
         library.resolve("xcb_get_property", xcb.get_property) &&
         library.resolve("xcb_get_property_reply", xcb.get_property_reply) &&
         library.resolve("xcb_get_property_value", xcb.get_property_value) &&
         library.resolve("xcb_get_property_value_length", xcb.get_property_value_length) &&
         library.resolve("xcb_query_tree", xcb.query_tree) &&
         library.resolve("xcb_query_tree_reply", xcb.query_tree_reply) &&
         library.resolve("xcb_query_tree_children", xcb.query_tree_children) &&
         library.resolve("xcb_query_tree_children_length", xcb.query_tree_children_length) &&
         library.resolve("xcb_get_window_attributes", xcb.get_window_attributes) &&
         library.resolve("xcb_get_window_attributes_reply", xcb.get_window_attributes_reply) &&
         library.resolve("xcb_get_geometry", xcb.get_geometry) &&
         library.resolve("xcb_get_geometry_reply", xcb.get_geometry_reply) &&
         library.resolve("xcb_translate_coordinates", xcb.translate_coordinates) &&
         library.resolve("xcb_translate_coordinates_reply", xcb.translate_coordinates_reply) &&
         library.resolve("xcb_get_image", xcb.get_image) &&
         library.resolve("xcb_get_image_reply", xcb.get_image_reply) &&
         library.resolve("xcb_get_image_data", xcb.get_image_data) &&
         library.resolve("xcb_get_image_data_length", xcb.get_image_data_length);
}

bool resolveShm(const DynamicLibrary& library, XcbLibrary& xcb) {
  // The attach is the checked variant, so a refusal by the server can be collected with
  // request_check from the core table.
  return library.resolve("xcb_shm_query_version", xcb.shm_query_version) &&
         library.resolve("xcb_shm_query_version_reply", xcb.shm_query_version_reply) &&
         library.resolve("xcb_shm_attach_checked", xcb.shm_attach_checked) &&
         library.resolve("xcb_shm_detach", xcb.shm_detach) && library.resolve("xcb_shm_get_image", xcb.shm_get_image) &&
         library.resolve("xcb_shm_get_image_reply", xcb.shm_get_image_reply);
}

bool resolveDamage(const DynamicLibrary& library, XcbLibrary& xcb) {
  // xcb_damage_id is a data object, not a function: its address is what get_extension_data takes
  // to look the extension up on a connection.
  return library.resolve("xcb_damage_id", xcb.damage_id) &&
         library.resolve("xcb_damage_query_version", xcb.damage_query_version) &&
         library.resolve("xcb_damage_query_version_reply", xcb.damage_query_version_reply) &&
         library.resolve("xcb_damage_create_checked", xcb.damage_create_checked) &&
         library.resolve("xcb_damage_destroy", xcb.damage_destroy) &&
         library.resolve("xcb_damage_subtract", xcb.damage_subtract);
}

bool resolveXfixes(const DynamicLibrary& library, XcbLibrary& xcb) {
  // The version query is the only XFIXES request in the table.
  return library.resolve("xcb_xfixes_query_version", xcb.xfixes_query_version) &&
         library.resolve("xcb_xfixes_query_version_reply", xcb.xfixes_query_version_reply);
}

// An extension's library, opened beside libxcb (on which it depends), and its functions.
bool resolveExtension(const char* fileName, bool (*resolveAll)(const DynamicLibrary&, XcbLibrary&), XcbLibrary& xcb) {
  std::string failure;
  // The text in `failure` is dropped, so the caller learns only that the extension failed. The
  // pointers stored in `xcb` outlive this local handle, so they need the library to remain mapped
  // after it is gone.
  const auto library = DynamicLibrary::open(fileName, failure);
  return library && resolveAll(*library, xcb);
}

}  // namespace

const XcbLibrary* xcbLibrary() {
  return openedOnce<XcbLibrary>("libxcb.so.1", [](const DynamicLibrary& library, XcbLibrary& xcb) {
    // All three extension libraries are required on this machine, even if the server offers none
    // of the extensions: without libxcb-damage.so.0, for example, the callback returns false
    // although the core resolved.
    return resolveCore(library, xcb) && resolveExtension("libxcb-shm.so.0", resolveShm, xcb) &&
           resolveExtension("libxcb-damage.so.0", resolveDamage, xcb) &&
           resolveExtension("libxcb-xfixes.so.0", resolveXfixes, xcb);
  });
}

}  // namespace tessaran
