/*
 * Turns the payloads of input commands into JSON and back. Each decode fills a new record through
 * the reader, and the matching encode hands the same keys to the writer, so a key has to change on
 * both sides together. Drag and swipe share one pair of templates, and the multi-touch batch holds
 * whole TouchEvent records, so a change to TouchEvent's keys changes the batch as well. Nothing is
 * kept between calls.
 */
#include "models/input_payloads.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace tessaran {

// Force is the one member read with optional: when absent it stays nullopt, which is not the same
// as a force of 0. Phase and kind travel as raw text, so Phase::ended is "ended" here but 3 in the
// binary touch frame.
TouchEvent TouchEvent::decode(const json::JsonReader& r) {
  TouchEvent event;
  event.id = r.get<std::int64_t>("id");
  event.phase = r.get<Phase>("phase");
  event.x = r.get<double>("x");
  event.y = r.get<double>("y");
  event.force = r.optional<double>("force");
  event.kind = r.get<Kind>("kind");
  event.timestampMs = r.get<double>("timestampMs");
  return event;
}

void TouchEvent::encode(json::JsonWriter& w) const {
  w.set("id", id);
  w.set("phase", phase);
  w.set("x", x);
  w.set("y", y);
  w.set("force", force);
  w.set("kind", kind);
  w.set("timestampMs", timestampMs);
}

// The braces fill the members by position. Swapping x and y in the struct would still compile, but
// would exchange the two coordinates.
TapPayload TapPayload::decode(const json::JsonReader& r) { return {r.get<double>("x"), r.get<double>("y")}; }
void TapPayload::encode(json::JsonWriter& w) const {
  w.set("x", x);
  w.set("y", y);
}

PressPayload PressPayload::decode(const json::JsonReader& r) {
  PressPayload payload;
  payload.x = r.get<double>("x");
  payload.y = r.get<double>("y");
  payload.durationMs = r.get<std::int64_t>("durationMs");
  return payload;
}
void PressPayload::encode(json::JsonWriter& w) const {
  w.set("x", x);
  w.set("y", y);
  w.set("durationMs", durationMs);
}

namespace {
// The caller names the stroke type, because it appears only in the return type and cannot be
// deduced. A type used here needs members with exactly these names.
template <class Stroke>
Stroke decodeStroke(const json::JsonReader& r) {
  Stroke stroke;
  stroke.fromX = r.get<double>("fromX");
  stroke.fromY = r.get<double>("fromY");
  stroke.toX = r.get<double>("toX");
  stroke.toY = r.get<double>("toY");
  stroke.durationMs = r.get<std::int64_t>("durationMs");
  return stroke;
}
template <class Stroke>
void encodeStroke(const Stroke& stroke, json::JsonWriter& w) {
  w.set("fromX", stroke.fromX);
  w.set("fromY", stroke.fromY);
  w.set("toX", stroke.toX);
  w.set("toY", stroke.toY);
  w.set("durationMs", stroke.durationMs);
}
}  // namespace

DragPayload DragPayload::decode(const json::JsonReader& r) { return decodeStroke<DragPayload>(r); }
void DragPayload::encode(json::JsonWriter& w) const { encodeStroke(*this, w); }
SwipePayload SwipePayload::decode(const json::JsonReader& r) { return decodeStroke<SwipePayload>(r); }
void SwipePayload::encode(json::JsonWriter& w) const { encodeStroke(*this, w); }

TextPayload TextPayload::decode(const json::JsonReader& r) { return {r.get<std::string>("text")}; }
void TextPayload::encode(json::JsonWriter& w) const { w.set("text", text); }

// Modifiers is required just like keyCode, so a sender includes it even when it is 0.
KeyPayload KeyPayload::decode(const json::JsonReader& r) {
  KeyPayload payload;
  payload.keyCode = r.get<std::int64_t>("keyCode");
  payload.modifiers = r.get<std::int64_t>("modifiers");
  return payload;
}
void KeyPayload::encode(json::JsonWriter& w) const {
  w.set("keyCode", keyCode);
  w.set("modifiers", modifiers);
}

RotatePayload RotatePayload::decode(const json::JsonReader& r) {
  return {r.get<SimulatorOrientation>("orientation")};
}
void RotatePayload::encode(json::JsonWriter& w) const { w.set("orientation", orientation); }

// One frameSeq covers the whole list; the events carry none of their own.
MultiTouchPayload MultiTouchPayload::decode(const json::JsonReader& r) {
  MultiTouchPayload payload;
  payload.events = r.get<std::vector<TouchEvent>>("events");
  payload.frameSeq = r.get<std::uint64_t>("frameSeq");
  return payload;
}
void MultiTouchPayload::encode(json::JsonWriter& w) const {
  w.set("events", events);
  w.set("frameSeq", frameSeq);
}

PointerPayload PointerPayload::decode(const json::JsonReader& r) {
  PointerPayload payload;
  payload.x = r.get<double>("x");
  payload.y = r.get<double>("y");
  payload.frameSeq = r.get<std::uint64_t>("frameSeq");
  return payload;
}
void PointerPayload::encode(json::JsonWriter& w) const {
  w.set("x", x);
  w.set("y", y);
  w.set("frameSeq", frameSeq);
}

// Scrolling reuses the touch phases, so a change to TouchEvent::Phase or its raw texts changes
// this message too.
PointerScrollPayload PointerScrollPayload::decode(const json::JsonReader& r) {
  PointerScrollPayload payload;
  payload.x = r.get<double>("x");
  payload.y = r.get<double>("y");
  payload.deltaX = r.get<double>("deltaX");
  payload.deltaY = r.get<double>("deltaY");
  payload.phase = r.get<TouchEvent::Phase>("phase");
  return payload;
}
void PointerScrollPayload::encode(json::JsonWriter& w) const {
  w.set("x", x);
  w.set("y", y);
  w.set("deltaX", deltaX);
  w.set("deltaY", deltaY);
  w.set("phase", phase);
}

}  // namespace tessaran
