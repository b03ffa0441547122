/*
 * Plays the desktop around the app under test: it starts a private X display and session bus,
 * answers on that bus for the tray host and the accessibility launcher, and builds the environment
 * the app is launched with. Once the app runs, its tray menu is read and clicked over dbusmenu,
 * its windows are read and operated over AT-SPI, and key and pointer events are sent through the X
 * test extension. The session comes first, because the tray and accessibility objects it hands out
 * talk over its bus connection. Waiting for the app mostly means asking again until kDesktopLimit
 * passes, and a failed call usually comes back as an empty value, which a wait takes as "not yet".
 */
#include "desktop_session.h"

#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <cstdlib>

#include "base/base64/base64.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "models/pairing_messages.h"
#include "offscreen_application.h"
#include "pinned_https_client.h"
#include "platform/imaging/pixel_buffer.h"
#include "platform/x11/x11_display.h"
#include "qr_decode.h"
#include "support/first_line.h"

namespace tessaran::testing {
namespace {

using Clock = std::chrono::steady_clock;

// An AT-SPI application exports its root object at this fixed path, so the same path can be tried
// on any connection to find the one that answers.
const QString kAccessibleRoot = QStringLiteral("/org/a11y/atspi/accessible/root");
const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");

// How long one call to the app may take: the app may be busy drawing under
// the sanitizers, but a call that never returns must not hang the test.
constexpr int kCallTimeoutMs = 10000;

// A dbusmenu label as a tray host shows it: "__" is "_", any other "_" marks the access key and is hidden.
std::string shownLabel(const QString& label) {
  // For example "a__b_c" is shown as "a_bc": the pair gives one underscore and the single one is
  // dropped. A lone "_" at the end is dropped too.
  QString shown;
  for (qsizetype i = 0; i < label.size(); ++i) {
    if (label[i] != QLatin1Char('_')) {
      shown += label[i];
    } else if (i + 1 < label.size() && label[i + 1] == QLatin1Char('_')) {
      shown += QLatin1Char('_');
      ++i;
    }
  }
  return shown.toStdString();
}

// Reads one dbusmenu node, an id, a property map and an array of children, and appends it before
// its children, so the list is in menu order with submenus flattened. The reads must follow the
// order of the D-Bus signature, as a QDBusArgument is a cursor that only moves forward.
void readLayout(const QDBusArgument& argument, std::vector<MenuItem>& items) {
  int id = 0;
  QVariantMap properties;
  argument.beginStructure();
  argument >> id >> properties;
  // dbusmenu leaves out properties that have their default value, so a missing "visible" or
  // "enabled" counts as true. Entries without a label, such as separators, are not listed, but
  // their children are still read below.
  if (properties.contains(QStringLiteral("label")) && properties.value(QStringLiteral("visible"), true).toBool()) {
    items.push_back({id, shownLabel(properties.value(QStringLiteral("label")).toString()),
                     properties.value(QStringLiteral("enabled"), true).toBool()});
  }
  argument.beginArray();
  while (!argument.atEnd()) {
    QDBusVariant child;
    argument >> child;
    // Each child arrives wrapped in a variant and has to be unwrapped to an argument of its own
    // before the same reader can take it.
    readLayout(child.variant().value<QDBusArgument>(), items);
  }
  argument.endArray();
  argument.endStructure();
}

// Polls `probe` until it answers or the limit passes.
template <typename T>
std::optional<T> poll(const std::function<std::optional<T>()>& probe) {
  // The probe runs at least once, and the deadline is looked at only between probes, so a slow
  // last probe can end after the limit. An empty answer means "ask again".
  const auto deadline = Clock::now() + kDesktopLimit;
  do {
    if (auto value = probe()) return value;
    QThread::msleep(50);
  } while (Clock::now() < deadline);
  return std::nullopt;
}

}  // namespace

// --- PrivateSessionBus --------------------------------------------------------

std::optional<PrivateSessionBus> PrivateSessionBus::start(const std::filesystem::path& folder) {
  // A machine without the daemon gives an empty result here, before anything is spawned, which the
  // session turns into a reason to skip.
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return std::nullopt;
  PrivateSessionBus bus;
  // With --nofork the daemon stays the direct child, so state() can tell from this process whether
  // it still runs. Its address goes to standard output, which is read next.
  bus.process_ = std::make_shared<ChildProcess>(ChildProcess::spawn(
      {.executablePath = "/usr/bin/dbus-daemon",
       .arguments = {"--session", "--nofork", "--nopidfile", "--print-address=1",
                     "--address=unix:path=" + (folder / "bus").string()},
       .standardError = ChildProcessOptions::Output::null}));
  // The daemon prints this line when it is ready for clients, so reading it both fetches the
  // address and waits for the start. If no line comes within ten seconds, the start has failed.
  auto address = readFirstLine(bus.process_->standardOutput(), std::chrono::seconds(10));
  if (!address) return std::nullopt;
  bus.address_ = *address;
  return bus;
}

// --- StatusNotifierWatcher ----------------------------------------------------

QStringList StatusNotifierWatcher::items() const {
  // The registration arrives on the watcher's thread while the test's thread reads, so item_ is
  // touched only under the mutex. The list holds one entry at most, the latest registration.
  std::lock_guard lock(mutex_);
  return item_ ? QStringList{item_->first} : QStringList{};
}

// The predicate is checked before sleeping, so an icon that registered earlier is returned at
// once. After the limit item_ is still empty, and that empty value is the answer.
std::optional<std::pair<QString, QString>> StatusNotifierWatcher::waitForItem() {
  std::unique_lock lock(mutex_);
  registered_.wait_until(lock, Clock::now() + kDesktopLimit, [this] { return item_.has_value(); });
  return item_;
}

// Called over D-Bus on the watcher's thread. A later registration replaces the earlier one, and
// waiters are woken after the pair is complete.
void StatusNotifierWatcher::RegisterStatusNotifierItem(const QString& service) {
  // The argument is a bus name or an object path on the caller's connection.
  const bool isPath = service.startsWith(QLatin1Char('/'));
  std::lock_guard lock(mutex_);
  // Given "/Item" by the caller ":1.7", this stores {":1.7", "/Item"}; given the bus name ":1.7",
  // it stores {":1.7", "/StatusNotifierItem"}, the protocol's standard path. message() names the
  // caller only while a D-Bus call is being handled, so it must be read here.
  item_ = {isPath ? message().service() : service, isPath ? service : QStringLiteral("/StatusNotifierItem")};
  registered_.notify_all();
}

// --- TrayMenu -----------------------------------------------------------------

std::vector<MenuItem> TrayMenu::items() const {
  auto call = QDBusMessage::createMethodCall(service_, path_, QStringLiteral("com.canonical.dbusmenu"),
                                             QStringLiteral("GetLayout"));
  // Parent 0 is the root of the menu, depth -1 asks for all levels, and an empty list of names
  // asks for all properties.
  call << 0 << -1 << QStringList{};
  const QDBusMessage reply = connection_.call(call, QDBus::Block, kCallTimeoutMs);
  std::vector<MenuItem> items;
  // The reply carries the layout's revision first and the layout second. A failed call gives an
  // empty list, the same as an empty menu, so waitFor simply asks again.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return items;
  readLayout(reply.arguments().at(1).value<QDBusArgument>(), items);
  return items;
}

// Fetches the whole layout again in each round, so changes the app makes meanwhile are seen. The
// first match in menu order is returned, with the id it had in that round.
std::optional<MenuItem> TrayMenu::waitFor(const std::function<bool(const std::string&)>& matches) const {
  return poll<MenuItem>([&]() -> std::optional<MenuItem> {
    for (const auto& item : items()) {
      if (matches(item.label)) return item;
    }
    return std::nullopt;
  });
}

// Waits for the label to appear, but not for the item to become enabled: a disabled item gives
// false at once.
bool TrayMenu::click(const std::string& label) const {
  auto item = waitFor([&](const std::string& text) { return text == label; });
  if (!item || !item->enabled) return false;
  auto event = QDBusMessage::createMethodCall(service_, path_, QStringLiteral("com.canonical.dbusmenu"),
                                              QStringLiteral("Event"));
  // The event takes an int id, a string, a variant and an unsigned timestamp. The types decide the
  // D-Bus signature, hence 0u and the explicit variant.
  event << item->id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
  // True means that the app answered the event, not that what the item starts has finished;
  // callers wait for its effect separately.
  return connection_.call(event, QDBus::Block, kCallTimeoutMs).type() == QDBusMessage::ReplyMessage;
}

// Reads the menu anew, so in a failure message it shows the labels after the wait ended, not those
// the wait last compared.
std::string TrayMenu::dump() const {
  std::string text;
  for (const auto& item : items()) text += "[" + item.label + "] ";
  return text;
}

// --- AccessibleApp ------------------------------------------------------------

namespace {

// Blocks the calling thread until the reply or the timeout. A failure is returned as an error
// message rather than thrown, so callers check the reply's type before they read arguments.
QDBusMessage callOn(const QDBusConnection& connection, const QString& service, const QString& path,
                    const QString& interface, const QString& method, const QVariantList& arguments = {}) {
  auto call = QDBusMessage::createMethodCall(service, path, interface, method);
  call.setArguments(arguments);
  return connection.call(call, QDBus::Block, kCallTimeoutMs);
}

// An empty optional means the call failed; a property that exists but is blank still gives a
// value. The answer to Get is a variant, which is unwrapped here once.
std::optional<QVariant> property(const QDBusConnection& connection, const QString& service, const QString& path,
                                 const QString& interface, const QString& name) {
  const QDBusMessage reply = callOn(connection, service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                    QStringLiteral("Get"), {interface, name});
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  return reply.arguments().at(0).value<QDBusVariant>().variant();
}

// A failed call and an empty string both give "".
std::string firstString(const QDBusMessage& reply) {
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return reply.arguments().at(0).toString().toStdString();
}

// The object paths of an a(so) list of references.
std::vector<QString> referencedPaths(const QDBusMessage& reply) {
  // The service half of each reference has to be read to get past it, but is dropped: callers ask
  // for the returned paths on the service they already talk to.
  std::vector<QString> paths;
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return paths;
  const auto argument = reply.arguments().at(0).value<QDBusArgument>();
  argument.beginArray();
  while (!argument.atEnd()) {
    QString service;
    QDBusObjectPath path;
    argument.beginStructure();
    argument >> service >> path;
    argument.endStructure();
    paths.push_back(path.path());
  }
  argument.endArray();
  return paths;
}

}  // namespace

// Walks the tree depth first and lists a node before its children. A node that is not visible ends
// its branch, so nothing below it is listed. Every listed node costs six blocking calls, which
// makes a walk of a large window slow.
void AccessibleApp::collect(const QString& path, std::vector<AccessibleNode>& into, int depth) const {
  if (depth > 64) return;  // a cycle would be the bridge's fault; the walk ends anyway
  // What is not on screen is not there for the owner either (Qt lists hidden items too).
  if (!hasState(path, kStateVisible)) return;
  // The app keeps running during the walk, so the result is no snapshot. A query that fails leaves
  // its field at the default, and the node is still listed.
  AccessibleNode node{.path = path};
  if (auto name = property(connection_, service_, path, kAccessible, QStringLiteral("Name"))) {
    node.name = name->toString().toStdString();
  }
  if (auto description = property(connection_, service_, path, kAccessible, QStringLiteral("Description"))) {
    node.description = description->toString().toStdString();
  }
  node.role = firstString(callOn(connection_, service_, path, kAccessible, QStringLiteral("GetRoleName")));
  const QDBusMessage role = callOn(connection_, service_, path, kAccessible, QStringLiteral("GetRole"));
  if (role.type() == QDBusMessage::ReplyMessage && !role.arguments().isEmpty()) {
    node.roleCode = role.arguments().at(0).toUInt();
  }
  into.push_back(node);
  for (const QString& child : referencedPaths(callOn(connection_, service_, path, kAccessible,
                                                     QStringLiteral("GetChildren")))) {
    collect(child, into, depth + 1);
  }
}

// Without a window name the nodes of all top-level windows are joined in one list; with one, only
// those of windows whose accessible name is exactly equal.
std::vector<AccessibleNode> AccessibleApp::nodes(const std::optional<std::string>& window) const {
  std::vector<AccessibleNode> all;
  for (const QString& top : referencedPaths(callOn(connection_, service_, kAccessibleRoot, kAccessible,
                                                   QStringLiteral("GetChildren")))) {
    if (window) {
      auto name = property(connection_, service_, top, kAccessible, QStringLiteral("Name"));
      // A window whose name cannot be read is passed over as if it had another name.
      if (!name || name->toString().toStdString() != *window) continue;
    }
    collect(top, all, 0);
  }
  return all;
}

// Lists the names of the top-level objects without the visibility check that collect() makes, so a
// window named here may still yield no nodes.
std::vector<std::string> AccessibleApp::windows() const {
  std::vector<std::string> names;
  for (const QString& top : referencedPaths(callOn(connection_, service_, kAccessibleRoot, kAccessible,
                                                   QStringLiteral("GetChildren")))) {
    if (auto name = property(connection_, service_, top, kAccessible, QStringLiteral("Name"))) {
      names.push_back(name->toString().toStdString());
    }
  }
  return names;
}

// Each round walks the tree anew, and the first match in tree order wins. The node returned is a
// copy; later calls reach the element through its path, which holds only as long as the app keeps
// that object.
std::optional<AccessibleNode> AccessibleApp::waitFor(const std::function<bool(const AccessibleNode&)>& matches,
                                                     const std::optional<std::string>& window) const {
  return poll<AccessibleNode>([&]() -> std::optional<AccessibleNode> {
    for (auto& node : nodes(window)) {
      if (matches(node)) return node;
    }
    return std::nullopt;
  });
}

// Turns the poll round: a match means "not yet", and a walk without one ends the wait with true. A
// window that is not listed has no nodes, so a closed window satisfies this as well.
bool AccessibleApp::waitForNone(const std::function<bool(const AccessibleNode&)>& matches,
                                const std::optional<std::string>& window) const {
  return poll<bool>([&]() -> std::optional<bool> {
           for (auto& node : nodes(window)) {
             if (matches(node)) return std::nullopt;
           }
           return true;
         })
      .has_value();
}

// Offsets 0 and -1 ask for the text from its start to its end. An element without the text
// interface answers with an error and gives an empty optional, unlike a field that is just blank.
std::optional<std::string> AccessibleApp::text(const AccessibleNode& node) const {
  const QDBusMessage reply = callOn(connection_, service_, node.path, QStringLiteral("org.a11y.atspi.Text"),
                                    QStringLiteral("GetText"), {0, -1});
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  return reply.arguments().at(0).toString().toStdString();
}

// Each entry is a name, a description and a key binding; all three are read to keep the cursor in
// step, but only the name is kept. The order is kept too, because press() uses a name's position
// as the action's number.
std::vector<std::string> AccessibleApp::actions(const AccessibleNode& node) const {
  std::vector<std::string> names;
  const QDBusMessage reply =
      callOn(connection_, service_, node.path, QStringLiteral("org.a11y.atspi.Action"), QStringLiteral("GetActions"));
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return names;
  const auto argument = reply.arguments().at(0).value<QDBusArgument>();
  argument.beginArray();
  while (!argument.atEnd()) {
    QString name, description, keys;
    argument.beginStructure();
    argument >> name >> description >> keys;
    argument.endStructure();
    names.push_back(name.toStdString());
  }
  argument.endArray();
  return names;
}

bool AccessibleApp::press(const AccessibleNode& node) const {
  // The press action: Qt names it "Press"; the first one otherwise.
  const auto names = actions(node);
  // With the actions {"SetFocus", "Press"} the index becomes 1. If no name matches, or the list is
  // empty, it stays 0 and the app's answer to DoAction decides.
  int index = 0;
  for (std::size_t position = 0; position < names.size(); ++position) {
    const QString name = QString::fromStdString(names[position]);
    if (name.compare(QStringLiteral("Press"), Qt::CaseInsensitive) == 0) {
      index = static_cast<int>(position);
      break;
    }
  }
  const QDBusMessage reply = callOn(connection_, service_, node.path, QStringLiteral("org.a11y.atspi.Action"),
                                    QStringLiteral("DoAction"), {index});
  return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
         reply.arguments().at(0).toBool();
}

// Repeats the search and the press together: if the app refuses the press, the next round finds
// the element afresh and tries again. Only the first match is tried in a round, and the wait ends
// with the first press the app accepts.
bool AccessibleApp::press(const std::function<bool(const AccessibleNode&)>& matches,
                          const std::optional<std::string>& window) const {
  return poll<bool>([&]() -> std::optional<bool> {
           for (auto& node : nodes(window)) {
             if (matches(node)) return press(node) ? std::optional<bool>(true) : std::nullopt;
           }
           return std::nullopt;
         })
      .has_value();
}

// Replaces the whole content rather than typing into it, so no key events are involved. The result
// is the app's own answer whether it took the text.
bool AccessibleApp::setText(const AccessibleNode& node, const std::string& text) const {
  const QDBusMessage reply = callOn(connection_, service_, node.path, QStringLiteral("org.a11y.atspi.EditableText"),
                                    QStringLiteral("SetTextContents"), {QString::fromStdString(text)});
  return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
         reply.arguments().at(0).toBool();
}

// Gives x, y, width and height in screen coordinates, which is what X11Input::click takes. The
// argument is unsigned because the method's signature asks for an unsigned coordinate type.
std::optional<std::array<int, 4>> AccessibleApp::extents(const AccessibleNode& node) const {
  const QDBusMessage reply = callOn(connection_, service_, node.path, QStringLiteral("org.a11y.atspi.Component"),
                                    QStringLiteral("GetExtents"), {0u});  // ATSPI_COORD_TYPE_SCREEN
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  std::array<int, 4> box{};
  const auto argument = reply.arguments().at(0).value<QDBusArgument>();
  argument.beginStructure();
  argument >> box[0] >> box[1] >> box[2] >> box[3];
  argument.endStructure();
  return box;
}

// Asks the app each time, so the answer is the state now and not when the node was found. A failed
// call gives false, just as a state that is not set does.
bool AccessibleApp::hasState(const QString& path, int state) const {
  const QDBusMessage reply = callOn(connection_, service_, path, kAccessible, QStringLiteral("GetState"));
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  // Two 32-bit words of state bits, numbered as AT-SPI's state types.
  const auto argument = reply.arguments().at(0).value<QDBusArgument>();
  std::vector<std::uint32_t> words;
  argument.beginArray();
  while (!argument.atEnd()) {
    std::uint32_t word = 0;
    argument >> word;
    words.push_back(word);
  }
  argument.endArray();
  // State 35, for example, is bit 3 of word 1: 35 / 32 is 1 and 35 % 32 is 3. The size check below
  // keeps a shorter answer from being read past its end.
  const auto word = static_cast<std::size_t>(state / 32);
  return word < words.size() && (words[word] & (1u << (state % 32))) != 0;
}

// "Enabled" is AT-SPI's sensitive state. This and the three checks after it each make a new call,
// so they can be repeated on one node to watch it change.
bool AccessibleApp::enabled(const AccessibleNode& node) const { return hasState(node.path, kStateSensitive); }

bool AccessibleApp::focused(const AccessibleNode& node) const { return hasState(node.path, kStateFocused); }

bool AccessibleApp::selected(const AccessibleNode& node) const { return hasState(node.path, kStateSelected); }

bool AccessibleApp::checked(const AccessibleNode& node) const { return hasState(node.path, kStateChecked); }

// Takes the same window filter as nodes() and walks the tree again, with each role both as a name
// and as a number.
std::string AccessibleApp::dump(const std::optional<std::string>& window) const {
  std::string text;
  for (const auto& node : nodes(window)) {
    text += "[" + node.role + " " + std::to_string(node.roleCode) + ": " + node.name +
            (node.description.empty() ? "" : " (" + node.description + ")") + "] ";
  }
  return text;
}

// The name is moved into the matcher, which therefore stays valid after this call returns, however
// long a wait keeps it.
std::function<bool(const AccessibleNode&)> named(std::string name) {
  return [name = std::move(name)](const AccessibleNode& node) { return node.name == name; };
}

std::function<bool(const AccessibleNode&)> namedStartingWith(std::string prefix) {
  return [prefix = std::move(prefix)](const AccessibleNode& node) { return node.name.starts_with(prefix); };
}

// The role is compared as well, so a plain label with the same text as the button does not match.
std::function<bool(const AccessibleNode&)> button(std::string name) {
  return [name = std::move(name)](const AccessibleNode& node) {
    return node.name == name && node.role == "push button";
  };
}

// --- DesktopSession -----------------------------------------------------------

DesktopSession::DesktopSession(XvfbServer display, PrivateSessionBus bus)
    : display_(std::move(display)),
      bus_(std::move(bus)),
      connection_(QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), QStringLiteral("desktop"))) {}

