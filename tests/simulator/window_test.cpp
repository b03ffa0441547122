#include <unistd.h>
#include <xcb/xcb.h>

#include <gmock/gmock.h>

#include "standin_fixture.h"
#include "support/xvfb_server.h"

namespace tessaran::testing {
namespace {

using ::testing::HasSubstr;

// Reads up to 1024 four-byte units, so 4096 bytes, of a property of any type. A failed request and
// an unset property both give an empty string.
std::string property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t atom) {
  auto cookie = xcb_get_property(connection, 0, window, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
  auto* reply = xcb_get_property_reply(connection, cookie, nullptr);
  if (reply == nullptr) return {};
  // Built from the reported length, since X properties need not end in a NUL and WM_CLASS has one
  // in its middle.
  std::string value(static_cast<const char*>(xcb_get_property_value(reply)),
                    static_cast<std::size_t>(xcb_get_property_value_length(reply)));
  std::free(reply);
  return value;
}

struct FoundWindow {
  std::string title;
  std::string windowClass;
};

// Looks only at direct children of the root window, and leaves out those without a usable
// WM_CLASS. The list is also empty when the display cannot be reached.
std::vector<FoundWindow> simulatorWindows(const std::string& display) {
  std::vector<FoundWindow> found;
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(connection)) {
    // xcb_connect returns an object even on failure, and it still has to be released.
    xcb_disconnect(connection);
    return found;
  }
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  auto* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
  if (tree != nullptr) {
    auto* children = xcb_query_tree_children(tree);
    for (int index = 0; index < xcb_query_tree_children_length(tree); ++index) {
      std::string windowClass = property(connection, children[index], XCB_ATOM_WM_CLASS);
      // WM_CLASS is "instance\0class\0".
      auto separator = windowClass.find('\0');
      if (separator == std::string::npos) continue;
      // For "a\0b\0" the separator is at 1, the rest is "b\0", and dropping the last NUL leaves
      // "b".
      std::string className = windowClass.substr(separator + 1);
      if (!className.empty() && className.back() == '\0') className.pop_back();
      found.push_back({property(connection, children[index], XCB_ATOM_WM_NAME), className});
    }
    std::free(tree);
  }
  xcb_disconnect(connection);
  return found;
}

class DeviceWindow : public StandInToolchain {};

TEST_F(DeviceWindow, ShowsAWindowTheHostCanMatchAndMapsWindowCoordinates) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed: the device window is not tested";
  auto server = XvfbServer::start();
  if (!server) GTEST_SKIP() << "Xvfb did not start: the device window is not tested";

  auto udid = create("Window Phone");
  auto environment = this->environment();
  environment["DISPLAY"] = server->display();
  // Not the fixture's boot(): that one runs without DISPLAY.
  ASSERT_EQ(run("/usr/bin/xcrun", {"simctl", "boot", udid}, environment).status, 0);

  // The window's frame appears once the server has placed it.
  auto frameFile = set().file(udid, sim::DeviceFiles::kWindow);
  // Polls every 10 ms, 200 times at most, so about two seconds.
  for (int attempt = 0; attempt < 200 && !std::filesystem::exists(frameFile); ++attempt) usleep(10000);
  ASSERT_TRUE(std::filesystem::exists(frameFile));
  auto frame = json::parse(readFile(frameFile));
  EXPECT_EQ(frame["width"], 120.0);  // 240 pixels at scale 2
  EXPECT_EQ(frame["height"], 240.0);

  auto windows = simulatorWindows(server->display());
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].windowClass, "com.apple.iphonesimulator");
  EXPECT_THAT(windows[0].title, HasSubstr("Window Phone"));
  EXPECT_THAT(windows[0].title, HasSubstr("iOS 18.2"));

  // simctl takes coordinates in the window's frame, as the host maps them.
  int x = static_cast<int>(frame["x"].get<double>()) + 30, y = static_cast<int>(frame["y"].get<double>()) + 40;
  // With a frame at x 100, y 50 the tap goes out as 130, 90 and must be recorded as 30, 40.
  ASSERT_EQ(run("/usr/bin/xcrun", {"simctl", "io", udid, "tap", std::to_string(x), std::to_string(y)}, environment).status, 0);
  std::ifstream events(set().file(udid, sim::DeviceFiles::kEvents));
  std::string line;
  // Only the first line is read, so the tap has to be the first event recorded.
  std::getline(events, line);
  auto tap = json::parse(line);
  EXPECT_EQ(tap["x"], 30.0);
  EXPECT_EQ(tap["y"], 40.0);

  ASSERT_EQ(simctl({"shutdown", udid}).status, 0);
  // Checked without polling: the window must be gone by the time the shutdown command returns.
  EXPECT_TRUE(simulatorWindows(server->display()).empty());
  EXPECT_FALSE(std::filesystem::exists(frameFile));
}

}  // namespace
}  // namespace tessaran::testing
