/*
 * Builds the text of an event by appending its parts to one string. The compact and verbose styles
 * share the header and compactMessage(), while pretty has a layout of its own over several lines.
 * Both layouts use the same helpers for tags, source and execution, so a change to a helper shows
 * in each style that prints that part.
 */
#include "logging/log_formatter.h"

#include "base/json/iso8601.h"

namespace tessaran {

std::string upperCaseLevelName(LogLevel level) {
  std::string name(logLevelName(level));
  // Shifts each character by the fixed distance between the ASCII cases. This relies on level
  // names holding only the letters a to z, as their table does; a digit or hyphen in a new name
  // would turn into some other character.
  for (char& c : name) c = static_cast<char>(c - 'a' + 'A');
  return name;
}

namespace {

void appendHeader(const LogEvent& event, std::string& out) {
  out += json::formatIso8601(event.timestamp);
  out += " [";
  out += upperCaseLevelName(event.level);
  out += "] [";
  out += event.subsystem;
  out += '/';
  out += event.category;
  out += ']';
}

void appendJoined(const std::vector<std::string>& items, std::string& out) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
}

void appendSource(const SourceLocation& source, std::string& out) {
  out += source.fileID;
  out += ':';
  out += std::to_string(source.line);
}

// The thread kind and process id are written unconditionally, the other fields only when set, for
// example "thread=bg pid=812 tid=815".
void appendExecution(const ExecutionContext& execution, std::string& out) {
  out += execution.isMainThread ? "thread=main" : "thread=bg";
  out += " pid=" + std::to_string(execution.processID);
  if (execution.threadID) out += " tid=" + std::to_string(*execution.threadID);
  if (execution.threadName) out += " tname=" + *execution.threadName;
  if (execution.queueLabel) out += " queue=" + *execution.queueLabel;
  if (execution.taskPriority) out += " priority=" + *execution.taskPriority;
}

}  // namespace

// Each optional part brings its own leading " | ", so an absent one leaves no stray separator:
// message "done" with tags a and b and a source gives "done | tags=[a b] | src=Host/main:12".
std::string compactMessage(const LogEvent& event) {
  std::string text = event.message;
  if (!event.tags.empty()) {
    text += " | tags=[";
    appendJoined(event.tags, text);
    text += ']';
  }
  if (!event.metadata.empty()) {
    text += " | meta={";
    bool first = true;
    for (const auto& [key, value] : event.metadata) {  // ascending keys
      if (!first) text += ' ';
      first = false;
      text += key;
      text += '=';
      text += value.description();
    }
    text += '}';
  }
  if (event.source) {
    text += " | src=";
    appendSource(*event.source, text);
  }
  return text;
}

std::string DefaultLogFormatter::format(const LogEvent& event, const LogConfiguration& configuration) const {
  std::string text;
  appendHeader(event, text);
  // Any style other than pretty takes this one-line path, including one added later. Only verbose
  // adds the execution context; compact leaves it out even when the event has one.
  if (configuration.textStyle != LogTextStyle::pretty) {
    text += ' ';
    text += compactMessage(event);
    if (configuration.textStyle == LogTextStyle::verbose && event.execution) {
      text += " | ";
      appendExecution(*event.execution, text);
    }
    return text;
  }
  // In this layout each part starts with its line feed instead of ending with one, which keeps the
  // result free of a final line feed as LogFormatter requires.
  text += "\nmessage: ";
  text += event.message;
  if (!event.tags.empty()) {
    text += "\ntags: ";
    appendJoined(event.tags, text);
  }
  if (!event.metadata.empty()) {
    text += "\nmeta:";
    for (const auto& [key, value] : event.metadata) {
      text += "\n  - ";
      text += key;
      text += ": ";
      text += value.description();
    }
  }
  if (event.source) {
    text += "\nsource: ";
    appendSource(*event.source, text);
  }
  if (event.execution) {
    text += "\nexecution: ";
    appendExecution(*event.execution, text);
  }
  return text;
}

}  // namespace tessaran
