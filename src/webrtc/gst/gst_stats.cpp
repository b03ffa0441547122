/*
 * Turns a webrtcbin stats reply, a structure whose fields are themselves structures, into an
 * RtcStatsReport. statsReport walks the outer fields, names each entry's type through typeName and
 * converts its members through valueOf, then passes the raw report with the media figures to
 * normalizedWebrtcbinStats.
 */
#include "webrtc/gst/gst_stats.h"

namespace tessaran::gst {
namespace {

// The enum's number is the index, so the order of the table matters: 11 gives candidate-pair.
// Numbers below 1 or above 14 give an empty name instead of reading outside the array.
const char* typeName(int type) {
  static const char* names[] = {"",          "codec",           "inbound-rtp",    "outbound-rtp",     "remote-inbound-rtp",
                                "remote-outbound-rtp", "csrc", "peer-connection", "data-channel", "stream",
                                "transport", "candidate-pair", "local-candidate", "remote-candidate", "certificate"};
  if (type < 1 || type >= static_cast<int>(std::size(names))) return "";
  return names[type];
}

std::optional<RtcStatsValue> valueOf(const GValue* value) {
  const GType type = G_VALUE_TYPE(value);
  if (type == G_TYPE_INT) return RtcStatsValue(std::int64_t{g_value_get_int(value)});
  if (type == G_TYPE_UINT) return RtcStatsValue(std::int64_t{g_value_get_uint(value)});
  if (type == G_TYPE_INT64) return RtcStatsValue(std::int64_t{g_value_get_int64(value)});
  if (type == G_TYPE_UINT64) return RtcStatsValue(static_cast<std::int64_t>(g_value_get_uint64(value)));
  if (type == G_TYPE_DOUBLE) return RtcStatsValue(g_value_get_double(value));
  if (type == G_TYPE_FLOAT) return RtcStatsValue(static_cast<double>(g_value_get_float(value)));
  if (type == G_TYPE_BOOLEAN) return RtcStatsValue(g_value_get_boolean(value) != FALSE);
  if (type == G_TYPE_STRING) {
    // A string GValue may hold NULL, from which std::string must not be built.
    const char* text = g_value_get_string(value);
    return RtcStatsValue(std::string(text ? text : ""));
  }
  // Each enum is registered as its own GType, so this tests the kind of type, not equality. The
  // result is the value's nick, copied before the class reference is released; a number the enum
  // does not define gives nullopt.
  if (G_TYPE_IS_ENUM(type)) {
    GEnumClass* enumClass = static_cast<GEnumClass*>(g_type_class_ref(type));
    GEnumValue* found = g_enum_get_value(enumClass, g_value_get_enum(value));
    std::optional<RtcStatsValue> result;
    if (found) result = RtcStatsValue(std::string(found->value_nick));
    g_type_class_unref(enumClass);
    return result;
  }
  return std::nullopt;
}

}  // namespace

RtcStatsReport statsReport(const GstStructure* reply, const MediaFigures& figures) {
  RtcStatsReport raw;
  // A null reply counts as no fields, so an empty report still goes through normalisation.
  const int count = reply ? gst_structure_n_fields(reply) : 0;
  for (int index = 0; index < count; ++index) {
    const char* fieldName = gst_structure_nth_field_name(reply, index);
    const GValue* field = gst_structure_get_value(reply, fieldName);
    if (!field || G_VALUE_TYPE(field) != GST_TYPE_STRUCTURE) continue;
    const GstStructure* stat = gst_value_get_structure(field);
    RtcStats entry;
    entry.id = fieldName;
    GstWebRTCStatsType type = static_cast<GstWebRTCStatsType>(0);
    // When the field is missing or of another type, entry.type keeps its default and the entry is
    // still reported.
    if (gst_structure_get(stat, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) entry.type = typeName(type);
    const int members = gst_structure_n_fields(stat);
    for (int member = 0; member < members; ++member) {
      const char* name = gst_structure_nth_field_name(stat, member);
      // Already held in entry.type; without this skip valueOf would add it again as an enum nick.
      if (std::string_view(name) == "type") continue;
      if (auto value = valueOf(gst_structure_get_value(stat, name))) entry.values.insert_or_assign(name, *value);
    }
    raw.statistics.insert_or_assign(entry.id, std::move(entry));
  }
  return normalizedWebrtcbinStats(raw, figures);
}

}  // namespace tessaran::gst
