/*
 * Sends Qt's log messages through one process-wide handler that turns a QML warning into a gtest
 * failure, or into a list entry while an ExpectedQmlWarnings lives. The handler, the environment
 * that installs it and the guard class share one State, whose mutex covers the list. Captured
 * standard error goes through the same classifier, line by line and without a category.
 */
#include "host_app/ui/qml_warnings.h"

#include <gtest/gtest.h>

#include <QtGlobal>
#include <mutex>
#include <optional>

namespace tessaran::testing {
namespace {

struct State {
  std::mutex mutex;
  QtMessageHandler previous = nullptr;
  std::optional<QStringList> expected;  // set while an ExpectedQmlWarnings lives
};

State& state() {
  static State instance;
  return instance;
}

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  auto& s = state();
  if (isQmlWarning(type, context.category, message)) {
    std::unique_lock lock(s.mutex);
    if (s.expected) {
      s.expected->append(message);
      return;
    }
    // Released before reporting: std::mutex is not recursive, so a QML warning logged while the
    // failure is reported would block this thread on itself.
    lock.unlock();
    ADD_FAILURE() << "QML warning: " << message.toStdString();
  }
  // A warning that failed the test is still printed here; a collected one has already returned.
  if (s.previous != nullptr) s.previous(type, context, message);
}

// Installed before the first test and kept to the end: QML loads in fixtures,
// in tests and in objects that outlive a test's body.
class QmlWarningsFail : public ::testing::Environment {
 public:
  void SetUp() override { state().previous = qInstallMessageHandler(handleMessage); }
  void TearDown() override { qInstallMessageHandler(state().previous); }
};

// Runs during static initialisation, before the tests start; gtest owns the environment and
// deletes it.
[[maybe_unused]] const auto* const installed = ::testing::AddGlobalTestEnvironment(new QmlWarningsFail);

}  // namespace

bool isQmlWarning(QtMsgType type, const char* category, const QString& message) {
  if (type == QtDebugMsg || type == QtInfoMsg) return false;
  const QLatin1StringView name(category != nullptr ? category : "");
  if (name == QLatin1StringView("qml") || name == QLatin1StringView("js") || name.startsWith(QLatin1StringView("qt.qml")))
    return true;
  // The engine's own warnings come uncategorised, with the file and line of the QML.
  return message.contains(QLatin1StringView(".qml:"));
}

QStringList qmlWarningLines(const std::string& standardError) {
  QStringList found;
  // With no category, only the ".qml:" check can match: "Main.qml:12: x is not defined" is kept,
  // "x is not defined" is dropped.
  for (const QString& line : QString::fromStdString(standardError).split(QLatin1Char('\n')))
    if (isQmlWarning(QtWarningMsg, nullptr, line)) found.append(line);
  return found;
}

::testing::AssertionResult printedNoQmlWarnings(const std::string& standardError) {
  const QStringList lines = qmlWarningLines(standardError);
  if (lines.isEmpty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "QML warnings:\n" << lines.join(QLatin1Char('\n')).toStdString();
}

ExpectedQmlWarnings::ExpectedQmlWarnings() {
  std::lock_guard lock(state().mutex);
  // Starts from an empty list, so a second guard would discard what the first had collected.
  state().expected.emplace();
}

ExpectedQmlWarnings::~ExpectedQmlWarnings() {
  std::lock_guard lock(state().mutex);
  state().expected.reset();
}

QStringList ExpectedQmlWarnings::messages() const {
  std::lock_guard lock(state().mutex);
  return state().expected.value_or(QStringList{});
}

}  // namespace tessaran::testing
