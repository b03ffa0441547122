#include "design_system/qml/app_tokens.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <array>
#include <utility>

#include "design_system/onboarding_indicators.h"
#include "design_system/status_indicators.h"

namespace tessaran {
namespace {

std::string utf8(const QString& text) { return text.toStdString(); }
QString qText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

Rgba toRgba(const QColor& color) { return {color.redF(), color.greenF(), color.blueF(), color.alphaF()}; }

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

QString roleName(ColorRole role) {
  for (const auto& [name, value] : kRoles) {
    if (value == role) return qText(name);
  }
  return QStringLiteral("textPrimary");
}

}  // namespace

QString colorRoleName(ColorRole role) { return roleName(role); }

QColor toQColor(const Rgba& color) { return QColor::fromRgbF(color.red, color.green, color.blue, color.alpha); }

AppTokens::AppTokens(QObject* parent) : QObject(parent) {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
    refreshPalette();
    QCoreApplication::instance()->installEventFilter(this);
  }
}

bool AppTokens::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) refreshPalette();
  return QObject::eventFilter(watched, event);
}

QString AppTokens::emptyValuePlaceholder() const { return qText(AppConstants::emptyValuePlaceholder); }
QString AppTokens::pairingCodePlaceholder() const { return qText(AppConstants::pairingCodePlaceholder); }

void AppTokens::setReduceMotion(bool reduceMotion) {
  if (reduceMotion_ == reduceMotion) return;
  reduceMotion_ = reduceMotion;
  bump();
}

void AppTokens::setIncreasedContrast(bool increasedContrast) {
  if (desktop_.increasedContrast == increasedContrast) return;
  desktop_.increasedContrast = increasedContrast;
  bump();
}

void AppTokens::setThemePalette(std::optional<QPalette> palette) {
  themePalette_ = std::move(palette);
  refreshPalette();
}

void AppTokens::refreshPalette() {
  const QPalette palette = themePalette_.value_or(QGuiApplication::palette());
  desktop_.accent = toRgba(palette.color(QPalette::Highlight));
  desktop_.cardBackground = toRgba(palette.color(QPalette::Base));
  desktop_.windowBackground = toRgba(palette.color(QPalette::Window));
  desktop_.textPrimary = toRgba(palette.color(QPalette::WindowText));
  QColor separator = palette.color(QPalette::WindowText);
  separator.setAlphaF(0.12f);
  desktop_.separator = toRgba(separator);
  bump();
}

void AppTokens::bump() {
  ++revision_;
  Q_EMIT changed();
}

QColor AppTokens::color(const QString& role, double opacity) const {
  const auto name = utf8(role);
  for (const auto& [roleName, value] : kRoles) {
    if (roleName == name) return toQColor(colorOf(ToneColor{value, opacity}, desktop_));
  }
  return toQColor(desktop_.textPrimary.withOpacity(opacity));
}

QColor AppTokens::toneColor(const QString& badgeTone, double opacity) const {
  const auto tone = fromRaw<BadgeTone>(utf8(badgeTone)).value_or(BadgeTone::neutral);
  auto toneColor = StatusColor::colorFor(tone);
  toneColor.opacity *= opacity;
  return toQColor(colorOf(toneColor, desktop_));
}

QColor AppTokens::dotColor(const QString& status, double opacity) const {
  const auto value = fromRaw<StatusDot::Status>(utf8(status)).value_or(StatusDot::Status::offline);
  auto toneColor = StatusDot::color(value);
  toneColor.opacity *= opacity;
  return toQColor(colorOf(toneColor, desktop_));
}

double AppTokens::fontSize(const QString& textStyle) const {
  const auto name = utf8(textStyle);
  for (const auto& [styleName, style] : kTextStyles) {
    if (styleName == name) return pointSize(style);
  }
  return pointSize(TextStyle::body);
}

double AppTokens::dotCoreDiameter(double size) const { return StatusDot::coreDiameter(size); }

QString AppTokens::dotLabel(const QString& status) const {
  const auto value = fromRaw<StatusDot::Status>(utf8(status)).value_or(StatusDot::Status::offline);
  return qText(StatusDot::accessibilityLabel(value));
}

QString AppTokens::avatarInitials(const QString& name) const { return qText(HostAvatar::initials(utf8(name))); }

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
  OnboardingPillState pill{Kind::idle, utf8(message)};
  const auto name = utf8(state);
  for (const auto& [kindName, kind] : kKinds) {
    if (kindName == name) pill.kind = kind;
  }
  const auto look = onboardingPill(pill, hasLabel ? std::optional<std::string>(utf8(label)) : std::nullopt);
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
  Phase value = Phase::pre;
  if (phase == QLatin1String("ringExpanding")) value = Phase::ringExpanding;
  if (phase == QLatin1String("checkSettled")) value = Phase::checkSettled;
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
  const OnboardingStepCount steps(currentIndex, totalSteps);
  return {
      {QStringLiteral("current"), steps.currentIndex},
      {QStringLiteral("total"), steps.totalSteps},
      {QStringLiteral("draws"), steps.drawsMarks()},
      {QStringLiteral("label"), qText(steps.accessibilityLabel())},
  };
}

}  // namespace tessaran
