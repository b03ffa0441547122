#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <gmock/gmock.h>

#include "platform/process/child_process.h"
#include "standin_fixture.h"

namespace tessaran::testing {
namespace {

using ::testing::HasSubstr;

// A private X server for one test, on a display number it picks itself.
class XvfbServer {
 public:
  static std::optional<XvfbServer> start() {
    XvfbServer server;
    server.process_ = std::make_shared<ChildProcess>(ChildProcess::spawn({.executablePath = "/usr/bin/Xvfb",
                                           .arguments = {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                                           .standardError = ChildProcessOptions::Output::null}));
    std::string number;
    pollfd descriptor{.fd = server.process_->standardOutput(), .events = POLLIN, .revents = 0};
    while (number.find('\n') == std::string::npos && ::poll(&descriptor, 1, 10000) > 0) {
      char chunk[32];
      ssize_t count = ::read(descriptor.fd, chunk, sizeof chunk);
      if (count <= 0) break;
      number.append(chunk, static_cast<std::size_t>(count));
    }
    if (number.find('\n') == std::string::npos) return std::nullopt;
    server.display_ = ":" + number.substr(0, number.find('\n'));
    return server;
  }
  const std::string& display() const { return display_; }

 private:
  XvfbServer() = default;
  std::shared_ptr<ChildProcess> process_;  // killed and reaped with the last copy
  std::string display_;
};

std::string property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t atom) {
  auto cookie = xcb_get_property(connection, 0, window, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
  auto* reply = xcb_get_property_reply(connection, cookie, nullptr);
  if (reply == nullptr) return {};
  std::string value(static_cast<const char*>(xcb_get_property_value(reply)),
                    static_cast<std::size_t>(xcb_get_property_value_length(reply)));
  std::free(reply);
  return value;
}

struct FoundWindow {
  std::string title;
  std::string windowClass;
};

std::vector<FoundWindow> simulatorWindows(const std::string& display) {
  std::vector<FoundWindow> found;
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(connection)) {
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
  ASSERT_EQ(run("/usr/bin/xcrun", {"simctl", "boot", udid}, environment).status, 0);

  // The window's frame appears once the server has placed it.
  auto frameFile = set().file(udid, sim::DeviceFiles::kWindow);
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
  ASSERT_EQ(run("/usr/bin/xcrun", {"simctl", "io", udid, "tap", std::to_string(x), std::to_string(y)}, environment).status, 0);
  std::ifstream events(set().file(udid, sim::DeviceFiles::kEvents));
  std::string line;
  std::getline(events, line);
  auto tap = json::parse(line);
  EXPECT_EQ(tap["x"], 30.0);
  EXPECT_EQ(tap["y"], 40.0);

  ASSERT_EQ(simctl({"shutdown", udid}).status, 0);
  EXPECT_TRUE(simulatorWindows(server->display()).empty());
  EXPECT_FALSE(std::filesystem::exists(frameFile));
}

}  // namespace
}  // namespace tessaran::testing
