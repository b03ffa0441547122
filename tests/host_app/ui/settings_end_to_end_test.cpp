// Settings of tessaran as an owner uses them, on a private desktop
// (desktop_session.h): the Cloudflare TURN credentials typed into the Network
// pane and tested against a loopback stand-in for Cloudflare
// (cloudflare_mock.h), the token kept in the secret store only, and a
// redirect that would carry the token elsewhere refused; and the text fields
// as a screen reader meets them, each named, a secret a password text.
#include <gtest/gtest.h>

#include <QString>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <iterator>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "cloudflare_mock.h"
#include "desktop_session.h"
#include "qml_warnings.h"
#include "host_app/host_ice_preferences_store.h"
#include "host_app/ui/menu_bar_rules.h"
#include "platform/defaults/user_defaults.h"
#include "platform/secrets/file_secret_store.h"
#include "support/file_inspection.h"
#include "support/host_process.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using testing::kMainWindow;
using testing::AccessibleNode;
using testing::HostProcess;
using testing::named;
using testing::TempFolder;
using Clock = std::chrono::steady_clock;

using testing::kSettingsWindow;
constexpr const char* kToken = "cfTokenE2E0123456789abcdefXYZ";

// The files under `folder` whose bytes contain `text`.
std::vector<std::string> filesContaining(const std::filesystem::path& folder, const std::string& text) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    if (it->is_regular_file(error) && testing::fileText(it->path()).find(text) != std::string::npos) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

// A private desktop with XTest input and a new owner's folders, onboarding
// already complete, so the app opens straight to its main window.
class SettingsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string skipReason;
    session = testing::DesktopSession::start(temp.path(), skipReason);
    if (!session) GTEST_SKIP() << skipReason;
    input = testing::X11Input::connect(session->display());
    if (!input) GTEST_SKIP() << "the X server has no XTest: keys cannot be pressed here";
    FileUserDefaults(defaultsFile).set(DefaultsValue(std::string("complete")), kOnboardingProgressKey);
  }

  // Starts tessaran as host `name` and waits for its windows on the accessibility bus.
  void startApp(const char* name, std::map<std::string, std::string> environment = {}) {
    app.emplace(HostProcess::start(folders, {"--name", name, "--no-bonjour"}, session->launch(std::move(environment))));
    ui = session->accessibleApp();
    ASSERT_TRUE(ui) << "the app's windows never reached the accessibility bus\n" << app->standardError();
  }

  // Qt 6.4's press action does not click a plain button: the test clicks where it is drawn.
  bool click(const std::function<bool(const AccessibleNode&)>& matches, const char* window) {
    return testing::clickOn(*ui, *input, matches, window);
  }

  // A text field (plain or secret) is described by its placeholder.
  static std::function<bool(const AccessibleNode&)> field(std::string placeholder) {
    return [placeholder](const AccessibleNode& node) {
      return (node.roleCode == testing::kRoleText || node.roleCode == testing::kRolePasswordText) &&
             node.description == placeholder;
    };
  }

  TempFolder temp;
  const HostProcess::Folders folders{temp / "home", temp / "data", temp / "secrets"};
  const std::filesystem::path defaultsFile = folders.home / ".config" / "Tessaran" / "defaults.json";
  std::unique_ptr<testing::DesktopSession> session;
  std::unique_ptr<testing::X11Input> input;
  // Declared after the session: the app stops before its desktop goes.
  std::optional<HostProcess> app;
  std::optional<testing::AccessibleApp> ui;
};

