// change_signals.h: which change signals of a view model an action sent, by
// name, so a table can show that a group's signal fires for its own change
// and for no other.
//
//   expectChangeSignals(pane, {{"a search", [&] { pane.setSearchText("x"); }, {"searchChanged"}},
//                              {"the same search", [&] { pane.setSearchText("x"); }, {}}});
#pragma once

#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QSignalSpy>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tessaran::testing {

class ChangeSignals {
 public:
  // Every signal without arguments the object's own class declares.
  explicit ChangeSignals(QObject& object) {
    const QMetaObject* type = object.metaObject();
    for (int index = type->methodOffset(); index < type->methodCount(); ++index) {
      const QMetaMethod method = type->method(index);
      if (method.methodType() != QMetaMethod::Signal || method.parameterCount() != 0) continue;
      spies_.push_back({method.name().toStdString(), std::make_unique<QSignalSpy>(&object, method)});
    }
  }

  // The names of the signals sent since the last take.
  std::set<std::string> take() {
    std::set<std::string> sent;
    for (auto& [name, spy] : spies_) {
      if (!spy->isEmpty()) sent.insert(name);
      spy->clear();
    }
    return sent;
  }

 private:
  std::vector<std::pair<std::string, std::unique_ptr<QSignalSpy>>> spies_;
};

// One change and the signals it sends, exactly.
struct ChangeStep {
  const char* name;
  std::function<void()> change;
  std::set<std::string> signals;
};

// Runs the steps in order, each after the one before.
inline void expectChangeSignals(QObject& object, const std::vector<ChangeStep>& steps) {
  ChangeSignals sent(object);
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(sent.take(), step.signals) << step.name;
  }
}

}  // namespace tessaran::testing
