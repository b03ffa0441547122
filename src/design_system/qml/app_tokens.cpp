/*
 * Resolves names coming from QML (roles, tones, statuses, text styles) to colours, sizes and
 * labels, and pushes a full palette to the windows it follows. The lookups read `colors_`, which
 * resolveAppearance() rebuilds from the theme or the desktop's palette. Whatever alters the theme,
 * a setting or the desktop's appearance stores the new state first and then calls bump(), which
 * raises the revision and emits `changed`; followed windows repaint from that signal. The pill,
 * burst and step methods use no token state and only repackage the onboarding tables as maps.
 */
#include "design_system/qml/app_tokens.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMetaProperty>
#include <QPalette>
#include <QPointer>
#include <QQuickWindow>
#include <array>
#include <utility>

#include "design_system/onboarding_indicators.h"
#include "design_system/status_indicators.h"

namespace tessaran {
namespace {

std::string utf8(const QString& text) { return text.toStdString(); }
// The size is passed along because a string_view need not end in a null character.
QString qText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }


// Read in both directions: color() and ink() go from name to role, roleName() from role to name. A
// new role needs an entry here, or QML gets the primary text colour for it. Keep the array size
// equal to the number of entries: a larger one would add entries with an empty name.
constexpr std::array<std::pair<std::string_view, ColorRole>, 21> kRoles{{
    {"accent", ColorRole::accent},
    {"green", ColorRole::green},
    {"orange", ColorRole::orange},
    {"red", ColorRole::red},
    {"amber", ColorRole::amber},
    {"tint", ColorRole::tint},
    {"tintSecondary", ColorRole::tintSecondary},
    {"separator", ColorRole::separator},
    {"cardBackground", ColorRole::cardBackground},
    {"windowBackground", ColorRole::windowBackground},
    {"success", ColorRole::success},
    {"warning", ColorRole::warning},
    {"danger", ColorRole::danger},
    {"info", ColorRole::info},
    {"destructive", ColorRole::destructive},
    {"dangerBackground", ColorRole::dangerBackground},
    {"cyan", ColorRole::cyan},
    {"highlight", ColorRole::highlight},
    {"textPrimary", ColorRole::textPrimary},
    {"secondaryForeground", ColorRole::secondaryForeground},
    {"tertiaryForeground", ColorRole::tertiaryForeground},
}};

QString roleName(ColorRole role);

constexpr std::array<std::pair<std::string_view, TextStyle>, 11> kTextStyles{{
    {"largeTitle", TextStyle::largeTitle},
    {"title", TextStyle::title},
    {"title2", TextStyle::title2},
    {"title3", TextStyle::title3},
    {"headline", TextStyle::headline},
    {"body", TextStyle::body},
    {"callout", TextStyle::callout},
    {"subheadline", TextStyle::subheadline},
    {"footnote", TextStyle::footnote},
    {"caption", TextStyle::caption},
    {"caption2", TextStyle::caption2},
}};

// A role without an entry in kRoles comes back as "textPrimary", the same fallback that color()
// and ink() use for unknown names.
QString roleName(ColorRole role) {
  for (const auto& [name, value] : kRoles) {
    if (value == role) return qText(name);
  }
  return QStringLiteral("textPrimary");
}

}  // namespace

QString colorRoleName(ColorRole role) { return roleName(role); }

QColor toQColor(const Rgba& color) { return QColor::fromRgbF(color.red, color.green, color.blue, color.alpha); }

// Compares the two lightnesses instead of testing the window against a fixed threshold. Equal
// values count as light.
bool isDarkPalette(const QPalette& palette) {
  return palette.color(QPalette::WindowText).lightnessF() > palette.color(QPalette::Window).lightnessF();
}