TEST_F(SettingsEndToEnd, CloudflareTestAndSaveKeepsTheTokenSecretAndRefusesARedirect) {
  testing::CloudflareMock cloudflare;
  testing::CloudflareMock elsewhere;
  cloudflare.script({201, R"({"iceServers":[{"urls":["stun:s.example:3478"]},)"
                          R"({"urls":["turn:t.example:3478"],"username":"u","credential":"c"}]})"});
  ASSERT_NO_FATAL_FAILURE(startApp("Set Tings", {{"TESSARAN_CLOUDFLARE_TURN_BASE_URL", cloudflare.baseURL()},
                                                 {"TESSARAN_CLOUDFLARE_TURN_CA_FILE", cloudflare.caFile().string()}}));

  // Settings from the toolbar, its Network tab, Cloudflare.
  ASSERT_TRUE(click(testing::button("Settings"), kMainWindow)) << ui->dump();
  ASSERT_TRUE(click(named("Network"), kSettingsWindow)) << ui->dump();
  ASSERT_TRUE(click(named("Cloudflare"), kSettingsWindow)) << ui->dump(kSettingsWindow);

  // The credentials, typed as the owner types them.
  auto typeInto = [&](const std::string& placeholder, const std::string& text) {
    return click(field(placeholder), kSettingsWindow) && input->type(text);
  };
  ASSERT_TRUE(typeInto("Turn token ID", "key 1")) << ui->dump(kSettingsWindow);
  ASSERT_TRUE(typeInto("API token (Bearer)", kToken)) << ui->dump(kSettingsWindow);
  // A screen reader learns the token's length and nothing of its text, as from a password field.
  auto tokenField = ui->waitFor(field("API token (Bearer)"), kSettingsWindow);
  ASSERT_TRUE(tokenField);
  const std::string spoken = ui->text(*tokenField).value_or("");
  EXPECT_EQ(spoken.find(kToken), std::string::npos);
  EXPECT_EQ(QString::fromStdString(spoken).size(), static_cast<qsizetype>(std::string_view(kToken).size()));
  EXPECT_EQ(QString::fromStdString(spoken), QString(static_cast<qsizetype>(std::string_view(kToken).size()), QChar(0x2022)));
  ASSERT_TRUE(click(testing::button("Test & Save"), kSettingsWindow)) << ui->dump(kSettingsWindow);
  const std::string saved = "Saved. 2 ICE servers configured. Restart the host to apply to active sessions.";
  EXPECT_TRUE(ui->waitFor(named(saved), kSettingsWindow)) << ui->dump(kSettingsWindow);

  // Cloudflare saw the test, then the runtime's own request when it reloaded.
  const auto deadline = Clock::now() + testing::kDesktopLimit;
  while (cloudflare.requests().size() < 2 && Clock::now() < deadline) QThread::msleep(50);
  auto requests = cloudflare.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, HTTPMethod::post);
  EXPECT_EQ(requests[0].path, "/v1/turn/keys/key%201/credentials/generate");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(std::string(requests[0].body.begin(), requests[0].body.end()), R"({"ttl":3600})");
  EXPECT_EQ(requests[1].path, "/v1/turn/keys/key%201/credentials/generate");

  // The token is in the secret store, and nowhere else: not in the defaults, not in a log.
  secrets::FileSecretStore store(folders.secretsDirectory);
  auto stored = store.read(HostICEPreferencesStore::kKeychainService, HostICEPreferencesStore::kAPITokenAccount);
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::string(stored->begin(), stored->end()), kToken);
  EXPECT_EQ(filesContaining(folders.home, kToken), std::vector<std::string>{});
  EXPECT_EQ(filesContaining(folders.dataDirectory, kToken), std::vector<std::string>{});
  EXPECT_EQ(app->standardOutput().find(kToken), std::string::npos);
  EXPECT_EQ(app->standardError().find(kToken), std::string::npos);

  // A redirect would carry the token elsewhere: it is refused and nothing goes there.
  cloudflare.script({302, "", elsewhere.baseURL() + "/v1/turn/keys/key%201/credentials/generate"});
  ASSERT_TRUE(click(testing::button("Test & Save"), kSettingsWindow)) << ui->dump(kSettingsWindow);
  EXPECT_TRUE(ui->waitFor(named("Cloudflare returned HTTP 302. "), kSettingsWindow)) << ui->dump(kSettingsWindow);
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(app->stop(), 0) << app->standardError();
  EXPECT_TRUE(testing::printedNoQmlWarnings(app->standardError()));
}