// Returns null with skipReason filled in when a part of the desktop cannot be had, so the caller
// can skip its test. The order matters: the app is launched later into this environment, and by
// then both services must already answer on the bus.
std::unique_ptr<DesktopSession> DesktopSession::start(const std::filesystem::path& folder, std::string& skipReason) {
  auto display = XvfbServer::start();
  if (!display) {
    skipReason = "Xvfb is not installed or did not start: the desktop app's windows are not tested here";
    return nullptr;
  }
  auto bus = PrivateSessionBus::start(folder);
  if (!bus) {
    skipReason = "dbus-daemon is not installed or did not start: the desktop app's windows are not tested here";
    return nullptr;
  }
  // Qt's D-Bus needs an application object; this process draws nothing.
  useOffscreenApplication();
  // The constructor opens the bus connection, so it has to run after the application object
  // exists. Display and bus are moved in and from here on belong to the session.
  std::unique_ptr<DesktopSession> session(new DesktopSession(std::move(*display), std::move(*bus)));
  if (!session->connection_.isConnected()) {
    skipReason = "the private session bus refused a connection: " +
                 session->connection_.lastError().message().toStdString();
    return nullptr;
  }
  // The two services live on a thread of their own because the test's thread spends its time in
  // blocking calls and sleeps. Served from there, the app's registration is answered even while
  // the test waits for it.
  session->watcherThread_.start();
  session->watcher_ = std::make_unique<StatusNotifierWatcher>();
  session->watcher_->moveToThread(&session->watcherThread_);
  // The object is exported after it has moved to its thread and before the bus name is taken, so a
  // client that sees the name finds the object behind it.
  session->connection_.registerObject(QStringLiteral("/StatusNotifierWatcher"), session->watcher_.get(),
                                      QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties);
  session->connection_.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
  // The launcher is given the session bus's own address, so accessibility traffic shares this bus,
  // and accessibleApp() can look for the app on the same connection.
  session->launcher_ = std::make_unique<AccessibilityBusLauncher>(QString::fromStdString(session->bus_.address()));
  session->launcher_->moveToThread(&session->watcherThread_);
  session->connection_.registerObject(QStringLiteral("/org/a11y/bus"), session->launcher_.get(),
                                      QDBusConnection::ExportAllSlots);
  session->connection_.registerService(QStringLiteral("org.a11y.Bus"));
  return session;
}

