/*
 * Reads two desktop switches through GSettings and reports them as one Values. The constructor
 * opens a settings object per schema, left null when the schema or key is absent. Reads and change
 * signals both go through the heap-held State, whose address is the signals' user data, so it must
 * outlive the connections.
 */
#include "platform/accessibility/accessibility_settings.h"

#include <gio/gio.h>

#include <vector>

namespace tessaran {
namespace {

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr const char* kAnimationsKey = "enable-animations";
constexpr const char* kA11yInterfaceSchema = "org.gnome.desktop.a11y.interface";
constexpr const char* kHighContrastKey = "high-contrast";

// g_settings_new aborts the process for a schema or key that is not installed.
GSettings* settingsWithKey(const char* schemaID, const char* key) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  // TRUE also searches the parent schema sources. The lookup returns a reference, released below
  // once the key is checked.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, schemaID, TRUE);
  if (schema == nullptr) return nullptr;
  const bool hasKey = g_settings_schema_has_key(schema, key);
  g_settings_schema_unref(schema);
  return hasKey ? g_settings_new(schemaID) : nullptr;
}

}  // namespace

struct AccessibilitySettings::State {
  GSettings* interface = nullptr;
  GSettings* a11y = nullptr;
  std::vector<gulong> handlers;
  Observer observer;

  static void changed(GSettings*, gchar*, gpointer self) {
    auto* state = static_cast<AccessibilitySettings::State*>(self);
    if (state->observer) state->observer(state->read());
  }

  Values read() const {
    Values values;
    // The sense is inverted: enable-animations FALSE gives reduceMotion true. A null object leaves
    // the default false.
    if (interface != nullptr) values.reduceMotion = g_settings_get_boolean(interface, kAnimationsKey) == FALSE;
    if (a11y != nullptr) values.increasedContrast = g_settings_get_boolean(a11y, kHighContrastKey) == TRUE;
    return values;
  }
};

AccessibilitySettings::AccessibilitySettings() : state_(std::make_unique<State>()) {
  state_->interface = settingsWithKey(kInterfaceSchema, kAnimationsKey);
  state_->a11y = settingsWithKey(kA11yInterfaceSchema, kHighContrastKey);
}

AccessibilitySettings::~AccessibilitySettings() {
  for (GSettings* settings : {state_->interface, state_->a11y}) {
    if (settings == nullptr) continue;
    // Disconnects by the same State pointer given at connect time, before the unref, so no signal
    // can reach a freed State.
    g_signal_handlers_disconnect_by_data(settings, state_.get());
    g_object_unref(settings);
  }
}

AccessibilitySettings::Values AccessibilitySettings::current() const { return state_->read(); }

void AccessibilitySettings::observe(Observer observer) {
  state_->observer = std::move(observer);
  // A later call only replaces the observer; connecting again would report each change twice.
  if (state_->handlers.empty()) {
    if (state_->interface != nullptr) {
      state_->handlers.push_back(g_signal_connect(state_->interface, "changed::enable-animations",
                                                  G_CALLBACK(&State::changed), state_.get()));
    }
    if (state_->a11y != nullptr) {
      state_->handlers.push_back(
          g_signal_connect(state_->a11y, "changed::high-contrast", G_CALLBACK(&State::changed), state_.get()));
    }
  }
  // Must follow the connects: GSettings emits "changed" for a key only after it has been read with
  // a handler connected.
  state_->observer(state_->read());
}

}  // namespace tessaran