// What a screen reader finds in the settings: every button and picker row by
// its name, as its label reads, a link as a link, and the texts between them;
// each picker's shown choice, the shown tab and the chosen segment as
// selected, segments as radio buttons, section titles as headings.
TEST_F(SettingsEndToEnd, ButtonsAndPickerRowsHaveTheirNamesForScreenReaders) {
  ASSERT_NO_FATAL_FAILURE(startApp("Na Mes"));
  ASSERT_TRUE(click(testing::button("Settings"), kMainWindow)) << ui->dump();
  auto withRole = [](std::string name, std::string role) {
    return [name = std::move(name), role = std::move(role)](const AccessibleNode& node) {
      return node.name == name && node.role == role;
    };
  };
  struct Choice {
    const char* name;
    const char* role;
    bool selected;
    bool checked;
  };
  // Each choice read with its state: the selected (and a radio's checked) one and the others.
  auto expectChoices = [&](const std::vector<Choice>& choices) {
    for (const auto& choice : choices) {
      auto node = ui->waitFor(withRole(choice.name, choice.role), kSettingsWindow);
      ASSERT_TRUE(node) << choice.name << " as " << choice.role << "\n" << ui->dump(kSettingsWindow);
      EXPECT_EQ(ui->selected(*node), choice.selected) << choice.name;
      EXPECT_EQ(ui->checked(*node), choice.checked) << choice.name;
    }
  };
  expectChoices({{"General", "page tab", true, false},
                 {"Network", "page tab", false, false},
                 {"Compact", "radio button", false, false},
                 {"Comfortable", "radio button", true, true},
                 {"Menu Bar Only", "radio button", true, true}});
  for (const char* heading : {"Startup", "Appearance", "Workspace", "Visibility"}) {
    EXPECT_TRUE(ui->waitFor(withRole(heading, "heading"), kSettingsWindow)) << heading << "\n" << ui->dump(kSettingsWindow);
  }
  // Each picker's shown choice, as its text: "Theme, combo box, Match System".
  for (const auto& [picker, shown] : {std::pair{"Theme", "Match System"}, std::pair{"Menu bar icon", "Phone"}}) {
    auto node = ui->waitFor(withRole(picker, "combo box"), kSettingsWindow);
    ASSERT_TRUE(node) << picker << "\n" << ui->dump(kSettingsWindow);
    EXPECT_EQ(ui->text(*node).value_or("(no text)"), shown) << picker;
  }

  // General: the Theme picker and, opened, its rows.
  // The picker, named by its label (which is read as a text of its own too).
  ASSERT_TRUE(click([](const AccessibleNode& node) { return node.name == "Theme" && node.role == "combo box"; },
                    kSettingsWindow))
      << ui->dump(kSettingsWindow);
  for (const char* row : {"Match System", "Light", "Dark"}) {
    EXPECT_TRUE(ui->waitFor(named(row), kSettingsWindow)) << row << "\n" << ui->dump(kSettingsWindow);
  }
  ASSERT_TRUE(input->tap(0xff1b));  // Escape closes the list

  ASSERT_TRUE(click(named("Network"), kSettingsWindow)) << ui->dump();
  EXPECT_TRUE(ui->waitFor(testing::button("Open Network Settings\u2026"), kSettingsWindow)) << ui->dump(kSettingsWindow);
  ASSERT_TRUE(click(named("Custom"), kSettingsWindow)) << ui->dump(kSettingsWindow);
  EXPECT_TRUE(ui->waitFor(testing::button("Add server"), kSettingsWindow)) << ui->dump(kSettingsWindow);
  // Cloudflare's page is a link of its own, and the section's texts are read too.
  ASSERT_TRUE(click(named("Cloudflare"), kSettingsWindow)) << ui->dump(kSettingsWindow);
  EXPECT_TRUE(ui->waitFor(
      [](const AccessibleNode& node) { return node.name == "Get a Cloudflare TURN token" && node.role == "link"; },
      kSettingsWindow))
      << ui->dump(kSettingsWindow);
  EXPECT_TRUE(ui->waitFor(withRole("TTL: 3600s", "label"), kSettingsWindow)) << ui->dump(kSettingsWindow);
  EXPECT_TRUE(ui->waitFor(withRole("Cloudflare credentials", "heading"), kSettingsWindow)) << ui->dump(kSettingsWindow);
  expectChoices({{"Network", "page tab", true, false},
                 {"General", "page tab", false, false},
                 {"None", "radio button", false, false},
                 {"Cloudflare", "radio button", true, true},
                 {"Custom", "radio button", false, false}});

  ASSERT_TRUE(click(named("Developer"), kSettingsWindow)) << ui->dump();
  for (const char* name : {"Show onboarding again", "Reset to factory defaults"}) {
    EXPECT_TRUE(ui->waitFor(testing::button(name), kSettingsWindow)) << name << "\n" << ui->dump(kSettingsWindow);
  }
  EXPECT_EQ(app->stop(), 0) << app->standardError();
  EXPECT_TRUE(testing::printedNoQmlWarnings(app->standardError()));
}

