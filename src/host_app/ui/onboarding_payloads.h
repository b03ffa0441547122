// onboarding_payloads.h: the status lines the first-run window shows, as a
// typed value QML reads by name (a mistyped field is a qmllint warning, not
// an empty text).
//
// Plain values, any thread; made by OnboardingViewModel.
//
//   OnboardingStatusValue line{.label = "Xcode 16.2", .tone = "success"};
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tessaran {

// One status line: its text and its tone of the design tokens.
struct OnboardingStatusValue {
  Q_GADGET
  QML_VALUE_TYPE(onboardingStatus)
  Q_PROPERTY(QString label MEMBER label)
  Q_PROPERTY(QString tone MEMBER tone)

 public:
  QString label;
  QString tone;

  friend bool operator==(const OnboardingStatusValue&, const OnboardingStatusValue&) = default;
};

}  // namespace tessaran
