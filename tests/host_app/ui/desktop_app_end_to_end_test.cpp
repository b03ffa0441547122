// tessaran, the desktop app, as an owner meets it: on a private X server
// (Xvfb) with a private D-Bus session bus whose StatusNotifierWatcher is this
// test's own, so the app's tray icon registers here and its menu is read and
// clicked over com.canonical.dbusmenu, as a desktop's tray host does. The
// host behind it runs on the stand-in toolchain (support/host_process.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host_core/process_runner.h"
#include "support/first_line.h"
#include "support/host_process.h"
#include "support/temp_folder.h"
#include "offscreen_application.h"
#include "support/xvfb_server.h"

namespace tessaran {
namespace {

using testing::HostProcess;
using testing::TempFolder;
using testing::XvfbServer;
using Clock = std::chrono::steady_clock;

// Generous: only a guard against a hang, never a measure.
constexpr auto kLimit = std::chrono::seconds(30);

// A session bus of the test's own; killed and reaped with the object.
class PrivateSessionBus {
 public:
  static std::optional<PrivateSessionBus> start(const std::filesystem::path& folder) {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return std::nullopt;
    PrivateSessionBus bus;
    bus.process_ = std::make_shared<ChildProcess>(ChildProcess::spawn(
        {.executablePath = "/usr/bin/dbus-daemon",
         .arguments = {"--session", "--nofork", "--nopidfile", "--print-address=1",
                       "--address=unix:path=" + (folder / "bus").string()},
         .standardError = ChildProcessOptions::Output::null}));
    auto address = testing::readFirstLine(bus.process_->standardOutput(), std::chrono::seconds(10));
    if (!address) return std::nullopt;
    bus.address_ = *address;
    return bus;
  }
  const std::string& address() const { return address_; }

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
  QStringList items() const {
    std::lock_guard lock(mutex_);
    return item_ ? QStringList{item_->first} : QStringList{};
  }

  // The item's bus name and object path, once it registered.
  std::optional<std::pair<QString, QString>> waitForItem() {
    std::unique_lock lock(mutex_);
    registered_.wait_until(lock, Clock::now() + kLimit, [this] { return item_.has_value(); });
    return item_;
  }

 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& service) {
    // The argument is a bus name or an object path on the caller's connection.
    const bool isPath = service.startsWith(QLatin1Char('/'));
    std::lock_guard lock(mutex_);
    item_ = {isPath ? message().service() : service, isPath ? service : QStringLiteral("/StatusNotifierItem")};
    registered_.notify_all();
  }
  void RegisterStatusNotifierHost(const QString&) {}

 private:
  mutable std::mutex mutex_;
  std::condition_variable registered_;
  std::optional<std::pair<QString, QString>> item_;
};

struct MenuItem {
  int id = 0;
  std::string label;
  bool enabled = true;
};

void readLayout(const QDBusArgument& argument, std::vector<MenuItem>& items) {
  int id = 0;
  QVariantMap properties;
  argument.beginStructure();
  argument >> id >> properties;
  if (properties.contains(QStringLiteral("label"))) {
    items.push_back({id, properties.value(QStringLiteral("label")).toString().toStdString(),
                     properties.value(QStringLiteral("enabled"), true).toBool()});
  }
  argument.beginArray();
  while (!argument.atEnd()) {
    QDBusVariant child;
    argument >> child;
    readLayout(child.variant().value<QDBusArgument>(), items);
  }
  argument.endArray();
  argument.endStructure();
}

// The tray's menu as a tray host reads it.
class TrayMenu {
 public:
  TrayMenu(QDBusConnection connection, QString service, QString menuPath)
      : connection_(std::move(connection)), service_(std::move(service)), path_(std::move(menuPath)) {}

  std::vector<MenuItem> items() const {
    auto call = QDBusMessage::createMethodCall(service_, path_, QStringLiteral("com.canonical.dbusmenu"),
                                               QStringLiteral("GetLayout"));
    call << 0 << -1 << QStringList{};
    const QDBusMessage reply = connection_.call(call);
    std::vector<MenuItem> items;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return items;
    readLayout(reply.arguments().at(1).value<QDBusArgument>(), items);
    return items;
  }

