/*
 * Passes the stored report to done synchronously, before diagnosticsReport returns.
 */
#include "host_app/ui/null_menu_bar_actions.h"

namespace tessaran {

void NullMenuBarActions::diagnosticsReport(std::function<void(std::string)> done) { done(report_); }

}  // namespace tessaran
