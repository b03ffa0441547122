// io <device> tap|press|drag|swipe|key|button|shake|motion|screenshot ...
// ui <device> rotate|appearance|content_size ...
//
// Touch coordinates arrive in the coordinates of the device's window (the
// host maps normalised points into the window's frame); they reach the device
// in points. Without a window the coordinates are the device's points.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "simctl/simctl.h"

namespace tessaran::simctl {
namespace {

// Maps window coordinates to device points as (value - origin) * scale. With a window at x 100
// that is 200 wide and shows 400 points, scaleX is 2 and an input of 150 gives 100. The defaults
// leave a value unchanged, which is what a device without a window file gets.
struct PointMapper {
  double originX = 0, originY = 0, scaleX = 1, scaleY = 1;

  static PointMapper forDevice(const Context& context, const sim::DeviceRecord& device) {
    PointMapper mapper;
    std::ifstream in(context.set.file(device.udid, sim::DeviceFiles::kWindow));
    if (!in) return mapper;
    std::stringstream text;
    text << in.rdbuf();
    try {
      auto frame = json::parse(text.str());
      json::JsonReader reader(frame);
      double width = reader.get<double>("width"), height = reader.get<double>("height");
      double pointsWide = reader.get<double>("widthPoints"), pointsHigh = reader.get<double>("heightPoints");
      // Guards the divisions below; a window without area leaves the mapping at its defaults.
      if (width <= 0 || height <= 0) return mapper;
      mapper.originX = reader.get<double>("x");
      mapper.originY = reader.get<double>("y");
      mapper.scaleX = pointsWide / width;
      mapper.scaleY = pointsHigh / height;
    } catch (const std::exception&) {
      // A window file being rewritten reads as no window.
    }
    return mapper;
  }
  double x(std::int64_t value) const { return (static_cast<double>(value) - originX) * scaleX; }
  double y(std::int64_t value) const { return (static_cast<double>(value) - originY) * scaleY; }
};

// Starts the message for each operation here; callers add whatever fields their type needs before
// deliverToDevice sends it.
json::Json request(std::string type) {
  json::Json object = json::Json::object();
  object["type"] = std::move(type);
  object["source"] = "simctl";
  return object;
}

// Counts only what follows the operation word and throws on a mismatch, so callers may index rest
// below count without checking again.
void expectCount(Arguments arguments, std::size_t count, const std::string& form) {
  if (arguments.size() != count) usage("Usage: simctl io <device> " + form);
}

// Declared early because io calls it; the definition comes in the second unnamed namespace, which
// is the same namespace within one source.
int screenshot(const Context& context, const sim::DeviceRecord& device, Arguments arguments);

}  // namespace

// Checks the two leading arguments, resolves a booted device and then picks the operation. Each
// branch validates its arguments before deliverToDevice, so a usage error sends nothing to the
// device. As the device is resolved first, a bad operation word for a device that is shut down is
// reported as the state error.
int io(const Context& context, Arguments arguments) {
  const auto& deviceArgument = requireArgument(arguments, 0, "device", "io");
  const auto& operation = requireArgument(arguments, 1, "operation", "io");
  auto device = resolveBootedDevice(context, deviceArgument, "perform IO operation");
  // Cannot run past the end, since requireArgument has proved there are at least two arguments.
  auto rest = arguments.subspan(2);
  auto mapper = PointMapper::forDevice(context, device);

  if (operation == "tap" || operation == "press") {
    bool press = operation == "press";
    expectCount(rest, press ? 3 : 2, press ? "press <x> <y> <durationMs>" : "tap <x> <y>");
    // A press is a tap that also carries a duration; a plain tap leaves the field out.
    auto message = request("tap");
    message["x"] = mapper.x(parseInteger(rest[0], "x"));
    message["y"] = mapper.y(parseInteger(rest[1], "y"));
    if (press) {
      auto duration = parseInteger(rest[2], "durationMs");
      if (duration < 0) usage("Invalid durationMs: must not be negative");
      // Milliseconds become fractional seconds: 1500 is sent as 1.5. Zero is accepted, negatives
      // are not.
      message["duration"] = static_cast<double>(duration) / 1000.0;
    }
    deliverToDevice(context, device, message);
  } else if (operation == "drag" || operation == "swipe") {
    expectCount(rest, 5, operation + " <fromX> <fromY> <toX> <toY> <durationMs>");
    auto message = request("swipe");
    // Both words send the type swipe, and this field tells the device which one was asked for.
    message["gesture"] = operation;
    message["xStart"] = mapper.x(parseInteger(rest[0], "fromX"));
    message["yStart"] = mapper.y(parseInteger(rest[1], "fromY"));
    message["xEnd"] = mapper.x(parseInteger(rest[2], "toX"));
    message["yEnd"] = mapper.y(parseInteger(rest[3], "toY"));
    auto duration = parseInteger(rest[4], "durationMs");
    if (duration < 0) usage("Invalid durationMs: must not be negative");
    message["duration"] = static_cast<double>(duration) / 1000.0;
    deliverToDevice(context, device, message);
  } else if (operation == "key") {
    // One argument is text to type; two are a key code and its modifiers.
    if (rest.size() == 1) {
      // A lone number is text as well: "key 13" types the characters 1 and 3, and only a second
      // argument makes it a key code.
      auto message = request("text");
      message["text"] = rest[0];
      deliverToDevice(context, device, message);
    } else if (rest.size() == 2) {
      auto message = request("key");
      auto keyCode = parseInteger(rest[0], "keyCode");
      // Limits the code to what fits in 32 unsigned bits, as parseInteger lets through much larger
      // values.
      if (keyCode < 0 || keyCode > 0xFFFFFFFFLL) usage("Invalid keyCode: out of range");
      message["keyCode"] = keyCode;
      message["modifiers"] = parseInteger(rest[1], "modifiers");
      deliverToDevice(context, device, message);
    } else {
      usage("Usage: simctl io <device> key (<text> | <keyCode> <modifiers>)");
    }
  } else if (operation == "button") {
    expectCount(rest, 1, "button home|lock");
    if (rest[0] != "home" && rest[0] != "lock") usage("Invalid button: \"" + rest[0] + "\" (home or lock)");
    auto message = request("button");
    message["button"] = rest[0];
    deliverToDevice(context, device, message);
  } else if (operation == "shake") {
    expectCount(rest, 0, "shake");
    deliverToDevice(context, device, request("shake"));
  } else if (operation == "motion") {
    // Keeps the whole screen moving (on) or still again (off).
    expectCount(rest, 1, "motion on|off");
    if (rest[0] != "on" && rest[0] != "off") usage("Invalid motion: \"" + rest[0] + "\" (on or off)");
    auto message = request("motion");
    message["on"] = rest[0] == "on";
    deliverToDevice(context, device, message);
  } else if (operation == "screenshot") {
    // Takes pixels from the framebuffer instead of sending a request, so the mapper plays no part.
    return screenshot(context, device, rest);
  } else {
    usage("Unknown io operation: \"" + operation + "\" (tap, press, drag, swipe, key, button, shake, motion, screenshot)");
  }
  return 0;
}

// Changes go to the running device first and into its stored record second. deliverToDevice throws
// when the device does not take a request, and the record then keeps its old value. Called without
// a value, appearance and content_size print the stored setting and send nothing.
int ui(const Context& context, Arguments arguments) {
  const auto& deviceArgument = requireArgument(arguments, 0, "device", "ui");
  const auto& option = requireArgument(arguments, 1, "option", "ui");
  auto device = resolveBootedDevice(context, deviceArgument, "change UI options");
  auto rest = arguments.subspan(2);

  if (option == "rotate") {
    if (rest.size() != 1) usage("Usage: simctl ui <device> rotate portrait|landscapeLeft|landscapeRight|portraitUpsideDown");
    // Parsing rejects unknown names and supplies the enum value for the record, while the device
    // gets the original text.
    auto orientation = fromRaw<SimulatorOrientation>(rest[0]);
    if (!orientation) usage("Invalid orientation: \"" + rest[0] + "\"");
    auto message = request("rotate");
    message["orientation"] = rest[0];
    deliverToDevice(context, device, message);
    updateDevice(context, device.udid, [&](sim::DeviceRecord& record) { record.settings.orientation = *orientation; });
  } else if (option == "appearance") {
    if (rest.empty()) {
      context.out << device.settings.appearance << "\n";
      return 0;
    }
    if (rest.size() != 1 || (rest[0] != "light" && rest[0] != "dark")) usage("Usage: simctl ui <device> appearance [light|dark]");
    auto message = request("appearance");
    message["style"] = rest[0];
    deliverToDevice(context, device, message);
    updateDevice(context, device.udid, [&](sim::DeviceRecord& record) { record.settings.appearance = rest[0]; });
  } else if (option == "content_size") {
    // Ordered from smallest to largest; increment and decrement walk this order by index, so a new
    // category must go in at its place.
    static const std::vector<std::string> categories = {
        "extra-small", "small", "medium", "large", "extra-large", "extra-extra-large", "extra-extra-extra-large",
        "accessibility-medium", "accessibility-large", "accessibility-extra-large",
        "accessibility-extra-extra-large", "accessibility-extra-extra-extra-large"};
    if (rest.empty()) {
      context.out << device.settings.contentSize << "\n";
      return 0;
    }
    if (rest.size() != 1) usage("Usage: simctl ui <device> content_size [<category>|increment|decrement]");
    std::string category = rest[0];
    auto current = std::find(categories.begin(), categories.end(), device.settings.contentSize);
    if (category == "increment" || category == "decrement") {
      // A stored size that is not in the list counts as index 3, large, so this number must follow
      // a change to the list. Clamping stops at the ends: from large, increment gives index 4,
      // extra-large; from index 11, the last, it computes 12 and stays at 11.
      auto index = current == categories.end() ? 3 : current - categories.begin();
      index = std::clamp<std::ptrdiff_t>(index + (category == "increment" ? 1 : -1), 0,
                                         static_cast<std::ptrdiff_t>(categories.size()) - 1);
      category = categories[static_cast<std::size_t>(index)];
    } else if (std::find(categories.begin(), categories.end(), category) == categories.end()) {
      usage("Invalid content size category: \"" + category + "\"");
    }
    // By now increment and decrement have become a category name, so neither the device nor the
    // record sees the step words.
    auto message = request("contentSize");
    message["category"] = category;
    deliverToDevice(context, device, message);
    updateDevice(context, device.udid, [&](sim::DeviceRecord& record) { record.settings.contentSize = category; });
  } else {
    usage("Unknown ui option: \"" + option + "\" (rotate, appearance, content_size)");
  }
  return 0;
}

namespace {

// Reads the options, captures the PNG, then writes it to context.out for "-" or else to a file.
// Options may come before or after the destination, and a repeated --type takes the last value.
int screenshot(const Context& context, const sim::DeviceRecord& device, Arguments arguments) {
  std::string type = "png";
  std::string destination;
  for (const auto& argument : arguments) {
    if (argument.rfind("--type=", 0) == 0) {
      type = argument.substr(7);
    } else if (argument.rfind("--", 0) == 0 && argument != "-") {
      usage("Unknown screenshot option: \"" + argument + "\"");
    } else if (destination.empty()) {
      destination = argument;
    } else {
      usage("Usage: simctl io <device> screenshot [--type=png] <file or ->");
    }
  }
  if (destination.empty()) usage("Usage: simctl io <device> screenshot [--type=png] <file or ->");
  if (type != "png") usage("Unsupported screenshot type: \"" + type + "\" (the stand-in writes png)");
  // Captured before the destination is opened, since opening truncates it: a failed capture leaves
  // an existing file as it was.
  std::string png = screenshotPng(context, device);
  if (destination == "-") {
    // Writes the bytes with no message around them, so the output can be piped as a PNG.
    context.out.write(png.data(), static_cast<std::streamsize>(png.size()));
    return 0;
  }
  std::ofstream file(destination, std::ios::binary | std::ios::trunc);
  if (!file) simError("Unable to write screenshot to " + destination, 2);
  file.write(png.data(), static_cast<std::streamsize>(png.size()));
  if (!file) simError("Unable to write screenshot to " + destination, 2);
  // Goes to err, which keeps out free for data.
  context.err << "Wrote screenshot to: " << destination << "\n";
  return 0;
}

}  // namespace

}  // namespace tessaran::simctl
