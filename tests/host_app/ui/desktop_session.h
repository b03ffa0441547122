// desktop_session.h: a private desktop for the end-to-end tests of the
// desktop app `tessaran`, and the hands and eyes a test uses on it from
// outside the app, as an owner's desktop and an assistive technology do.
//
// - DesktopSession: a private X server (Xvfb) and a private D-Bus session
//   bus, which also serves as the accessibility (AT-SPI) bus, with a
//   StatusNotifierWatcher and an org.a11y.Bus of the test's own, so the app's
//   tray icon and its accessibility bridge come here. launch() gives the environment that puts `tessaran` on it.
// - TrayMenu: the tray's menu read and clicked over com.canonical.dbusmenu.
// - AccessibleApp: the app's windows through Qt's AT-SPI bridge: names and
//   roles, texts, press actions, text entry.
// - X11Input / grabWindow: keys pressed through XTest; a window's pixels.
//
//   auto session = DesktopSession::start(temp.path(), skipReason);
//   if (!session) GTEST_SKIP() << skipReason;
//   HostProcess app = HostProcess::start(folders, {...}, session->launch());
//   auto ui = session->accessibleApp();
//   ui->waitFor(named("Step 1 of 3"));
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QImage>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "models/pairing_qr_payload.h"
#include "platform/process/child_process.h"
#include "support/host_process.h"
#include "support/xvfb_server.h"

namespace tessaran::testing {

// The windows' titles, by which the end-to-end tests find them.
inline constexpr const char* kMainWindow = "Tessaran Host";
inline constexpr const char* kSettingsWindow = "Settings";

// Generous: only a guard against a hang, never a measure.
inline constexpr auto kDesktopLimit = std::chrono::seconds(45);

// A session bus of the test's own; killed and reaped with the last copy.
class PrivateSessionBus {
 public:
  static std::optional<PrivateSessionBus> start(const std::filesystem::path& folder);
  const std::string& address() const { return address_; }
  // "running", or how the daemon ended.
  std::string state() const;

 private:
  PrivateSessionBus() = default;
  std::shared_ptr<ChildProcess> process_;
  std::string address_;
};

// The StatusNotifierWatcher a desktop's tray host runs: it only records who
// registered an item. It lives on a thread of its own, so it answers the app
// while the test waits.
class StatusNotifierWatcher : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

 public:
  bool isHostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList items() const;

  // The item's bus name and object path, once it registered.
  std::optional<std::pair<QString, QString>> waitForItem();

 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& service);
  void RegisterStatusNotifierHost(const QString&) {}

 private:
  mutable std::mutex mutex_;
  std::condition_variable registered_;
  std::optional<std::pair<QString, QString>> item_;
};

// What a desktop's at-spi-bus-launcher answers on the session bus: where the
// accessibility bus is. Here it is the session bus itself. Qt's bridge finds
// the bus this way once the name is there; Qt 6.4 misses its own start when
// given the address in AT_SPI_BUS_ADDRESS instead.
class AccessibilityBusLauncher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.a11y.Bus")

 public:
  explicit AccessibilityBusLauncher(QString address) : address_(std::move(address)) {}

 public Q_SLOTS:
  QString GetAddress() const { return address_; }

 private:
  QString address_;
};

struct MenuItem {
  int id = 0;
  // As a tray host shows it: "__" reads "_", any other "_" (the access key's mark) is hidden.
  std::string label;
  bool enabled = true;
};

// The tray's icon as a tray host reads it: the theme icon's name, or the
// pictures themselves (StatusNotifierItem's IconName and IconPixmap).
struct TrayIconLook {
  std::string name;
  // Each picture's width, height and ARGB32 bytes, in the order given.
  std::vector<std::tuple<int, int, QByteArray>> pictures;
  bool operator==(const TrayIconLook&) const = default;
};

// The tray's menu as a tray host reads it (hidden items left out).
class TrayMenu {
 public:
  TrayMenu(QDBusConnection connection, QString service, QString menuPath)
      : connection_(std::move(connection)), service_(std::move(service)), path_(std::move(menuPath)) {}

  std::vector<MenuItem> items() const;
  // The first item whose label `matches`, once the menu shows one; nothing after the limit.
  std::optional<MenuItem> waitFor(const std::function<bool(const std::string&)>& matches) const;
  bool click(const std::string& label) const;
  std::string dump() const;

 private:
  QDBusConnection connection_;
  QString service_;
  QString path_;
};

