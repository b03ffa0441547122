/*
 * Drives a settings observer through two desktop switches and checks that it hears the starting
 * values at once and the new ones after the main loop has run.
 */
#include "platform/accessibility/accessibility_settings.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace tessaran {
namespace {

// The memory backend: the test's writes stay in this process.
class AccessibilitySettingsTest : public ::testing::Test {
 protected:
  // Must run before the first GSettings object exists, because GIO picks its default backend once
  // per process.
  static void SetUpTestSuite() { ::setenv("GSETTINGS_BACKEND", "memory", 1); }

  static void set(const char* schema, const char* key, bool value) {
    GSettings* settings = g_settings_new(schema);
    g_settings_set_boolean(settings, key, value ? TRUE : FALSE);
    g_object_unref(settings);
  }
  // Runs the sources that are ready and stops when none is left, without blocking, so change
  // signals queued on the default context reach the observer.
  static void drain() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
};

TEST_F(AccessibilitySettingsTest, FollowsAnimationsAndContrast) {
  AccessibilitySettings settings;
  std::vector<AccessibilitySettings::Values> seen;
  settings.observe([&](const AccessibilitySettings::Values& values) { seen.push_back(values); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.back(), (AccessibilitySettings::Values{false, false}));

  set("org.gnome.desktop.interface", "enable-animations", false);
  drain();
  // The first value is the inverse of the key: enable-animations going false turns it true.
  EXPECT_EQ(seen.back(), (AccessibilitySettings::Values{true, false}));
  set("org.gnome.desktop.a11y.interface", "high-contrast", true);
  drain();
  EXPECT_EQ(seen.back(), (AccessibilitySettings::Values{true, true}));
  EXPECT_EQ(settings.current(), (AccessibilitySettings::Values{true, true}));

  set("org.gnome.desktop.interface", "enable-animations", true);
  set("org.gnome.desktop.a11y.interface", "high-contrast", false);
  drain();
  EXPECT_EQ(seen.back(), (AccessibilitySettings::Values{false, false}));
}

}  // namespace
}  // namespace tessaran