// The objects are taken off the bus first, then the thread is stopped, and only then are they
// destroyed, so that no slot runs on an object being deleted. This also works for a session that
// start() gave up on: the thread never ran, so quit and wait return at once, and the pointers are
// null.
DesktopSession::~DesktopSession() {
  connection_.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
  connection_.unregisterObject(QStringLiteral("/org/a11y/bus"));
  watcherThread_.quit();
  watcherThread_.wait();
  watcher_.reset();
  launcher_.reset();
  // Connection names are shared by the whole process: as long as "desktop" is registered,
  // connecting under that name gives back the old connection. Dropping it lets the next session
  // reach its own bus.
  QDBusConnection::disconnectFromBus(QStringLiteral("desktop"));
}

// In the wrapper, sh -c takes the word after the script as $0, here the desktop app, and the
// host's path arrives as $1, which shift drops. exec then replaces the shell, so signals and the
// exit status belong to the app itself.
HostProcess::Launch DesktopSession::launch(std::map<std::string, std::string> extraEnvironment) const {
  std::map<std::string, std::string> environment{
      {"DISPLAY", display()},
      {"DBUS_SESSION_BUS_ADDRESS", busAddress()},
      // Accessibility on without a screen reader: the test reads the windows
      // on the accessibility bus that org.a11y.Bus names.
      {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
      {"QT_QPA_PLATFORM", "xcb"},
      {"QT_QUICK_BACKEND", "software"},
      // The tests read exit statuses, so the app's own leak report at exit is
      // off: it lists a raster paint engine held by Qt's platform plugin when
      // the process ends (not yet traced).
      {"LSAN_OPTIONS", "detect_leaks=0"},
  };
  // The caller's values come last and win over the defaults above.
  for (auto& [name, value] : extraEnvironment) environment[name] = std::move(value);
  // The host's path comes last; the shell runs the desktop app in its place.
  return {.environment = std::move(environment),
          .wrapper = {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", TESSARAN_DESKTOP_EXECUTABLE}};
}

// Waits for the icon, then asks it where its menu is. An empty result means that no icon
// registered within the limit or that the property could not be read.
std::optional<TrayMenu> DesktopSession::trayMenu() {
  auto item = watcher_->waitForItem();
  if (!item) return std::nullopt;
  auto menuPath = QDBusMessage::createMethodCall(item->first, item->second,
                                                 QStringLiteral("org.freedesktop.DBus.Properties"),
                                                 QStringLiteral("Get"));
  menuPath << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
  const QDBusMessage reply = connection_.call(menuPath, QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  // The path is the object path inside the variant that Get returns. The menu is served by the
  // same connection as the icon, so item->first is used for both.
  const QString path = reply.arguments().at(0).value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
  return TrayMenu(connection_, item->first, path);
}

// Activate is what a tray host calls for a plain click on the icon, with the screen position as a
// hint. True means that the app answered, not that a window is open.
bool DesktopSession::clickTrayIcon(int x, int y) {
  auto item = watcher_->waitForItem();
  if (!item) return false;
  const QDBusMessage reply = callOn(connection_, item->first, item->second, QStringLiteral("org.kde.StatusNotifierItem"),
                                    QStringLiteral("Activate"), {x, y});
  return reply.type() == QDBusMessage::ReplyMessage;
}

// There are two waits in a row, one for the icon to register and one for its look, so this can
// take up to twice the limit. The icon's address is read once, before the second wait.
std::optional<TrayIconLook> DesktopSession::waitForTrayIcon(const std::function<bool(const TrayIconLook&)>& matches) {
  auto item = watcher_->waitForItem();
  if (!item) return std::nullopt;
  const QString itemInterface = QStringLiteral("org.kde.StatusNotifierItem");
  return poll<TrayIconLook>([&]() -> std::optional<TrayIconLook> {
    TrayIconLook look;
    if (auto name = property(connection_, item->first, item->second, itemInterface, QStringLiteral("IconName"))) {
      look.name = name->toString().toStdString();
    }
    // Each picture is a width, a height and its raw bytes, and an icon may offer several sizes. If
    // the property cannot be read, the look just has no pictures, and the matcher decides whether
    // that will do.
    if (auto pixmaps = property(connection_, item->first, item->second, itemInterface, QStringLiteral("IconPixmap"))) {
      const auto argument = pixmaps->value<QDBusArgument>();
      argument.beginArray();
      while (!argument.atEnd()) {
        int width = 0;
        int height = 0;
        QByteArray bytes;
        argument.beginStructure();
        argument >> width >> height >> bytes;
        argument.endStructure();
        look.pictures.emplace_back(width, height, bytes);
      }
      argument.endArray();
    }
    return matches(look) ? std::optional<TrayIconLook>(std::move(look)) : std::nullopt;
  });
}

// An empty list alone does not tell a quiet bus from a failed listing; a caller that needs the
// difference passes `failure`.
QStringList DesktopSession::otherConnections(QString* failure) const {
  const QDBusReply<QStringList> listed = connection_.interface()->registeredServiceNames();
  if (!listed.isValid()) {
    if (failure != nullptr) *failure = listed.error().message();
    return {};
  }
  QStringList names;
  for (const QString& name : listed.value()) {
    // Every connection has one unique name starting with ":". Other names are aliases that would
    // list a connection twice, and the session's own name is left out so that it does not ask
    // itself.
    if (name.startsWith(QLatin1Char(':')) && name != connection_.baseService()) names << name;
  }
  return names;
}

std::optional<AccessibleApp> DesktopSession::accessibleApp() {
  // The bridge's own connection is the one that answers for the
  // accessibility root with at least one window.
  return poll<AccessibleApp>([&]() -> std::optional<AccessibleApp> {
    // The names are listed again in each round, since the app connects some time after its launch.
    // Connections without an accessibility root answer with an error, which counts as no windows.
    for (const QString& name : otherConnections()) {
      auto count = property(connection_, name, kAccessibleRoot, kAccessible, QStringLiteral("ChildCount"));
      if (count && count->toInt() > 0) return AccessibleApp(connection_, name);
    }
    return std::nullopt;
  });
}

// tryReap gives a status only after the daemon has ended; an empty answer means it still runs.
std::string PrivateSessionBus::state() const {
  auto status = process_->tryReap();
  return status ? "ended with status " + std::to_string(*status) : "running";
}

// Builds a report for a failed accessibleApp(): the state of the daemon and of this connection,
// then a line for each other connection with its window count or its error.
std::string DesktopSession::describeAccessibilityBus() {
  std::string text = "the bus daemon: " + bus_.state() + "; this test's connection: " +
                     (connection_.isConnected() ? "open" : "closed (" + connection_.lastError().message().toStdString() + ")") +
                     "\n";
  QString failure;
  const QStringList names = otherConnections(&failure);
  if (!failure.isEmpty()) text += "listing the names failed: " + failure.toStdString() + "\n";
  for (const QString& name : names) {
    // Uses callOn and not property(), which would lose the error's name and message that are
    // wanted here.
    const QDBusMessage reply = callOn(connection_, name, kAccessibleRoot, QStringLiteral("org.freedesktop.DBus.Properties"),
                                      QStringLiteral("Get"), {kAccessible, QStringLiteral("ChildCount")});
    text += name.toStdString() + ": ";
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
      text += "ChildCount " +
              std::to_string(reply.arguments().at(0).value<QDBusVariant>().variant().toInt());
    } else {
      text += (reply.errorName() + QStringLiteral(" ") + reply.errorMessage()).toStdString();
    }
    text += '\n';
  }
  return text;
}

// --- X11Input --------------------------------------------------------------

struct X11Input::Connection {
  // Owns the connection to the X server. The root window is what the pointer coordinates are
  // relative to.
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  ~Connection() {
    if (connection != nullptr) xcb_disconnect(connection);
  }
};

X11Input::X11Input(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
// Defined here because destroying the unique_ptr needs the complete Connection type, which only
// this source file has.
X11Input::~X11Input() = default;

std::unique_ptr<X11Input> X11Input::connect(const std::string& display) {
  auto connection = std::make_unique<Connection>();
  // xcb_connect returns an object even when it fails, and that object must be released too. Since
  // the struct already holds it, the early returns below disconnect it.
  connection->connection = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(connection->connection) != 0) return nullptr;
  // The events depend on the XTEST extension, and the requests that send them return no result to
  // check, so its presence is tested once here.
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection->connection, &xcb_test_id);
  if (extension == nullptr || extension->present == 0) return nullptr;
  connection->root = xcb_setup_roots_iterator(xcb_get_setup(connection->connection)).data->root;
  return std::unique_ptr<X11Input>(new X11Input(std::move(connection)));
}

// Finds the key that types a keysym and whether Shift must be held for it. An empty result means
// that no key gives it plain or with Shift. The map is fetched on each call, so a changed keyboard
// layout is followed.
std::optional<std::pair<std::uint8_t, bool>> X11Input::keyFor(std::uint32_t keysym) {
  xcb_connection_t* c = connection_->connection;
  const xcb_setup_t* setup = xcb_get_setup(c);
  // Both ends are included: keycodes 8 to 255 make 248 rows.
  const int count = setup->max_keycode - setup->min_keycode + 1;
  auto* mapping =
      xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
  if (mapping == nullptr) return std::nullopt;
  const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping);
  const int perKeycode = mapping->keysyms_per_keycode;
  std::optional<std::pair<std::uint8_t, bool>> key;
  // Unshifted keys first: a keysym on two keys is typed without Shift.
  for (int column = 0; column < std::min(perKeycode, 2) && !key; ++column) {
    for (int index = 0; index < count && !key; ++index) {
      // The table is flat, with one row per keycode: at 7 keysyms per keycode, row 2 and column 1
      // is entry 15, and with a lowest keycode of 8 that is keycode 10 with Shift. Columns beyond
      // the second need other modifiers, so they are not searched.
      if (keysyms[index * perKeycode + column] == keysym) {
        key = std::pair{static_cast<std::uint8_t>(setup->min_keycode + index), column == 1};
      }
    }
  }
  // The reply belongs to the caller and is released with free. The keysyms pointer points into it
  // and ends with it; the result is a copy.
  std::free(mapping);
  return key;
}

// Only queues the event, without a delay; callers finish with sync() so that it is sent.
void X11Input::send(std::uint8_t type, std::uint8_t keycode) {
  xcb_test_fake_input(connection_->connection, type, keycode, XCB_CURRENT_TIME, connection_->root, 0, 0, 0);
}

void X11Input::sync() {
  // A round trip: everything sent so far has reached the server.
  xcb_connection_t* c = connection_->connection;
  // The answer itself is not needed. Waiting for it flushes the queue, and the server handles one
  // client's requests in order. The app may still have to process the events after this returns.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

bool X11Input::tap(std::uint32_t keysym) {
  auto key = keyFor(keysym);
  if (!key) return false;
  auto shift = key->second ? keyFor(0xffe1) : std::nullopt;  // Shift_L
  // Both keys are looked up before anything is sent, so a failure leaves no key held down. Shift
  // goes down first and up last, to cover the whole stroke.
  if (key->second && !shift) return false;
  if (shift) send(XCB_KEY_PRESS, shift->first);
  send(XCB_KEY_PRESS, key->first);
  send(XCB_KEY_RELEASE, key->first);
  if (shift) send(XCB_KEY_RELEASE, shift->first);
  sync();
  return true;
}

void X11Input::click(int x, int y) {
  xcb_connection_t* c = connection_->connection;
  // Button events carry no position of their own and happen where the pointer is, so the pointer
  // has to be moved first. The detail 0 makes the coordinates absolute.
  xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, connection_->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), 0);
  xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, connection_->root, 0, 0, 0);
  xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, connection_->root, 0, 0, 0);
  sync();
}