// One object of the app's accessibility tree, as AT-SPI shows it.
struct AccessibleNode {
  QString path;
  std::string name;
  std::string role;  // AT-SPI's role name: "push button", "label", "text", "frame"...
  std::string description;
  // AT-SPI's role number (GetRole), what a screen reader acts on: 61 text, 40 password text...
  std::uint32_t roleCode = 0;
};

// AT-SPI's role numbers the tests name.
inline constexpr std::uint32_t kRolePasswordText = 40;
inline constexpr std::uint32_t kRoleText = 61;

// The app's accessible objects on the accessibility bus (Qt's AT-SPI bridge).
class AccessibleApp {
 public:
  AccessibleApp(QDBusConnection connection, QString service)
      : connection_(std::move(connection)), service_(std::move(service)) {}

  // Every object of the tree, depth first; with `window`, only those of the
  // top-level window of that name (its frame included).
  std::vector<AccessibleNode> nodes(const std::optional<std::string>& window = {}) const;
  // The names of the top-level windows on screen.
  std::vector<std::string> windows() const;
  // The first object that `matches`, once there is one; nothing after the limit.
  std::optional<AccessibleNode> waitFor(const std::function<bool(const AccessibleNode&)>& matches,
                                        const std::optional<std::string>& window = {}) const;
  // Waits until nothing matches; false when something still does after the limit.
  bool waitForNone(const std::function<bool(const AccessibleNode&)>& matches,
                   const std::optional<std::string>& window = {}) const;

  // The object's text (org.a11y.atspi.Text), all of it.
  std::optional<std::string> text(const AccessibleNode& node) const;
  // The names of its actions (org.a11y.atspi.Action).
  std::vector<std::string> actions(const AccessibleNode& node) const;
  // Runs its press action (org.a11y.atspi.Action), as a screen reader's
  // "activate". Qt 6.4 runs it only where the item declares
  // Accessible.onPressAction; a plain button needs clickOn() below.
  bool press(const AccessibleNode& node) const;
  // Presses the first object that `matches` once one is there and takes the
  // press (a view may rebuild an object between a look and a press).
  bool press(const std::function<bool(const AccessibleNode&)>& matches,
             const std::optional<std::string>& window = {}) const;
  // Replaces its text (org.a11y.atspi.EditableText).
  bool setText(const AccessibleNode& node, const std::string& text) const;
  // Its rectangle on the screen (org.a11y.atspi.Component): x, y, width, height.
  std::optional<std::array<int, 4>> extents(const AccessibleNode& node) const;
  // Whether AT-SPI reports it enabled (sensitive).
  bool enabled(const AccessibleNode& node) const;
  // Whether it has the keyboard focus (AT-SPI's focused state).
  bool focused(const AccessibleNode& node) const;
  // Whether AT-SPI reports it selected (a shown tab, a chosen row or segment).
  bool selected(const AccessibleNode& node) const;
  // Whether AT-SPI reports it checked (a ticked box, a chosen radio button).
  bool checked(const AccessibleNode& node) const;

  std::string dump(const std::optional<std::string>& window = {}) const;

 private:
  // AT-SPI's state types this uses.
  static constexpr int kStateChecked = 4;
  static constexpr int kStateFocused = 12;
  static constexpr int kStateSelected = 23;
  static constexpr int kStateSensitive = 24;
  static constexpr int kStateVisible = 30;
  void collect(const QString& path, std::vector<AccessibleNode>& into, int depth) const;
  bool hasState(const QString& path, int state) const;

  QDBusConnection connection_;
  QString service_;
};

// Matchers for AccessibleApp::waitFor.
std::function<bool(const AccessibleNode&)> named(std::string name);
std::function<bool(const AccessibleNode&)> namedStartingWith(std::string prefix);
std::function<bool(const AccessibleNode&)> button(std::string name);

// A private desktop with a tray host and an accessibility bus (above).
class DesktopSession {
 public:
  // Nothing, with the reason in `skipReason`, when Xvfb or dbus-daemon are
  // missing or did not start.
  static std::unique_ptr<DesktopSession> start(const std::filesystem::path& folder, std::string& skipReason);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  const std::string& display() const { return display_.display(); }
  const std::string& busAddress() const { return bus_.address(); }
  QDBusConnection& connection() { return connection_; }

  // What runs `tessaran` on this desktop in place of tessaran-host: the X
  // display, the session bus, accessibility on, the software renderer.
  HostProcess::Launch launch(std::map<std::string, std::string> extraEnvironment = {}) const;