// A custom server typed key by key, as an owner types it: every field keeps
// every character (an edit must not rebuild the row under the cursor), and
// Save stores exactly what was typed.
TEST_F(SettingsEndToEnd, CustomServerFieldsKeepEveryTypedCharacter) {
  ASSERT_NO_FATAL_FAILURE(startApp("Cus Tom"));
  ASSERT_TRUE(click(testing::button("Settings"), kMainWindow)) << ui->dump();
  ASSERT_TRUE(click(named("Network"), kSettingsWindow)) << ui->dump();
  ASSERT_TRUE(click(named("Custom"), kSettingsWindow)) << ui->dump(kSettingsWindow);
  ASSERT_TRUE(click(testing::button("Add server"), kSettingsWindow)) << ui->dump(kSettingsWindow);
  // A row without a URL has nothing to save: a screen reader hears Save as
  // disabled until one is typed, as a sighted owner sees it greyed out.
  const auto save = [this](bool enabled) {
    return [this, enabled](const testing::AccessibleNode& node) {
      return testing::button("Save")(node) && ui->enabled(node) == enabled;
    };
  };
  EXPECT_TRUE(ui->waitFor(save(false), kSettingsWindow)) << ui->dump(kSettingsWindow);

  const std::string url = "turn:relay.example:3478";
  for (const auto& [placeholder, text] : std::vector<std::pair<std::string, std::string>>{
           {"URL (e.g. turn:turn.example.com:3478)", url},
           {"Username (optional)", "alice"},
           {"Credential (optional)", "s3cret-Pass"}}) {
    ASSERT_TRUE(click(field(placeholder), kSettingsWindow)) << ui->dump(kSettingsWindow);
    ASSERT_TRUE(input->type(text)) << placeholder;
  }
  // The credential reaches a screen reader as its length only.
  auto credentialField = ui->waitFor(field("Credential (optional)"), kSettingsWindow);
  ASSERT_TRUE(credentialField);
  EXPECT_EQ(QString::fromStdString(ui->text(*credentialField).value_or("")), QString(11, QChar(0x2022)));
  // The URL field shows all of it while the form is still open.
  auto urlField = ui->waitFor(field("URL (e.g. turn:turn.example.com:3478)"), kSettingsWindow);
  ASSERT_TRUE(urlField);
  EXPECT_EQ(ui->text(*urlField).value_or(""), url);

  EXPECT_TRUE(ui->waitFor(save(true), kSettingsWindow)) << ui->dump(kSettingsWindow);
  ASSERT_TRUE(click(testing::button("Save"), kSettingsWindow)) << ui->dump(kSettingsWindow);
  EXPECT_TRUE(ui->waitFor(testing::namedStartingWith("Saved. 1 ICE server"), kSettingsWindow))
      << ui->dump(kSettingsWindow);

  FileUserDefaults defaults(defaultsFile);
  secrets::FileSecretStore secrets(folders.secretsDirectory);
  const HostICEConfiguration stored =
      HostICEPreferencesStore(defaults, HostKeychain(std::string(HostICEPreferencesStore::kKeychainService), secrets))
          .load();
  EXPECT_EQ(stored.provider, HostICEProvider::custom);
  ASSERT_EQ(stored.customServers.size(), 1u);
  EXPECT_EQ(stored.customServers[0].urls, std::vector<std::string>{url});
  EXPECT_EQ(stored.customServers[0].username, std::optional<std::string>("alice"));
  EXPECT_EQ(stored.customServers[0].credential, std::optional<std::string>("s3cret-Pass"));
  EXPECT_EQ(app->stop(), 0) << app->standardError();
  EXPECT_TRUE(testing::printedNoQmlWarnings(app->standardError()));
}