// Positive notches scroll down and negative ones up: -3 sends three press and release pairs of
// button 4. The pointer moves first because the wheel acts on what lies under it; with 0 notches
// only that move happens.
void X11Input::scroll(int x, int y, int notches) {
  xcb_connection_t* c = connection_->connection;
  xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, connection_->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), 0);
  // X11 gives the wheel as buttons: 4 is one step up, 5 one step down.
  const std::uint8_t button = notches < 0 ? 4 : 5;
  for (int step = 0; step < std::abs(notches); ++step) {
    xcb_test_fake_input(c, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, connection_->root, 0, 0, 0);
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, connection_->root, 0, 0, 0);
  }
  sync();
}

// Stops at the first character it cannot type, and what came before it has already been sent. A
// newline or any byte of a non-ASCII character is refused.
bool X11Input::type(const std::string& text) {
  for (unsigned char character : text) {
    // Printable ASCII characters are their own keysyms.
    if (character < 0x20 || character > 0x7e || !tap(character)) return false;
  }
  return true;
}

// Clicks with the real pointer, unlike press(), which asks the element to act. The click goes to
// whatever is on top at that point of the screen.
bool clickOn(const AccessibleApp& app, X11Input& input, const std::function<bool(const AccessibleNode&)>& matches,
             const std::optional<std::string>& window) {
  auto node = app.waitFor(matches, window);
  if (!node) return false;
  auto box = app.extents(*node);
  // An element without an area has no point to click.
  if (!box || (*box)[2] <= 0 || (*box)[3] <= 0) return false;
  // Aims at the middle: a box at 100, 50 of size 80 by 20 is clicked at 140, 60.
  input.click((*box)[0] + (*box)[2] / 2, (*box)[1] + (*box)[3] / 2);
  return true;
}

