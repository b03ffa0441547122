// null_menu_bar_actions.h: MenuBarActions that do nothing (the diagnostics
// report answers `report` at once), for tests, benchmarks and the design
// gallery. In tessaran::host_app_ui_testing, never in the app.
#pragma once

#include <string>

#include "host_app/ui/menu_bar_view_model.h"

namespace tessaran {

class NullMenuBarActions : public MenuBarActions {
 public:
  explicit NullMenuBarActions(std::string report = "diagnostics") : report_(std::move(report)) {}
  void setPairingEnabled(bool) override {}
  void regeneratePairingCode() override {}
  void diagnosticsReport(std::function<void(std::string)> done) override;
  void openWindow(std::string_view) override {}
  void copyToClipboard(const std::string&) override {}
  void quit() override {}

 private:
  std::string report_;
};

}  // namespace tessaran
