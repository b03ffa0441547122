// simctl_test_support.h: the stand-in toolchain as the host's simctl code
// meets it, plus fakes for outcomes the stand-in cannot produce on demand.
//
// standInRun() runs each tool for real, under this build's tool root and with
// this test's private device set added to the child's environment (the host
// process's own environment is never changed). FakeRun answers with canned
// results and records every runner it was given.
#pragma once

#include <asio/thread_pool.hpp>
#include <mutex>
#include <vector>

#include "host_core/process_run_function.h"
#include "simulator/standin_fixture.h"

namespace tessaran::testing {

class SimctlStandIn : public StandInToolchain {
 protected:
  ProcessRunFunction standInRun() const {
    return [root = toolRoot().string(), set = deviceSet_.string(), extra = extraEnvironment_](HostProcessRunner runner) {
      runner.toolRoot = ToolRoot(root);
      auto environment = runner.environment ? *runner.environment : currentEnvironment();
      environment["TESSARAN_SIM_DEVICE_SET"] = set;
      environment.erase("DISPLAY");
      for (const auto& [name, value] : extra) environment[name] = value;
      runner.environment = std::move(environment);
      return runner.run();
    };
  }

  // The journal's entries for one verb, in order.
  std::vector<json::Json> journalOf(const std::string& verb) const {
    std::vector<json::Json> entries;
    for (auto& entry : journal()) {
      const auto& arguments = entry.at("arguments");
      if (!arguments.empty() && arguments.front() == verb) entries.push_back(std::move(entry));
    }
    return entries;
  }

  static std::vector<std::string> argumentsOf(const json::Json& entry) {
    return entry.at("arguments").get<std::vector<std::string>>();
  }

  asio::thread_pool blocking_{2};
  std::map<std::string, std::string> extraEnvironment_;
};

// The error of type E that the operation throws, or nothing.
template <class E, class Operation>
std::optional<E> thrownBy(Operation operation) {
  try {
    operation();
  } catch (const E& error) {
    return error;
  }
  return std::nullopt;
}

// Answers every run with the next canned result (the last one repeats) and records the runners.
class FakeRun {
 public:
  explicit FakeRun(std::vector<HostProcessResult> results = {HostProcessResult{.status = 0}})
      : state_(std::make_shared<State>()) {
    state_->results = std::move(results);
  }

  // Called while the "child" runs, before its result is given.
  void onRun(std::function<void(const HostProcessRunner&)> hook) { state_->hook = std::move(hook); }

  ProcessRunFunction function() const {
    return [state = state_](const HostProcessRunner& runner) {
      std::function<void(const HostProcessRunner&)> hook;
      HostProcessResult result;
      {
        std::lock_guard lock(state->mutex);
        state->runners.push_back(runner);
        auto index = std::min(state->runners.size() - 1, state->results.size() - 1);
        result = state->results[index];
        hook = state->hook;
      }
      if (hook) hook(runner);
      return result;
    };
  }

  std::vector<HostProcessRunner> runners() const {
    std::lock_guard lock(state_->mutex);
    return state_->runners;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<HostProcessResult> results;
    std::vector<HostProcessRunner> runners;
    std::function<void(const HostProcessRunner&)> hook;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tessaran::testing