void applyWindowPalette(QQuickWindow& window, const QPalette& colours) {
  // Property names of a QML colour group beside the matching QPalette roles. Inside this function
  // the table hides the file's own kRoles.
  static constexpr std::pair<const char*, QPalette::ColorRole> kRoles[] = {
      {"window", QPalette::Window},
      {"windowText", QPalette::WindowText},
      {"base", QPalette::Base},
      {"alternateBase", QPalette::AlternateBase},
      {"text", QPalette::Text},
      {"button", QPalette::Button},
      {"buttonText", QPalette::ButtonText},
      {"brightText", QPalette::BrightText},
      {"light", QPalette::Light},
      {"midlight", QPalette::Midlight},
      {"mid", QPalette::Mid},
      {"dark", QPalette::Dark},
      {"shadow", QPalette::Shadow},
      {"highlight", QPalette::Highlight},
      {"highlightedText", QPalette::HighlightedText},
      {"link", QPalette::Link},
      {"linkVisited", QPalette::LinkVisited},
      {"toolTipBase", QPalette::ToolTipBase},
      {"toolTipText", QPalette::ToolTipText},
      {"placeholderText", QPalette::PlaceholderText},
  };
  static constexpr std::pair<const char*, QPalette::ColorGroup> kGroups[] = {
      {"active", QPalette::Active}, {"inactive", QPalette::Inactive}, {"disabled", QPalette::Disabled}};
  // The window's QML palette takes no QPalette: its colours are set one by
  // one, for every colour group.
  const QMetaObject& meta = *window.metaObject();
  // Looked up by name at run time. If the window has no such property, the read gives an invalid
  // value, the pointer is null and the function returns without changing anything.
  const QMetaProperty property = meta.property(meta.indexOfProperty("palette"));
  auto* palette = property.read(&window).value<QObject*>();
  if (palette == nullptr) return;
  for (const auto& [groupName, group] : kGroups) {
    auto* colourGroup = palette->property(groupName).value<QObject*>();
    if (colourGroup == nullptr) continue;
    for (const auto& [name, role] : kRoles) colourGroup->setProperty(name, colours.color(group, role));
  }
}

AppTokens::AppTokens(QObject* parent) : QObject(parent) {
  // Without a GUI application there is no desktop palette to read, so the colours stay at the
  // light default and no filter is installed. Tokens built before the application therefore do not
  // follow later desktop changes, though setTheme() still works.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
    resolveAppearance();
    QCoreApplication::instance()->installEventFilter(this);
  }
}

bool AppTokens::eventFilter(QObject* watched, QEvent* event) {
  // A filter on the application object sees the events of other objects too, hence the check on
  // `watched`.
  if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) {
    const Appearance before = colors_.appearance;
    resolveAppearance();
    // Fires only when light or dark really flips. With the theme fixed to "light" or "dark",
    // resolving gives the same appearance again and nothing is emitted; the same holds for a
    // desktop palette that changes its colours but stays dark.
    if (colors_.appearance != before) bump();
  }
  // The event is passed on, not consumed, so the application still handles its palette change.
  return QObject::eventFilter(watched, event);
}

QString AppTokens::emptyValuePlaceholder() const { return qText(AppConstants::emptyValuePlaceholder); }
QString AppTokens::pairingCodePlaceholder() const { return qText(AppConstants::pairingCodePlaceholder); }

void AppTokens::setReduceMotion(bool reduceMotion) {
  // Setting the same value again must not emit `changed`, which would re-evaluate bindings and
  // reapply every followed window's palette.
  if (reduceMotion_ == reduceMotion) return;
  reduceMotion_ = reduceMotion;
  bump();
}

// This flag lives inside `colors_`, not in a member of its own, so resolveAppearance() has to
// carry it over.
void AppTokens::setIncreasedContrast(bool increasedContrast) {
  if (colors_.increasedContrast == increasedContrast) return;
  colors_.increasedContrast = increasedContrast;
  bump();
}

// Bumps even when the theme is the same as before, unlike the two setters above. The appearance
// must be resolved before bump(), because listeners read the colours while the signal is being
// emitted.
void AppTokens::setTheme(const QString& theme) {
  theme_ = theme;
  resolveAppearance();
  bump();
}

