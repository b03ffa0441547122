/*
 * Checks how command line arguments become HostAppOptions: the defaults, the accepted spellings
 * and the refusals. Each test goes through the parse() helper, which supplies a fixed default data
 * folder so that expected paths don't depend on the machine. A good argument list is judged by the
 * fields of the returned options, a bad one by the HostAppOptionsError it throws.
 */
#include "host_app/host_app_options.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessaran {
namespace {

HostAppOptions parse(std::vector<std::string_view> arguments) {
  return parseHostAppOptions(arguments, "/home/ana/.local/share/Tessaran");
}

TEST(HostAppOptions, DefaultsServeOn4280InTheUsersDataFolder) {
  HostAppOptions options = parse({});
  EXPECT_EQ(options.port, 4280);
  EXPECT_EQ(options.listenAddress, "::");
  EXPECT_EQ(options.dataDirectory, "/home/ana/.local/share/Tessaran");
  EXPECT_FALSE(options.secretsDirectory);
  EXPECT_FALSE(options.displayName);
  EXPECT_TRUE(options.advertise);
  EXPECT_EQ(options.bindMode, HostNetworkBinding::all);
  // Unset rather than a number, so a caller can tell "not given" from a chosen count.
  EXPECT_FALSE(options.connectionLoops);
}

TEST(HostAppOptions, ReadsEveryOptionInBothSpellings) {
  // A value may be the next argument or follow an equals sign. The data folder is also normalized:
  // /tmp/x/../data is expected back as /tmp/data.
  HostAppOptions options = parse({"--port", "0", "--listen=127.0.0.1", "--data-dir", "/tmp/x/../data",
                                  "--secrets-dir=/tmp/secrets", "--name", "Lab box"});
  EXPECT_EQ(options.port, 0);
  EXPECT_EQ(options.listenAddress, "127.0.0.1");
  EXPECT_EQ(options.dataDirectory, "/tmp/data");
  EXPECT_EQ(options.secretsDirectory, std::filesystem::path("/tmp/secrets"));
  EXPECT_EQ(options.displayName, "Lab box");
  EXPECT_FALSE(parse({"--no-bonjour"}).advertise);
  EXPECT_EQ(parse({"--bind", "lanOnly"}).bindMode, HostNetworkBinding::lanOnly);
  EXPECT_EQ(parse({"--bind=tailscaleOnly"}).bindMode, HostNetworkBinding::tailscaleOnly);
  // Repeating this option adds to the list in the order given instead of replacing the earlier
  // value.
  EXPECT_EQ(parse({"--ice-local-address", "127.0.0.1", "--ice-local-address=::1"}).iceLocalAddresses,
            (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(parse({"--connection-loops", "1"}).connectionLoops, 1u);
  EXPECT_EQ(parse({"--connection-loops=64"}).connectionLoops, 64u);
  EXPECT_TRUE(parse({"--help"}).showHelp);
  // Each program's help names the program it is.
  EXPECT_TRUE(hostAppUsage("tessaran").starts_with("usage: tessaran [options]\n"));
  EXPECT_TRUE(hostAppUsage("tessaran-host").starts_with("usage: tessaran-host [options]\n"));
  EXPECT_TRUE(parse({"--version"}).showVersion);
  EXPECT_EQ(parse({"--diagnostics"}).request, HostAppRequest::diagnostics);
  // Repeating the same request is accepted, whereas two different ones, such as --quit with
  // --diagnostics, are refused below.
  EXPECT_EQ(parse({"--quit", "--quit"}).request, HostAppRequest::quit);
  HostAppOptions reset = parse({"--factory-reset", "--yes", "--data-dir", "/d"});
  EXPECT_EQ(reset.request, HostAppRequest::factoryReset);
  EXPECT_TRUE(reset.assumeYes);
  EXPECT_FALSE(parse({}).request.has_value());
}

TEST(HostAppOptions, RefusesWhatItCannotUse) {
  // Several entries sit just past a limit: port 65536 is one over the largest, and loops 0 and 65
  // surround the accepted 1 to 64. Flags refuse a value, folders must be absolute, and --yes is
  // refused alone or with --quit.
  const std::vector<std::vector<std::string_view>> refused = {
      {"--port"},          {"--port", "65536"}, {"--port", "-1"},          {"--port", "42x"},
      {"--port="},         {"--data-dir", "relative/data"},                 {"--secrets-dir", "."},
      {"--listen", ""},    {"--bogus"},         {"positional"},            {"--help=yes"},      {"--no-bonjour=1"},
      {"--bind", "LAN"},   {"--bind"},          {"--ice-local-address", "localhost"}, {"--ice-local-address"},
      {"--quit=now"},      {"--yes"},           {"--quit", "--yes"},       {"--quit", "--diagnostics"},
      {"--connection-loops", "0"}, {"--connection-loops", "65"}, {"--connection-loops", "2x"}, {"--connection-loops"},
  };
  // An entry must hold at least one argument, because the failure message reads front().
  for (const auto& arguments : refused) {
    EXPECT_THROW(parse(arguments), HostAppOptionsError) << arguments.front();
  }
}

}  // namespace
}  // namespace tessaran
