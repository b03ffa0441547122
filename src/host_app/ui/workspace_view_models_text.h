// workspace_view_models_text.h: the conversions the workspace's pane models
// share between the rules' UTF-8 texts and Qt's strings.
#pragma once

#include <QString>
#include <string>
#include <string_view>

#include "host_app/ui/workspace_rules.h"

namespace tessaran::workspace_text {

inline QString qText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline std::string utf8(const QString& text) { return text.toStdString(); }
inline QString toneName(BadgeTone tone) { return qText(rawValue(tone)); }

}  // namespace tessaran::workspace_text