// "dark" and "light" win over the desktop. Any other theme, including the initial empty one, asks
// the desktop's palette, or gives light when there is no GUI application. Emits nothing itself:
// callers decide whether to bump.
void AppTokens::resolveAppearance() {
  Appearance appearance = Appearance::light;
  if (theme_ == QLatin1String("dark")) {
    appearance = Appearance::dark;
  } else if (theme_ != QLatin1String("light") && qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // The desktop's palette decides light or dark; its colours are not used.
    appearance = isDarkPalette(QGuiApplication::palette()) ? Appearance::dark : Appearance::light;
  }
  // The next line replaces `colors_` as a whole, from the appearance alone. Without saving and
  // restoring the flag, a theme or desktop change would lose the contrast setting.
  const bool increasedContrast = colors_.increasedContrast;
  colors_ = AppearanceColors::of(appearance);
  colors_.increasedContrast = increasedContrast;
}

// Built afresh from `colors_` on each call, so a caller that keeps the result must ask again after
// `changed`.
QPalette AppTokens::palette() const {
  const bool dark = colors_.appearance == Appearance::dark;
  const QColor window = toQColor(colors_.windowBackground);
  const QColor card = toQColor(colors_.cardBackground);
  const QColor text = toQColor(colors_.textPrimary);
  const QColor accent = toQColor(colors_.accent);
  auto grey = [](int level) { return QColor(level, level, level); };
  // Text of a faded role as drawn on a card (the palette takes opaque colours).
  auto faded = [&](double opacity) { return toQColor(composited(colors_.textPrimary.withOpacity(opacity), colors_.cardBackground)); };
  QPalette palette;
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    palette.setColor(group, QPalette::Window, window);
    palette.setColor(group, QPalette::WindowText, text);
    palette.setColor(group, QPalette::Base, card);
    palette.setColor(group, QPalette::AlternateBase, dark ? grey(42) : grey(240));
    palette.setColor(group, QPalette::Text, text);
    palette.setColor(group, QPalette::Button, toQColor(colors_.controlBackground));
    palette.setColor(group, QPalette::ButtonText, text);
    palette.setColor(group, QPalette::BrightText, QColor(255, 255, 255));
    // From Light down to Shadow the greys get darker in both appearances (82, 68, 30, 20, 0 when
    // dark; 255, 227, 184, 160, 118 when light). Keep that order, since styles draw raised and
    // sunken edges from these roles.
    palette.setColor(group, QPalette::Light, dark ? grey(82) : grey(255));
    palette.setColor(group, QPalette::Midlight, dark ? grey(68) : grey(227));
    palette.setColor(group, QPalette::Mid, dark ? grey(30) : grey(184));
    palette.setColor(group, QPalette::Dark, dark ? grey(20) : grey(160));
    palette.setColor(group, QPalette::Shadow, dark ? grey(0) : grey(118));
    palette.setColor(group, QPalette::Highlight, accent);
    palette.setColor(group, QPalette::HighlightedText, QColor(255, 255, 255));
    // Links are text, so they take the accent's ink and not the plain accent used for Highlight.
    palette.setColor(group, QPalette::Link, toQColor(inkOf(ColorRole::accent, colors_)));
    palette.setColor(group, QPalette::LinkVisited, toQColor(inkOf(ColorRole::accent, colors_)));
    palette.setColor(group, QPalette::ToolTipBase, card);
    palette.setColor(group, QPalette::ToolTipText, text);
    palette.setColor(group, QPalette::PlaceholderText, faded(AppPalette::tertiaryForegroundOpacity));
  }
  // Disabled controls fade their text (they need not read at 4.5 : 1).
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText}) {
    // Must come after the loop above, which gives the Disabled group the same full-strength text
    // as the others; run earlier, these values would be overwritten.
    palette.setColor(QPalette::Disabled, role, faded(AppOverlay::disabled));
  }
  return palette;
}

