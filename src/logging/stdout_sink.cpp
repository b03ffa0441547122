/*
 * Turns each event into one line of text or JSON and passes it to a writer. write() gets the text
 * from lineFor(), adds the line feed and makes a single writer call; failures of the encoder or
 * the writer go to the error callback, if there is one.
 */
#include "logging/stdout_sink.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tessaran {

// A null formatter or writer is replaced here, so the methods call both unchecked. encoder_ reads
// the member configuration_, which must stay declared before it.
StdoutSink::StdoutSink(StdoutFormat format, LogConfiguration configuration,
                       std::shared_ptr<const LogFormatter> formatter, std::optional<LogFilter> filter,
                       std::optional<LogStringSet> redactionKeys, LogSinkErrorCallback onError, Writer writer)
    : format_(format),
      configuration_(std::move(configuration)),
      formatter_(formatter ? std::move(formatter) : std::make_shared<DefaultLogFormatter>()),
      filter_(std::move(filter)),
      redactionKeys_(std::move(redactionKeys)),
      onError_(std::move(onError)),
      writer_(writer ? std::move(writer) : Writer(&StdoutSink::defaultWriter)),
      encoder_(makeLogEventEncoder(configuration_.deterministicJSON)) {}

void StdoutSink::defaultWriter(std::string_view line, bool isError) {
  const int descriptor = isError ? STDERR_FILENO : STDOUT_FILENO;
  // The system may take only part of a line: if 60 of 100 bytes are accepted, the loop goes on
  // with the other 40. An interrupted call is simply repeated.
  while (!line.empty()) {
    const ssize_t written = ::write(descriptor, line.data(), line.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), isError ? "Writing to standard error failed"
                                                                      : "Writing to standard output failed");
    }
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string StdoutSink::lineFor(const LogEvent& event) const {
  if (format_ == StdoutFormat::text) return formatter_->format(event, configuration_);
  try {
    return encoder_.encode(event);
  } catch (const std::exception& error) {
    if (onError_) onError_(error);
    // Put together by hand so that it cannot fail in the encoder again; only the error text needs
    // escaping.
    return R"({"schemaVersion":1,"level":"error","message":"StdoutSink JSON encode failed","error":)" +
           jsonStringLiteral(error.what()) + "}";
  }
}

void StdoutSink::write(const LogEvent& event) {
  std::string line = lineFor(event);
  line.push_back('\n');
  try {
    writer_(line, event.level > LogLevel::warning);
  } catch (const std::exception& error) {
    if (onError_) onError_(error);
  }
}

}  // namespace tessaran