// --- pairing as a phone -------------------------------------------------------

std::optional<std::string> readPairingQRCode(const std::string& display, const std::string& window,
                                             const std::function<void()>& between) {
  // Grabs the window anew in each round until a code with the pairing prefix can be read from it.
  // `between` runs only after a round without one, so the caller can act on the app before the
  // next try.
  return poll<std::string>([&]() -> std::optional<std::string> {
    if (auto image = grabWindow(display, window)) {
      for (auto& text : decodeQRCodes(*image)) {
        if (text.starts_with("tessaran://pair?payload=")) return text;
      }
    }
    if (between) between();
    return std::nullopt;
  });
}

// Creates and boots the simulators one after another and returns their identifiers by name. The
// first failure ends it with the tool's error text; those already booted stay as they are.
std::optional<std::map<std::string, std::string>> bootSimulators(const std::filesystem::path& home,
                                                                 const std::vector<std::string>& names,
                                                                 std::string& failure) {
  std::map<std::string, std::string> udids;
  for (const auto& name : names) {
    auto created = HostProcess::simctl(home, {"create", name, "Tessaran Test Phone"});
    // The tool prints the identifier followed by a newline, which has to go before the identifier
    // is used as an argument.
    std::string udid = created.stdout;
    while (!udid.empty() && udid.back() == '\n') udid.pop_back();
    // If the creation failed, its result stands in for the boot's, so the one check below reports
    // either failure.
    auto booted = created.status == 0 ? HostProcess::simctl(home, {"boot", udid}) : created;
    if (booted.status != 0) {
      failure = name + ": " + booted.stderr;
      return std::nullopt;
    }
    udids[name] = udid;
  }
  return udids;
}

