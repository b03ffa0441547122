// One runtime snapshot through SnapshotFeed into the shown tray popup: posted,
// delivered by the queued call on the main thread's event loop, applied to the
// view model and the popup's bindings updated (offscreen, software renderer).
//
//   QT_QPA_PLATFORM=offscreen build/bench/bench/host_app_ui/tessaran_bench_host_app_ui_snapshot_feed
//
// Counters: the median time per snapshot (p50_us) and allocations per
// snapshot over the first and the last half of the run (flat: the second half
// allocates no more than the first).
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include "design_system/qml/app_tokens.h"
#include "design_system/qml/design_system_engine.h"
#include "host_app/ui/desktop_resources.h"
#include "host_app/ui/menu_bar_view_model.h"
#include "host_app/ui/null_menu_bar_actions.h"
#include "host_app/ui/snapshot_feed.h"
#include "platform/defaults/user_defaults.h"

namespace {

// Relaxed atomic adds are enough here: allocations may come from several threads, but only the
// total is read and no other data is published through it.
std::atomic<std::uint64_t> allocations{0};

}  // namespace

// Replaces the global operator new for the whole program, so allocations made by libraries through
// it are counted too. The standard array and nothrow forms forward to this one by default. Memory
// taken directly with malloc is not counted. A zero size asks for one byte because malloc(0) may
// return null, which would be thrown as bad_alloc.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// Must stay paired with the malloc above; the sized form below is needed because the compiler may
// call it when it knows the object's size.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using namespace tessaran;

void BM_SnapshotIntoShownPopup(benchmark::State& state) {
  // The platform plugin is chosen while QGuiApplication is constructed, and the graphics API must
  // be set before the first window is created, so both settings come first.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  // QGuiApplication keeps references to argc and argv, so they are static to live as long as it
  // does.
  static int argc = 1;
  static char name[] = "bench";
  static char* argv[] = {name, nullptr};
  // A process may hold one application object, so it is created on the first entry, reused on
  // later ones and never deleted.
  static QGuiApplication* application = new QGuiApplication(argc, argv);
  (void)application;
  initDesktopResources();
  QQmlEngine engine;
  AppTokens tokens;
  installDesignSystem(engine, tokens);
  NullMenuBarActions actions;
  InMemoryUserDefaults defaults;
  // Declared before the window and the feed, so it is destroyed after both: the popup's bindings
  // and the feed's callback point at it.
  MenuBarViewModel model(actions, defaults);
  QQmlComponent component(&engine);
  // The initial property is set before Component.onCompleted runs, so w.model is valid when the
  // Loader hands it on, and the view gets its model while being created rather than starting with
  // a null one.
  component.setData(
      "import QtQuick\nimport QtQuick.Window\nWindow { id: w; property var model; width: 300; height: 420; visible: true\n"
      "Loader { id: l; Component.onCompleted: l.setSource(\"qrc:/qt/qml/Tessaran/HostApp/HostMenuBarView.qml\", { model: w.model }) } }",
      QUrl(QStringLiteral("qrc:/bench/Window.qml")));
  std::unique_ptr<QObject> window(component.createWithInitialProperties({{"model", QVariant::fromValue(&model)}}));
  if (!window) {
    state.SkipWithError(component.errorString().toStdString().c_str());
    return;
  }
  // Handles the events left by showing the window, so that start-up work does not fall into the
  // first sample.
  QCoreApplication::processEvents();

  // Raised after setSnapshot, so once it reaches the target the model has already been updated.
  int applied = 0;
  SnapshotFeed feed(&model, [&](const HostRuntimeValues::Snapshot& snapshot) {
    model.setSnapshot(snapshot);
    ++applied;
  });
  // The two snapshots differ in port (4280 and 4281), pairing code and number of paired clients (1
  // and 2). Posting them in turn means that consecutive posts always carry changed values.
  HostRuntimeValues::Snapshot snapshots[2];
  for (int i = 0; i < 2; ++i) {
    snapshots[i].serverState = HostRuntimeValues::Running{static_cast<std::uint16_t>(4280 + i),
                                                          HostRuntimeValues::ServerTransport::https};
    snapshots[i].pairingCode = i == 0 ? "123456" : "654321";
    snapshots[i].hostDisplayName = "Build Box";
    snapshots[i].pairedClients.resize(static_cast<std::size_t>(i + 1));
    snapshots[i].networkInfo.lan = {{"eth0", "192.168.1.20", HostIPFamily::ipv4}};
  }

  std::uint64_t iteration = 0;
  const auto total = static_cast<std::uint64_t>(state.max_iterations);
  std::uint64_t firstHalf = 0, secondHalf = 0;
  std::vector<double> micros;
  // The push_back in the loop lies between the two readings of the allocation counter, so without
  // this reserve the vector's own growth would be counted as the feed's.
  micros.reserve(total);
  for (auto _ : state) {
    const std::uint64_t before = allocations.load(std::memory_order_relaxed);
    const auto start = std::chrono::steady_clock::now();
    const int target = applied + 1;
    feed.post(snapshots[iteration % 2]);
    while (applied < target) QCoreApplication::processEvents();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    // With 10000 iterations, 0 to 4999 add to the first half and 5000 to 9999 to the second.
    const std::uint64_t used = allocations.load(std::memory_order_relaxed) - before;
    (iteration < total / 2 ? firstHalf : secondHalf) += used;
    ++iteration;
  }
  // The callback holds model and applied by reference, so the feed is closed while both are still
  // alive.
  feed.close();
  // Places the median without a full sort: with 10000 samples, index 5000 holds the upper of the
  // two middle values. With no samples this does nothing and the counter is set to 0.
  std::nth_element(micros.begin(), micros.begin() + static_cast<std::ptrdiff_t>(micros.size() / 2), micros.end());
  state.counters["p50_us"] = micros.empty() ? 0 : micros[micros.size() / 2];
  const double half = static_cast<double>(std::max<std::uint64_t>(total / 2, 1));
  state.counters["allocs_first_half"] = static_cast<double>(firstHalf) / half;
  state.counters["allocs_second_half"] = static_cast<double>(secondHalf) / half;
}
// The fixed count makes max_iterations known before the loop, which the split into halves and the
// reserve depend on.
BENCHMARK(BM_SnapshotIntoShownPopup)->Iterations(10000)->Unit(benchmark::kMicrosecond)->Repetitions(1);

}  // namespace