  // The tray menu of the app, once its icon registered.
  std::optional<TrayMenu> trayMenu();
  // Clicks the tray's icon as a tray host passes a left click on (the item's
  // Activate at that point of the screen); false when the item never
  // registered or the call failed.
  bool clickTrayIcon(int x, int y);
  // The tray's icon once it `matches`, after its item registered; nothing after the limit.
  std::optional<TrayIconLook> waitForTrayIcon(const std::function<bool(const TrayIconLook&)>& matches);
  // The app's accessibility tree, once its bridge is on the bus. Each call
  // looks afresh (a restarted app has a new bus name).
  std::optional<AccessibleApp> accessibleApp();
  // Every connection on the bus with what its accessibility root answers (its
  // window count or the error): why accessibleApp() found no app.
  std::string describeAccessibilityBus();

 private:
  DesktopSession(XvfbServer display, PrivateSessionBus bus);
  // The unique names of the bus's connections other than this test's (an
  // app's accessibility bridge is one of them); empty, with `failure` set,
  // when the bus would not list them.
  QStringList otherConnections(QString* failure = nullptr) const;

  XvfbServer display_;
  PrivateSessionBus bus_;
  QDBusConnection connection_;
  QThread watcherThread_;
  std::unique_ptr<StatusNotifierWatcher> watcher_;
  std::unique_ptr<AccessibilityBusLauncher> launcher_;
};

// Keys and clicks on an X display through XTest, as a keyboard and a mouse would press them.
class X11Input {
 public:
  // Nothing when the display or its XTest extension is missing.
  static std::unique_ptr<X11Input> connect(const std::string& display);
  ~X11Input();
  X11Input(const X11Input&) = delete;
  X11Input& operator=(const X11Input&) = delete;

  // Presses and releases the key of that keysym (0xff0d: Return); false when no key has it.
  bool tap(std::uint32_t keysym);
  bool pressReturn() { return tap(0xff0d); }
  // Clicks the left button at that point of the screen.
  void click(int x, int y);
  // Turns the wheel `notches` steps with the pointer at that point: down
  // (towards the end of a page) when positive, up when negative.
  void scroll(int x, int y, int notches);
  // Types printable ASCII text into the focused window, with Shift where a
  // character needs it; false when a character has no key.
  bool type(const std::string& text);

 private:
  struct Connection;
  explicit X11Input(std::unique_ptr<Connection> connection);
  // The key and whether Shift gives the keysym on it; nothing when no key has it.
  std::optional<std::pair<std::uint8_t, bool>> keyFor(std::uint32_t keysym);
  void send(std::uint8_t type, std::uint8_t keycode);
  void sync();
  std::unique_ptr<Connection> connection_;
};

// Clicks the middle of the first object that `matches`, once one is there;
// false when none shows within the limit.
bool clickOn(const AccessibleApp& app, X11Input& input, const std::function<bool(const AccessibleNode&)>& matches,
             const std::optional<std::string>& window = {});

// The pairing link of the first pairing QR code that the window's pixels
// show, once one shows (decoded as a phone's camera would); nothing after the
// limit. `between` runs after each look that found none (to scroll the code
// into view).
std::optional<std::string> readPairingQRCode(const std::string& display, const std::string& window,
                                             const std::function<void()>& between = {});

// Creates and boots one stand-in simulator per name in the device set of a
// host with that home; their UDIDs by name, or nothing with the reason in `failure`.
std::optional<std::map<std::string, std::string>> bootSimulators(const std::filesystem::path& home,
                                                                 const std::vector<std::string>& names,
                                                                 std::string& failure);

// What a phone does with the pairing QR code: the payload of a pairing link
// ("tessaran://pair?payload=..."); nothing when the text is no such link.
std::optional<PairingQRCodePayloadV1> pairingPayload(const std::string& link);

// Pairs as a phone named `deviceName` over HTTPS with the certificate pinned to
// `fingerprint`; the device token, or nothing with the reply in `failure`.
std::optional<std::string> pairDevice(std::uint16_t port, const std::string& fingerprint, const std::string& code,
                                      const std::string& deviceName, std::string& failure);

// The pixels of the first viewable top-level window whose title contains
// `title`, from the X server; nothing when there is no such window.
std::optional<QImage> grabWindow(const std::string& display, const std::string& title);

}  // namespace tessaran::testing
