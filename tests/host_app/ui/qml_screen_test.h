// qml_screen_test.h: the fixture of every test that draws the app's QML
// offscreen: the one application, the app's resources, and per test a fresh
// engine with the design system installed, on the light desktop. A window
// the test opens follows the tokens (tokens_->follow), as the app's do. A derived fixture calls
// QmlScreenTest::SetUp() first and resets its windows, then engine_, in its
// TearDown: windows must go before the engine that made them.
#pragma once

#include <gtest/gtest.h>

#include <QQmlEngine>
#include <memory>

#include "design_system/qml/app_tokens.h"
#include "design_system/qml/design_system_engine.h"
#include "desktop_looks.h"
#include "host_app/ui/accessible_items.h"
#include "host_app/ui/desktop_resources.h"
#include "offscreen_application.h"

namespace tessaran::testing {

class QmlScreenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    useOffscreenApplication();
    initDesktopResources();
    // What the app's accessible items add to Qt Quick's, as in the app.
    installAccessibleItems();
  }

  void SetUp() override {
    // Every test starts on the light desktop, whatever look the one before left.
    QGuiApplication::setPalette(lightDesktopPalette());
    engine_ = std::make_unique<QQmlEngine>();
    tokens_ = std::make_unique<AppTokens>();
    installDesignSystem(*engine_, *tokens_);
  }

  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<AppTokens> tokens_;
};

}  // namespace tessaran::testing