std::optional<PairingQRCodePayloadV1> pairingPayload(const std::string& link) {
  constexpr std::string_view kPrefix = "tessaran://pair?payload=";
  if (!link.starts_with(kPrefix)) return std::nullopt;
  // Links carry the base64 text without its padding, which is restored for the decoder: 10
  // characters get two "=" to make 12, and 12 stay as they are.
  std::string item = link.substr(kPrefix.size());
  while (item.size() % 4 != 0) item.push_back('=');
  auto bytes = base64Decode(item, Base64Alphabet::url);
  if (!bytes) return std::nullopt;
  try {
    // Decoding throws on text that is not a valid payload. That becomes an empty result, the same
    // as a wrong prefix or bad base64.
    return json::decodeText<PairingQRCodePayloadV1>(std::string(bytes->begin(), bytes->end()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Pairs as a phone would, over HTTPS to the given fingerprint, and returns the device's token. On
// an empty result, failure says why.
std::optional<std::string> pairDevice(std::uint16_t port, const std::string& fingerprint, const std::string& code,
                                      const std::string& deviceName, std::string& failure) {
  const std::string body =
      json::encodeText(PairRequest{.pairingCode = code, .deviceName = deviceName, .model = "iPhone"});
  try {
    PinnedHTTPSClient client("127.0.0.1", port, fingerprint, std::chrono::seconds(30));
    HTTPReply reply = client.exchange("POST", "/v1/pair", std::nullopt, body);
    // Only this exact status line counts as success. For any other reply the status and body go
    // into failure, so a test can show the host's own reason.
    if (reply.statusLine == "HTTP/1.1 200 OK") return json::decodeText<PairResponse>(reply.body).deviceToken;
    failure = reply.statusLine + " " + reply.body;
  } catch (const std::exception& error) {
    // Reached when the connection fails, and also when a 200 reply has a body that cannot be
    // decoded.
    failure = error.what();
  }
  return std::nullopt;
}

// --- grabWindow ---------------------------------------------------------------

std::optional<QImage> grabWindow(const std::string& display, const std::string& title) {
  auto x11 = X11Display::connect(display, nullptr, false);
  if (!x11) return std::nullopt;
  for (const auto& window : x11->listWindows()) {
    // The title only has to contain the text asked for. Windows that cannot be captured are passed
    // over, so the first match that gives a picture is used.
    if (!window.viewable || window.title.find(title) == std::string::npos) continue;
    auto frame = x11->frame(window.id);
    if (!frame || frame->width <= 0 || frame->height <= 0) continue;
    auto pool = PixelBufferPool::create({frame->width, frame->height}, PixelFormat::bgra);
    if (!pool) continue;
    // The window can change or close after its size was read, so a failed grab moves on to the
    // next one. The image is deep-copied below because a QImage built over a foreign buffer does
    // not own the memory, and `pixels` ends with this pass.
    auto pixels = x11->grab(window.id, *pool);
    if (!pixels) continue;
    // BGRA in memory is Qt's 32-bit RGB on a little-endian machine.
    return QImage(pixels->plane(0), pixels->width(), pixels->height(), pixels->bytesPerRow(0), QImage::Format_RGB32)
        .copy();
  }
  return std::nullopt;
}

}  // namespace tessaran::testing