// Call it once per window: each call adds another connection, and the palette would then be
// applied several times per change.
void AppTokens::follow(QQuickWindow& window) {
  applyWindowPalette(window, palette());
  QPointer<QQuickWindow> target(&window);
  // With the window as context object, Qt drops the connection when either side is destroyed. The
  // lambda calls palette() again, so it applies the colours current at that moment.
  connect(this, &AppTokens::changed, &window, [this, target] {
    if (!target.isNull()) applyWindowPalette(*target, palette());
  });
}

// Call it after the new state is stored. The revision rises before the signal, so a binding woken
// by `changed` already reads the new number.
void AppTokens::bump() {
  ++revision_;
  Q_EMIT changed();
}

// Names must match exactly, including case. The opacity also applies to the fallback, so an
// unknown role at 0.12 draws a faint primary text colour, not a solid one.
QColor AppTokens::color(const QString& role, double opacity) const {
  const auto name = utf8(role);
  for (const auto& [roleName, value] : kRoles) {
    if (roleName == name) return toQColor(colorOf(ToneColor{value, opacity}, colors_));
  }
  return toQColor(colors_.textPrimary.withOpacity(opacity));
}

QColor AppTokens::ink(const QString& role) const {
  const auto name = utf8(role);
  for (const auto& [roleName, value] : kRoles) {
    if (roleName == name) return toQColor(inkOf(value, colors_));
  }
  return toQColor(colors_.textPrimary);
}

// Takes only the role of the tone's colour; an opacity the tone carries is dropped, because ink is
// meant for text. An unknown tone reads as neutral.
QColor AppTokens::toneInk(const QString& badgeTone) const {
  const auto tone = fromRaw<BadgeTone>(utf8(badgeTone)).value_or(BadgeTone::neutral);
  const auto toneColor = StatusColor::colorFor(tone);
  return toQColor(inkOf(toneColor.role, colors_));
}

QColor AppTokens::toneColor(const QString& badgeTone, double opacity) const {
  const auto tone = fromRaw<BadgeTone>(utf8(badgeTone)).value_or(BadgeTone::neutral);
  auto toneColor = StatusColor::colorFor(tone);
  // Multiplied, not replaced, so a tone keeps its own relative strength: one at 0.5 asked for at
  // 0.4 draws at 0.2.
  toneColor.opacity *= opacity;
  return toQColor(colorOf(toneColor, colors_));
}

QColor AppTokens::dotColor(const QString& status, double opacity) const {
  // An unknown status counts as offline, here and in dotLabel(), so the dot and its label agree.
  const auto value = fromRaw<StatusDot::Status>(utf8(status)).value_or(StatusDot::Status::offline);
  auto toneColor = StatusDot::color(value);
  toneColor.opacity *= opacity;
  return toQColor(colorOf(toneColor, colors_));
}

double AppTokens::fontSize(const QString& textStyle) const {
  const auto name = utf8(textStyle);
  for (const auto& [styleName, style] : kTextStyles) {
    if (styleName == name) return pointSize(style);
  }
  // An unknown style name gets the body size.
  return pointSize(TextStyle::body);
}

double AppTokens::dotCoreDiameter(double size) const { return StatusDot::coreDiameter(size); }

QString AppTokens::dotLabel(const QString& status) const {
  const auto value = fromRaw<StatusDot::Status>(utf8(status)).value_or(StatusDot::Status::offline);
  return qText(StatusDot::accessibilityLabel(value));
}

QString AppTokens::avatarInitials(const QString& name) const { return qText(HostAvatar::initials(utf8(name))); }

// Stop 0 takes the first hue with its saturation and brightness; any other value takes the second
// set. Both depend on the name alone, not on the appearance.
QColor AppTokens::avatarColor(const QString& name, int stop) const {
  const auto hues = HostAvatar::hues(utf8(name));
  const auto rgba = stop == 0 ? HostAvatar::hsb(hues.first, HostAvatar::kFirstSaturation, HostAvatar::kFirstBrightness)
                              : HostAvatar::hsb(hues.second, HostAvatar::kSecondSaturation,
                                                HostAvatar::kSecondBrightness);
  return toQColor(rgba);
}