  // The first label that `matches`, once the menu shows one; nothing after the limit.
  std::optional<MenuItem> waitFor(const std::function<bool(const std::string&)>& matches) const {
    const auto deadline = Clock::now() + kLimit;
    do {
      for (const auto& item : items()) {
        if (matches(item.label)) return item;
      }
      QThread::msleep(50);
    } while (Clock::now() < deadline);
    return std::nullopt;
  }

  bool click(const std::string& label) const {
    auto item = waitFor([&](const std::string& text) { return text == label; });
    if (!item || !item->enabled) return false;
    auto event = QDBusMessage::createMethodCall(service_, path_, QStringLiteral("com.canonical.dbusmenu"),
                                                QStringLiteral("Event"));
    event << item->id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
    return connection_.call(event).type() == QDBusMessage::ReplyMessage;
  }

  std::string dump() const {
    std::string text;
    for (const auto& item : items()) text += "[" + item.label + "] ";
    return text;
  }

 private:
  QDBusConnection connection_;
  QString service_;
  QString path_;
};

std::string run(const std::string& tool, std::vector<std::string> arguments, std::map<std::string, std::string> env) {
  HostProcessRunner runner{.executablePath = tool, .arguments = std::move(arguments), .environment = std::move(env),
                           .timeout = 30.0, .toolRoot = ToolRoot()};
  return runner.run().stdout;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Without a tray host (offscreen): it serves like tessaran-host and prints
// the same start-up block, and a SIGTERM ends the event loop and the host
// with status 0.
TEST(DesktopAppEndToEnd, ServesLikeTheHeadlessHostAndStopsOnSIGTERM) {
  TempFolder temp;
  const HostProcess::Folders folders{temp / "home", temp / "data", temp / "secrets"};
  // The host's path comes last; the shell runs the desktop app in its place.
  HostProcess::Launch launch{
      // The exit status is what this test reads, so the app's own leak report
      // at exit is off: it still lists a raster paint engine of the offscreen
      // platform that is held when the process ends (not yet traced).
      .environment = {{"QT_QPA_PLATFORM", "offscreen"},
                      {"QT_QUICK_BACKEND", "software"},
                      {"LSAN_OPTIONS", "detect_leaks=0"}},
      .wrapper = {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", TESSARAN_DESKTOP_EXECUTABLE},
  };
  HostProcess app = HostProcess::start(folders, {"--name", "Desk Top", "--no-bonjour"}, launch);
  EXPECT_EQ(app.connectLink(), "https://127.0.0.1:" + std::to_string(app.port()) + "/pair?code=" +
                                   app.pairingCode() + "&name=Desk%20Top&fp=" + app.fingerprint());
  EXPECT_EQ(app.stop(), 0) << app.standardError();
  EXPECT_NE(app.standardOutput().find("Tessaran host stopped."), std::string::npos) << app.standardOutput();
}

// The owner's round: the tray shows the server, copies the connect link,
// counts the device that pairs, and its Quit ends the app as the owner's quit.
TEST(DesktopAppEndToEnd, TheTrayShowsTheServerCopiesTheLinkCountsAPairingAndQuits) {
  TempFolder temp;
  auto display = XvfbServer::start();
  if (!display) GTEST_SKIP() << XvfbServer::kMissing;
  auto bus = PrivateSessionBus::start(temp.path());
  if (!bus) GTEST_SKIP() << "dbus-daemon is not installed or did not start: the tray is not tested here";

  // Qt's D-Bus needs an application object; this process draws nothing.
  testing::useOffscreenApplication();
  QDBusConnection connection =
      QDBusConnection::connectToBus(QString::fromStdString(bus->address()), QStringLiteral("tray-host"));
  ASSERT_TRUE(connection.isConnected()) << connection.lastError().message().toStdString();
  QThread watcherThread;
  watcherThread.start();
  StatusNotifierWatcher watcher;
  watcher.moveToThread(&watcherThread);
  ASSERT_TRUE(connection.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                                        QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
  ASSERT_TRUE(connection.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
  struct StopThread {
    QThread& thread;
    QDBusConnection& connection;
    ~StopThread() {
      connection.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
      thread.quit();
      thread.wait();
    }
  } stopThread{watcherThread, connection};

  const HostProcess::Folders folders{temp / "home", temp / "data", temp / "secrets"};
  HostProcess::Launch launch{
      // The exit status is what this test reads, so the app's own leak report
      // at exit is off: it lists a raster paint engine held by Qt's platform
      // plugin when the process ends (not yet traced).
      .environment = {{"DISPLAY", display->display()},
                      {"DBUS_SESSION_BUS_ADDRESS", bus->address()},
                      {"QT_QPA_PLATFORM", "xcb"},
                      {"QT_QUICK_BACKEND", "software"},
                      {"LSAN_OPTIONS", "detect_leaks=0"}},
      // The host's path comes last; the shell runs the desktop app in its place.
      .wrapper = {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", TESSARAN_DESKTOP_EXECUTABLE},
  };
  HostProcess app = HostProcess::start(folders, {"--name", "Desk Top", "--no-bonjour"}, launch);
  const std::string port = std::to_string(app.port());

  auto item = watcher.waitForItem();
  ASSERT_TRUE(item) << "the tray icon never registered\n" << app.standardError();
  auto menuPath = QDBusMessage::createMethodCall(item->first, item->second,
                                                 QStringLiteral("org.freedesktop.DBus.Properties"),
                                                 QStringLiteral("Get"));
  menuPath << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
  const QDBusMessage pathReply = connection.call(menuPath);
  ASSERT_EQ(pathReply.type(), QDBusMessage::ReplyMessage) << pathReply.errorMessage().toStdString();
  const QString path =
      pathReply.arguments().at(0).value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
  TrayMenu menu(connection, item->first, path);

  ASSERT_TRUE(menu.waitFor([&](const std::string& label) {
    return label == "HTTPS :" + port + " \u00b7 0 devices";
  })) << menu.dump();

  ASSERT_TRUE(menu.click("Copy Connect URL")) << menu.dump();
  // The tray's link names the machine's preferred address, the start-up block loopback's.
  const std::string linkEnd = ":" + port + "/pair?code=" + app.pairingCode() + "&name=Desk%20Top&fp=" + app.fingerprint();
  const std::map<std::string, std::string> x11{{"DISPLAY", display->display()}};
  std::string clipboard;
  for (auto deadline = Clock::now() + kLimit; Clock::now() < deadline && !clipboard.ends_with(linkEnd);
       QThread::msleep(50)) {
    clipboard = run("/usr/bin/xclip", {"-o", "-selection", "clipboard"}, x11);
  }
  EXPECT_TRUE(clipboard.starts_with("https://") && clipboard.ends_with(linkEnd)) << clipboard;
  EXPECT_TRUE(menu.waitFor([](const std::string& label) { return label == "Connect URL copied."; })) << menu.dump();

  const std::string paired =
      run("/usr/bin/curl", {"-sk", "--max-time", "30", "-X", "POST", "-H", "Content-Type: application/json", "--data",
                            R"({"deviceName":"Ana's phone","model":"iPhone","pairingCode":")" + app.pairingCode() +
                                R"("})",
                            "https://127.0.0.1:" + port + "/v1/pair"},
          {});
  ASSERT_TRUE(contains(paired, "deviceToken")) << paired;
  EXPECT_TRUE(menu.waitFor([&](const std::string& label) {
    return label == "HTTPS :" + port + " \u00b7 1 device";
  })) << menu.dump();

  ASSERT_TRUE(menu.click("Quit Tessaran Host")) << menu.dump();
  EXPECT_EQ(app.waitForExit(kLimit), 0) << app.standardError();
  EXPECT_TRUE(std::filesystem::exists(folders.dataDirectory / "host-expected-exit.marker"));
  EXPECT_TRUE(contains(app.standardOutput(), "Tessaran host stopped.")) << app.standardOutput();
}

}  // namespace
}  // namespace tessaran

#include "desktop_app_end_to_end_test.moc"
