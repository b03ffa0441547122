// design_system_engine.h: what a QML engine needs before it loads anything of
// Tessaran.DesignSystem: the module's import path, the symbol image provider
// and `tokens` as the AppTokens singleton of this engine (which must outlive
// the engine's components; engines may each have their own). The app, its tests, benchmarks and the gallery all call it.
//
//   AppTokens tokens;
//   installDesignSystem(engine, tokens);
#pragma once

class QQmlEngine;

namespace tessaran {

class AppTokens;

void installDesignSystem(QQmlEngine& engine, AppTokens& tokens);

}  // namespace tessaran