// Every text field is named by its label (a screen reader said nothing of
// what each one asks for), and a secret is a password text: AT-SPI's role
// number, which readers act on and name "password text" (Qt 6.4's own role
// name for it stays "text").
TEST_F(SettingsEndToEnd, TextFieldsAreNamedByTheirLabelsAndSecretsArePasswordText) {
  ASSERT_NO_FATAL_FAILURE(startApp("Read Aloud"));
  struct Field {
    const char* window;
    const char* placeholder;
    const char* name;
    bool secret;
  };
  const Field search{kMainWindow, "Search simulators", "Search simulators", false};
  const Field cloudflare[] = {
      {kSettingsWindow, "Turn token ID", "Turn token ID", false},
      {kSettingsWindow, "API token (Bearer)", "API token", true},
  };
  const Field custom[] = {
      {kSettingsWindow, "URL (e.g. turn:turn.example.com:3478)", "Server URL", false},
      {kSettingsWindow, "Username (optional)", "Username", false},
      {kSettingsWindow, "Credential (optional)", "Credential", true},
  };
  auto expectField = [&](const Field& want) {
    auto node = ui->waitFor(field(want.placeholder), want.window);
    ASSERT_TRUE(node) << want.placeholder << "\n" << ui->dump(want.window);
    EXPECT_EQ(node->name, want.name) << want.placeholder;
    EXPECT_EQ(node->roleCode, want.secret ? testing::kRolePasswordText : testing::kRoleText) << want.placeholder;
  };
  // No text field of a window goes without a name.
  auto expectEveryFieldNamed = [&](const char* window) {
    for (const auto& node : ui->nodes(window)) {
      if (node.roleCode != testing::kRoleText && node.roleCode != testing::kRolePasswordText) continue;
      EXPECT_FALSE(node.name.empty()) << window << ": the field described \"" << node.description << "\"";
    }
  };

  ASSERT_TRUE(ui->waitFor(named(kMainWindow)));
  expectField(search);
  expectEveryFieldNamed(kMainWindow);

  ASSERT_TRUE(click(testing::button("Settings"), kMainWindow)) << ui->dump();
  ASSERT_TRUE(click(named("Network"), kSettingsWindow)) << ui->dump();
  ASSERT_TRUE(click(named("Cloudflare"), kSettingsWindow)) << ui->dump(kSettingsWindow);
  for (const auto& want : cloudflare) expectField(want);
  expectEveryFieldNamed(kSettingsWindow);

  ASSERT_TRUE(click(named("Custom"), kSettingsWindow)) << ui->dump(kSettingsWindow);
  ASSERT_TRUE(click(testing::button("Add server"), kSettingsWindow)) << ui->dump(kSettingsWindow);
  for (const auto& want : custom) expectField(want);
  expectEveryFieldNamed(kSettingsWindow);
}

}  // namespace
}  // namespace tessaran
