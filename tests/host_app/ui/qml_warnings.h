// qml_warnings.h: every QML warning printed in this suite fails the test that
// printed it. A binding that reads a missing property, a type error in an
// expression or an import that did not resolve only prints a line and leaves
// a field empty; here it is a failure with the line. The suite installs the
// message handler once, for all tests (qml_warnings.cpp).
//
// A test that means to provoke a warning takes it with ExpectedQmlWarnings:
//
//   ExpectedQmlWarnings expected;
//   load("Item { width: missing }");
//   EXPECT_THAT(expected.messages(), Contains(HasSubstr("missing is not defined")));
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <string>

namespace tessaran::testing {

// Whether a message Qt printed comes from QML: its engine, a binding, a
// component or a script (including console.warn).
bool isQmlWarning(QtMsgType type, const char* category, const QString& message);

// The lines of a process's standard error that are QML warnings (the app
// prints them as Qt's default handler does: the file and line of the QML
// first). The end-to-end tests read the app's this way.
QStringList qmlWarningLines(const std::string& standardError);
// EXPECT_TRUE(printedNoQmlWarnings(app.standardError())): fails with the lines.
::testing::AssertionResult printedNoQmlWarnings(const std::string& standardError);

// While one lives, QML warnings are collected here instead of failing the
// test. Main thread; one at a time.
class ExpectedQmlWarnings {
 public:
  ExpectedQmlWarnings();
  ~ExpectedQmlWarnings();
  ExpectedQmlWarnings(const ExpectedQmlWarnings&) = delete;
  ExpectedQmlWarnings& operator=(const ExpectedQmlWarnings&) = delete;

  QStringList messages() const;
};

}  // namespace tessaran::testing
