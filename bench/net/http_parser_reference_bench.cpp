// Reference for ParseRequestHead: node's C http_parser (Debian
// libhttp-parser-dev) on the same head, once parsing only and once building
// the same output as ours (the target and a map of names to values).
#include <http_parser.h>

#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "net_bench_requests.h"

namespace tessaran {
namespace {

// The head with its blank line: http_parser finds the end itself.
std::string headWithTerminator() {
  // The + 4 keeps the four terminator bytes and leaves out any body after them, so a complete
  // parse consumes exactly head.size() bytes.
  return kAuthorisedRequest.substr(0, kAuthorisedRequest.find("\r\n\r\n") + 4);
}

void HttpParserParseOnly(benchmark::State& state) {
  const std::string head = headWithTerminator();
  // Value-initialised, so every callback is null and http_parser skips it: the loop times parsing
  // without output.
  http_parser_settings settings{};
  http_parser parser;
  for (auto _ : state) {
    // Resets the state machine; without it each pass would carry on from where the last one ended.
    http_parser_init(&parser, HTTP_REQUEST);
    const auto parsed = http_parser_execute(&parser, &settings, head.data(), head.size());
    if (parsed != head.size() || HTTP_PARSER_ERRNO(&parser) != HPE_OK) state.SkipWithError("http_parser refused the head");
    benchmark::DoNotOptimize(parser);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}
BENCHMARK(HttpParserParseOnly);

// Collects one parse's output, reached by the callbacks through parser->data. inValue records that
// the last header piece was a value, so the next name piece starts a new header.
struct MapOutput {
  std::string path;
  std::map<std::string, std::string> headers;
  std::string field;
  std::string value;
  bool inValue = false;

  void finishField() {
    // emplace keeps the first value when a name repeats.
    if (inValue) headers.emplace(std::move(field), std::move(value));
    // Moved-from strings have unspecified contents, so both are cleared before the next header
    // appends to them.
    field.clear();
    value.clear();
    inValue = false;
  }
};

int onURL(http_parser* parser, const char* at, std::size_t length) {
  // http_parser may deliver one element in several pieces, hence append here and in the header
  // callbacks; a nonzero return would stop the parse.
  static_cast<MapOutput*>(parser->data)->path.append(at, length);
  return 0;
}
int onField(http_parser* parser, const char* at, std::size_t length) {
  auto* output = static_cast<MapOutput*>(parser->data);
  // For names A then B, A is stored only when B's first piece arrives.
  if (output->inValue) output->finishField();
  output->field.append(at, length);
  return 0;
}
int onValue(http_parser* parser, const char* at, std::size_t length) {
  auto* output = static_cast<MapOutput*>(parser->data);
  output->inValue = true;
  output->value.append(at, length);
  return 0;
}
int onHeadersComplete(http_parser* parser) {
  // No name follows the last header, so it is stored here.
  static_cast<MapOutput*>(parser->data)->finishField();
  return 0;
}

void HttpParserWithMapOutput(benchmark::State& state) {
  const std::string head = headWithTerminator();
  http_parser_settings settings{};
  settings.on_url = onURL;
  settings.on_header_field = onField;
  settings.on_header_value = onValue;
  settings.on_headers_complete = onHeadersComplete;
  http_parser parser;
  for (auto _ : state) {
    MapOutput output;
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = &output;
    const auto parsed = http_parser_execute(&parser, &settings, head.data(), head.size());
    // The size check counts distinct names, as repeats share one map entry.
    if (parsed != head.size() || output.headers.size() != 9) state.SkipWithError("http_parser refused the head");
    benchmark::DoNotOptimize(output);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}
BENCHMARK(HttpParserWithMapOutput);

}  // namespace
}  // namespace tessaran
