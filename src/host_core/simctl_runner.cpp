/*
 * Runs the simctl device list and shutdown as blocking child processes, and holds small helpers
 * that the command executor shares. Both public operations copy the runner into a task for the
 * blocking executor; there `runXcrun` starts the child and throws on a time-out, and the function
 * that called it then judges status and output.
 */
#include "host_core/simctl_runner.h"

#include "base/async/run_on.h"
#include "base/json/json_reader.h"
#include "base/unicode/unicode.h"
#include "host_core/process_output_sanitizer.h"
#include "logging/log_uuid.h"

namespace tessaran {
namespace {

constexpr int kFailureTextLength = 240;
// Lower case, because it is searched for in lower-cased text.
constexpr std::string_view kAlreadyShutDown = "current state: shutdown";

HostProcessResult runXcrun(const SimctlRunner& runner, std::vector<std::string> arguments) {
  auto result = runner.runProcess(HostProcessRunner{.executablePath = "/usr/bin/xcrun",
                                                    .arguments = std::move(arguments),
                                                    .environment = runner.environment(),
                                                    .timeout = timeoutSeconds(runner.timeout)});
  if (result.timedOut) throw HostServicesError::processTimedOut();
  return result;
}

SimctlDevicesResponse listDevicesNow(const SimctlRunner& runner) {
  auto result = runXcrun(runner, {"simctl", "list", "devices", "--json"});
  if (result.status != 0) {
    throw HostServicesError::processFailed(result.status, SimctlRunner::failureText(result, kFailureTextLength));
  }
  // Status 0 without output is reported as an error of its own, before the decoder sees the text.
  if (result.stdout.empty()) throw HostServicesError::invalidProcessOutput();
  return json::decodeText<SimctlDevicesResponse>(result.stdout);
}

void shutdownNow(const SimctlRunner& runner, const std::string& udid) {
  // Checked before any child starts: "all" here would shut down every simulator.
  if (!isSimulatorUDID(udid)) throw HostServicesError::invalidDevice(udid);
  auto result = runXcrun(runner, {"simctl", "shutdown", udid});
  if (result.status == 0) return;
  // "Unable to shutdown device in current state: Shutdown" contains the constant once lower-cased
  // and counts as success; other failures carry this text in the error.
  auto text = SimctlRunner::failureText(result, kFailureTextLength);
  // simctl refuses to shut down a simulator that is not running; for the
  // caller that is the state it asked for.
  if (unicode::lowercased(text).find(kAlreadyShutDown) != std::string::npos) return;
  throw HostServicesError::processFailed(result.status, std::move(text));
}

}  // namespace

std::map<std::string, std::string> developerEnvironment(const std::optional<std::string>& developerDir,
                                                        std::map<std::string, std::string> inherited) {
  if (developerDir) {
    auto trimmed = unicode::trimmed(*developerDir);
    // `inherited` is a copy, so the host's own environment stays unchanged. With a directory of
    // blanks only, an inherited DEVELOPER_DIR entry survives.
    if (!trimmed.empty()) inherited["DEVELOPER_DIR"] = std::string(trimmed);
  }
  return inherited;
}

bool isSimulatorUDID(std::string_view udid) { return LogUUID::parse(udid).has_value(); }

double timeoutSeconds(std::chrono::nanoseconds timeout) {
  // Fractions survive: 1500 ms gives 1.5.
  return std::chrono::duration<double>(timeout).count();
}

std::map<std::string, std::string> SimctlRunner::environment() const {
  return developerEnvironment(developerDir, currentEnvironment());
}

std::string SimctlRunner::failureText(const HostProcessResult& result, int maxLength) {
  // Standard output is used only when standard error has no bytes at all.
  const auto& output = result.stderr.empty() ? result.stdout : result.stderr;
  return ProcessOutputSanitizer::sanitizeData(output, maxLength, "unknown error");
}

asio::awaitable<SimctlDevicesResponse> SimctlRunner::listDevices() const {
  return runOn(blockingExecutor, [runner = *this] { return listDevicesNow(runner); });
}

asio::awaitable<void> SimctlRunner::shutdown(std::string udid) const {
  return runOn(blockingExecutor, [runner = *this, udid = std::move(udid)] { shutdownNow(runner, udid); });
}

}  // namespace tessaran