QString AppTokens::uppercased(const QString& text) const { return qText(sidebarHeaderText(utf8(text))); }

QVariantMap AppTokens::pillLook(const QString& state, const QString& message, const QString& label,
                                bool hasLabel) const {
  using Kind = OnboardingPillState::Kind;
  static constexpr std::array<std::pair<std::string_view, Kind>, 6> kKinds{{
      {"warning", Kind::warning},
      {"idle", Kind::idle},
      {"checking", Kind::checking},
      {"allowed", Kind::allowed},
      {"blocked", Kind::blocked},
      {"unavailable", Kind::unavailable},
  }};
  // Idle is the state for a name not found in kKinds. The message is stored whatever the state,
  // but onboardingPill() reads it only for a warning.
  OnboardingPillState pill{Kind::idle, utf8(message)};
  const auto name = utf8(state);
  for (const auto& [kindName, kind] : kKinds) {
    if (kindName == name) pill.kind = kind;
  }
  // hasLabel is separate from the label so that an empty label can still replace the text, which
  // an empty string alone could not express.
  const auto look = onboardingPill(pill, hasLabel ? std::optional<std::string>(utf8(label)) : std::nullopt);
  // Colours leave as role names, so the map does not depend on the appearance and the names can be
  // given to color(). A warning "Disk full" without a label gives that text, fillRole "warning" at
  // 0.12, the outline at 0.4 and the key "warning:Disk full". The symbol's colour has no entry: in
  // each look it equals the text's.
  return {
      {QStringLiteral("text"), qText(look.text)},
      {QStringLiteral("symbol"), look.symbol ? qText(*look.symbol) : QString()},
      {QStringLiteral("textRole"), roleName(look.textColor.role)},
      {QStringLiteral("fillRole"), roleName(look.fill.role)},
      {QStringLiteral("fillOpacity"), look.fill.opacity},
      {QStringLiteral("outlineRole"), roleName(look.outline.role)},
      {QStringLiteral("outlineOpacity"), look.outline.opacity},
      {QStringLiteral("animationKey"), qText(look.animationKey)},
  };
}

QVariantMap AppTokens::burstLook(const QString& phase, bool reduceMotion) const {
  using Phase = OnboardingSuccessBurst::Phase;
  // "pre" and unknown names both end here, with the ring and check mark invisible.
  Phase value = Phase::pre;
  if (phase == QLatin1String("ringExpanding")) value = Phase::ringExpanding;
  if (phase == QLatin1String("checkSettled")) value = Phase::checkSettled;
  // Uses the argument, not the reduceMotion_ setting, so the caller has to pass the setting in if
  // it should apply.
  const auto look = OnboardingSuccessBurst::look(value, reduceMotion);
  return {
      {QStringLiteral("ringStrokeOpacity"), look.ringStrokeOpacity},
      {QStringLiteral("ringSide"), look.ringSide},
      {QStringLiteral("ringOpacity"), look.ringOpacity},
      {QStringLiteral("scale"), look.scale},
      {QStringLiteral("checkOpacity"), look.checkOpacity},
  };
}

QVariantMap AppTokens::stepCount(int currentIndex, int totalSteps) const {
  // The constructor does the clamping, so QML may pass raw values: step 4 of 3 comes back as
  // current 3, total 3, label "Step 3 of 3". A total of 0 becomes 1, and `draws` is then false.
  const OnboardingStepCount steps(currentIndex, totalSteps);
  return {
      {QStringLiteral("current"), steps.currentIndex},
      {QStringLiteral("total"), steps.totalSteps},
      {QStringLiteral("draws"), steps.drawsMarks()},
      {QStringLiteral("label"), qText(steps.accessibilityLabel())},
  };
}

}  // namespace tessaran
