/*
 * Drives the workspace view models with hand-built snapshots and a recording fake for the actions
 * they call, then checks what a view would read from them. Target loads wait as callbacks in the
 * fake, so each test decides when, in which order and with what result they are answered. Requests
 * such as revoking a device are only recorded; the state they ask for shows up when a test
 * publishes another snapshot. Several tests also count change signals, so a model that emits for
 * an unchanged group fails even if its values are right. The last test stands apart and checks how
 * large thumbnails are decoded.
 */
#include "host_app/ui/workspace_view_models.h"

#include <gtest/gtest.h>

#include <QBuffer>

#include "host_app/ui/change_signals.h"
#include "host_app/ui/qr_decode.h"
#include "host_app/ui/workspace_fakes.h"
#include "platform/defaults/user_defaults.h"
#include "platform/imaging/jpeg_codec.h"

namespace tessaran {
namespace {

using Values = HostRuntimeValues;
using testing::simulator;
using testing::RecordingWorkspaceActions;

Values::Snapshot viewModelsRunningSnapshot() {
  Values::Snapshot snapshot;
  snapshot.serverState = Values::Running{4280, Values::ServerTransport::https};
  snapshot.pairingCode = "123456";
  snapshot.hostDisplayName = "Lab box";
  snapshot.networkInfo.lan = {{"eth0", "192.168.1.20", HostIPFamily::ipv4}};
  snapshot.networkInfo.all = snapshot.networkInfo.lan;
  return snapshot;
}

// Models are locals of the test bodies and so are destroyed before these members. That order
// matters: a grid still records a call into `actions` while it is being destroyed.
class WorkspaceViewModelsTest : public ::testing::Test {
 protected:
  RecordingWorkspaceActions actions;
  WorkspaceImages images;
  InMemoryUserDefaults defaults;
};

TEST_F(WorkspaceViewModelsTest, OnlyTheNewestLoadWritesTheListAndAccess) {
  SimulatorGridModel grid(actions, images, defaults);
  grid.setSnapshot(Values::Snapshot{});
  auto running = viewModelsRunningSnapshot();
  // Going from the default state to a running server starts another load although the first is
  // still unanswered, so two callbacks now wait, the older in front.
  grid.setSnapshot(running);  // the server state changed: a second load
  ASSERT_EQ(actions.pendingTargets.size(), 2u);
  // The newer load answers first; the older one ends late.
  auto older = std::move(actions.pendingTargets.front());
  // With the older callback taken out of the queue, the newer load is the one left for the next
  // line to answer.
  actions.pendingTargets.pop_front();
  // The access pair is stream first, then control: {false, true} blocks the stream alone, which
  // the tile words as "Stream off".
  actions.answerTargets({simulator("NEW", "New")}, {{"NEW", {false, true}}});
  older(std::vector<SimulatorTargetSummary>{simulator("OLD", "Old")}, "");
  // The outdated answer must stop at once: it neither replaces the list nor goes on to ask for
  // access settings.
  ASSERT_EQ(actions.pendingAccess.size(), 0u);
  const auto tiles = grid.tiles();
  ASSERT_EQ(tiles.size(), 1);
  EXPECT_EQ(tiles[0].udid, "NEW");
  EXPECT_EQ(tiles[0].accessBadge, "Stream off");
}

TEST_F(WorkspaceViewModelsTest, FailedLoadShowsACleanedMessage) {
  SimulatorGridModel grid(actions, images, defaults);
  grid.setSnapshot(Values::Snapshot{});
  // A missing list is what marks the load as failed. The text beside it holds only spaces, so
  // nothing is left of it after trimming and the fallback wording is shown.
  actions.pendingTargets.front()(std::nullopt, "   ");
  EXPECT_EQ(grid.loadState(), "failed");
  EXPECT_EQ(grid.failureMessage(), "unknown error");
  grid.loadTargets();
  EXPECT_EQ(grid.loadState(), "loading");
}

TEST_F(WorkspaceViewModelsTest, AccessSwitchShowsOnlyWhatAServerTook) {
  SimulatorGridModel grid(actions, images, defaults);
  grid.setSnapshot(viewModelsRunningSnapshot());
  // No access entry is given for "A"; the tile then counts as allowed, which the check after the
  // refused switch relies on.
  actions.answerTargets({simulator("A", "iPhone")}, {});
  // With no server to take the change, the switch must fall back to the old value instead of
  // showing a setting nobody applied.
  actions.serverRunning = false;
  grid.toggleStream("A", false);
  EXPECT_EQ(grid.tiles()[0].streamAllowed, true);
  actions.serverRunning = true;
  grid.toggleControl("A", false);
  EXPECT_EQ(grid.tiles()[0].accessBadge, "Control off");
  // The stream switch keeps control as it now is.
  grid.toggleStream("A", false);
  // One call carries both settings, here both off. Had the stream switch sent a default for
  // control, it would have turned control back on after the step above switched it off.
  EXPECT_EQ(actions.calls.back(), "access A - -");
  EXPECT_EQ(grid.tiles()[0].accessBadge, "Stream + control off");
}

TEST_F(WorkspaceViewModelsTest, TilesCarryPlainNamesThumbnailsAndAStreamLinkWithoutTheCode) {
  auto snapshot = viewModelsRunningSnapshot();
  snapshot.viewerCounts = {{"A", 2}};
  // Lock owners are given by client id; the tile looks "c1" up among the paired clients to show
  // the device name.
  snapshot.lockOwners = {{"A", "c1"}};
  PairedClientSummary ana;
  ana.id = "c1";
  // Markup in a device name has to reach the tile unchanged, as plain characters.
  ana.deviceName = "<b>Ana</b>";
  snapshot.pairedClients = {ana};
  actions.thumbnailBytes = {{"A", testing::pngBytes(Qt::red, {4, 8})}, {"B", {1, 2, 3}}};
  SimulatorGridModel grid(actions, images, defaults);
  grid.setSnapshot(snapshot);
  // The answer lists B first, yet the checks below expect A in the first tile: the grid orders
  // tiles itself.
  actions.answerTargets({simulator("B", "Beta"), simulator("A", "Alpha")}, {});
  grid.readThumbnails();
  const auto tiles = grid.tiles();
  ASSERT_EQ(tiles.size(), 2);
  const auto a = tiles[0];
  EXPECT_EQ(a.udid, "A");
  EXPECT_EQ(a.lockOwner, "<b>Ana</b>");
  EXPECT_EQ(a.viewerText, "2 viewers");
  // Only the start is compared, because the address goes on with a part that differs from one
  // picture to the next.
  EXPECT_TRUE(a.thumbnail.startsWith("image://workspace/thumb/A"));
  EXPECT_FALSE(images.requestImage("thumb/A", nullptr, {}).isNull());
  // Undecodable bytes: "No preview".
  EXPECT_TRUE(tiles[1].thumbnail.isEmpty());

  // The same bytes again keep the image the view has; new bytes replace it.
  const auto firstURL = a.thumbnail;
  grid.readThumbnails();
  EXPECT_EQ(grid.tiles()[0].thumbnail, firstURL);
  actions.thumbnailBytes["A"] = testing::pngBytes(Qt::blue, {4, 8});
  grid.readThumbnails();
  const auto newURL = grid.tiles()[0].thumbnail;
  // Qt Quick caches images by address, so a new picture under the old address could leave the old
  // one on screen. The provider is still asked for plain "thumb/A" and hands out the latest
  // picture.
  EXPECT_NE(newURL, firstURL);
  EXPECT_TRUE(newURL.startsWith("image://workspace/thumb/A"));
  EXPECT_EQ(images.requestImage("thumb/A", nullptr, {}).pixelColor(0, 0), QColor(Qt::blue));
  // Gone from the answer: no preview, and its image is let go.
  actions.thumbnailBytes.erase("A");
  grid.readThumbnails();
  EXPECT_TRUE(grid.tiles()[0].thumbnail.isEmpty());
  EXPECT_TRUE(images.requestImage("thumb/A", nullptr, {}).isNull());

  grid.copyStreamURL();
  // The space in the host name is percent-encoded, and the snapshot's pairing code is not part of
  // the link.
  EXPECT_EQ(actions.clipboard, "https://192.168.1.20:4280/pair?name=Lab%20box");
  grid.copyUDID("B");
  EXPECT_EQ(actions.clipboard, "B");
  snapshot.pairingEnabled = false;
  grid.setSnapshot(snapshot);
  // With pairing off there is no link to copy, so the clipboard keeps the "B" from the step
  // before.
  grid.copyStreamURL();
  EXPECT_EQ(actions.clipboard, "B");
}

TEST_F(WorkspaceViewModelsTest, LeavingTheGridGivesUpTheThumbnailConsumerLast) {
  {
    // The inner scope ends the grid's life while the fixture lives on, so the calls made during
    // destruction can be read afterwards.
    SimulatorGridModel grid(actions, images, defaults);
    grid.setSnapshot(Values::Snapshot{});
    // Handing over the snapshot already takes one sample; the explicit call below adds the second.
    EXPECT_EQ(actions.statisticsSamples, 1);
    grid.sampleStatistics();
    EXPECT_EQ(actions.statisticsSamples, 2);
  }
  // Reading the front and back of an empty list would be undefined, hence the hard stop here.
  ASSERT_FALSE(actions.calls.empty());
  EXPECT_EQ(actions.calls.front(), "thumbnails on");
  EXPECT_EQ(actions.calls.back(), "thumbnails off");
  // A fetch that ends after the pane is gone writes nothing.
  actions.pendingTargets.front()(std::vector<SimulatorTargetSummary>{}, "");
}

// The banner is the window's: it shows on every pane, an empty grid's and
// before any simulator loaded included, until dismissed; once every check is
// ok again, the next warning shows afresh.
TEST_F(WorkspaceViewModelsTest, HealthBannerShowsOnEveryPaneUntilDismissed) {
  auto warning = viewModelsRunningSnapshot();
  warning.startupHealth.level = Values::HealthLevel::error;
  // The second text is the one the banner uses as its title.
  warning.startupHealth.checks = {{"network", "Network Reachability", "No LAN or Tailscale addresses detected.",
                                   Values::HealthLevel::error}};
  WorkspaceViewModel workspace(actions, images, defaults, "");
  workspace.windowOpened();
  workspace.setSnapshot(warning);
  for (const char* destination : {"simulators", "devices", "connect"}) {
    workspace.setDestination(QString::fromLatin1(destination));
    EXPECT_TRUE(workspace.banner().shown) << destination;
    EXPECT_EQ(workspace.banner().title, "Network Reachability") << destination;
  }
  // The grid answered with no simulator at all: the banner stays.
  workspace.setDestination(QStringLiteral("simulators"));
  actions.answerTargets({}, {});
  // An empty answer counts as a finished load, not as a failure.
  EXPECT_EQ(workspace.simulatorsPane()->loadState(), "loaded");
  EXPECT_TRUE(workspace.banner().shown);
  workspace.dismissBanner();
  EXPECT_FALSE(workspace.banner().shown);
  // Publishing the same warning again must not undo the dismissal; only a healthy snapshot or a
  // newly opened window does.
  workspace.setSnapshot(warning);
  EXPECT_FALSE(workspace.banner().shown);

  auto ok = viewModelsRunningSnapshot();
  // Default health stands for every check being ok. It hides the banner and also forgets the
  // dismissal, so the same warning shows again on its return.
  ok.startupHealth = {};
  workspace.setSnapshot(ok);
  EXPECT_FALSE(workspace.banner().shown);
  workspace.setSnapshot(warning);
  EXPECT_TRUE(workspace.banner().shown);
  // A new window starts with nothing dismissed.
  workspace.dismissBanner();
  workspace.windowClosed();
  // No snapshot is sent after reopening: the workspace still holds the last one and judges the
  // banner by it.
  workspace.windowOpened();
  EXPECT_TRUE(workspace.banner().shown);
}

TEST_F(WorkspaceViewModelsTest, QRCodeFollowsEveryChangeOfTheEncodedText) {
  ConnectPaneModel pane(actions, images);
  int remade = 0;
  QObject::connect(&pane, &ConnectPaneModel::qrChanged, [&remade] { ++remade; });
  auto snapshot = viewModelsRunningSnapshot();
  pane.setSnapshot(snapshot);
  // The first snapshot counts as a change, since the pane had no code to show before it.
  EXPECT_EQ(remade, 1);
  const auto first = pane.qrText();
  pane.setSnapshot(snapshot);  // same text: no new image
  EXPECT_EQ(remade, 1);
  // Only the host name changes: the QR must not keep showing the old one.
  snapshot.hostDisplayName = "Renamed";
  pane.setSnapshot(snapshot);
  EXPECT_EQ(remade, 2);
  EXPECT_NE(pane.qrText(), first);
  const QImage image = images.requestImage("qr", nullptr, {});
  // Decoding the picture proves that the provider's image was remade along with the text, which
  // comparing strings alone would not show.
  EXPECT_EQ(testing::decodeQRCodes(image), std::vector<std::string>{pane.qrText().toStdString()});

  snapshot.pairingEnabled = false;
  // Switching pairing off has to clear both the image source and the link; otherwise a stale code
  // could still be scanned.
  pane.setSnapshot(snapshot);
  EXPECT_TRUE(pane.qrSource().isEmpty());
  EXPECT_EQ(pane.connectLink(), "");
}

TEST_F(WorkspaceViewModelsTest, ConnectPaneActions) {
  ConnectPaneModel pane(actions, images);
  auto snapshot = viewModelsRunningSnapshot();
  // The snapshot has a LAN address only, so this binding leaves nothing to reach the host by and
  // brings up the warning. The LAN group is listed all the same.
  snapshot.bindMode = HostNetworkBinding::tailscaleOnly;
  pane.setSnapshot(snapshot);
  EXPECT_EQ(pane.bindWarning(), "No Tailscale IP detected. Start Tailscale to accept remote connections.");
  ASSERT_EQ(pane.addressGroups().size(), 1);
  EXPECT_EQ(pane.addressGroups()[0].title, "LAN");
  pane.setBindMode(1);
  // An out-of-range number is dropped without a call. The closing check compares the whole call
  // list, which holds the lanOnly request alone.
  pane.setBindMode(7);  // no such mode
  pane.readinessAction("Open Simulator");
  // Both locations are expected, in this order, from a single press.
  EXPECT_EQ(actions.opened, (std::vector<std::string>{
                                "/Applications/Xcode.app/Contents/Developer/Applications/Simulator.app",
                                "/Applications/Simulator.app"}));
  pane.copyDiagnostics();
  EXPECT_EQ(actions.clipboard, "report allowed");
  EXPECT_EQ(pane.copiedMessage(), "Copied");
  EXPECT_EQ(actions.calls, (std::vector<std::string>{"bind lanOnly"}));
}

// A group's signal goes out when one of its values changed, and only then:
// the bindings of the other groups are left alone.
TEST_F(WorkspaceViewModelsTest, GridSignalsOnlyTheGroupsThatChanged) {
  SimulatorGridModel grid(actions, images, defaults);
  const auto running = viewModelsRunningSnapshot();
  grid.setSnapshot(running);
  // The first load is answered before signals are watched, so its changes are not counted against
  // the first step.
  actions.answerTargets({simulator("A", "Alpha"), simulator("B", "Beta")}, {});
  // Steps run in order on one grid, each starting where the last one ended. With the search at
  // "Alpha" only A is shown; shortening it to "Alph" changes the text but matches the same tile,
  // so the tiles must stay silent.
  testing::expectChangeSignals(grid, {
      {"the same snapshot again", [&] { grid.setSnapshot(running); }, {}},
      {"a search that hides a tile", [&] { grid.setSearchText("Alpha"); }, {"searchChanged", "tilesChanged"}},
      {"the same search", [&] { grid.setSearchText("Alpha"); }, {}},
      {"a search that shows the same tile", [&] { grid.setSearchText("Alph"); }, {"searchChanged"}},
      {"streaming switched off", [&] { grid.toggleStream("A", false); }, {"tilesChanged"}},
      {"a first thumbnail",
       [&] {
         actions.thumbnailBytes = {{"A", testing::pngBytes(Qt::red, {4, 8})}};
         grid.readThumbnails();
       },
       {"tilesChanged"}},
      {"the same thumbnail", [&] { grid.readThumbnails(); }, {}},
      {"a reload", [&] { grid.loadTargets(); }, {"loadChanged", "tilesChanged"}},
      {"its answer", [&] { actions.answerTargets({simulator("A", "Alpha")}, {}); }, {"loadChanged", "tilesChanged"}},
      {"a failed reload",
       [&] {
         grid.loadTargets();
         // The newest waiting callback belongs to the reload started on the line before. It is
         // called directly because a failure needs a missing list, and then removed so that it
         // cannot be answered twice.
         actions.pendingTargets.back()(std::nullopt, "no simctl");
         actions.pendingTargets.pop_back();
       },
       {"loadChanged", "tilesChanged"}},
  });
}

TEST_F(WorkspaceViewModelsTest, ConnectPaneSignalsOnlyTheGroupsThatChanged) {
  ConnectPaneModel pane(actions, images);
  auto snapshot = viewModelsRunningSnapshot();
  pane.setSnapshot(snapshot);
  testing::expectChangeSignals(pane, {
      {"the same snapshot again", [&] { pane.setSnapshot(snapshot); }, {}},
      {"a second LAN address",
       [&] {
         snapshot.networkInfo.lan.push_back({"wlan0", "192.168.1.21", HostIPFamily::ipv4});
         // Kept in step with `lan` by hand, as the helper only copied the list once.
         snapshot.networkInfo.all = snapshot.networkInfo.lan;
         pane.setSnapshot(snapshot);
       },
       {"addressesChanged"}},
      {"diagnostics copied", [&] { pane.copyDiagnostics(); }, {"copiedMessageChanged"}},
      {"diagnostics copied again", [&] { pane.copyDiagnostics(); }, {}},
      {"Screen Recording taken away",
       [&] {
         // This permission is not part of the snapshot; the pane asks the actions for it whenever
         // a snapshot arrives. Sending the unchanged snapshot is therefore enough to update
         // readiness.
         actions.screenRecording = HostPermissionStatus::notAllowed;
         pane.setSnapshot(snapshot);
       },
       {"readinessChanged"}},
  });
}

TEST_F(WorkspaceViewModelsTest, DevicesMenuAndRevocationInSnapshotOrder) {
  auto snapshot = viewModelsRunningSnapshot();
  for (const char* id : {"a", "b", "c"}) {
    PairedClientSummary client;
    client.id = id;
    client.deviceName = std::string("Device ") + id;
    client.pairedAt = Date{} + std::chrono::seconds(100);
    snapshot.pairedClients.push_back(client);
  }
  // The clock is passed in, which makes the age exact: 400 - 100 = 300 seconds, shown as "5 min.
  // ago".
  DevicesPaneModel pane(actions, [] { return Date{} + std::chrono::seconds(400); });
  pane.setSnapshot(snapshot);
  EXPECT_EQ(pane.devices()[0].paired, "5 min. ago");
  EXPECT_EQ(pane.menuFor({"b"}).revokeText, "Revoke device");
  EXPECT_EQ(pane.menuFor({"c", "a", "b"}).revokeText, "Revoke 3 devices");
  EXPECT_TRUE(pane.menuFor({}).ids.isEmpty());
  // Ids are matched against the snapshot: "gone" is not paired and is skipped, and the others go
  // out in snapshot order, a before c, whatever order they were passed in.
  pane.revoke({"c", "gone", "a"});
  pane.setRole("b", 1);
  EXPECT_EQ(actions.calls, (std::vector<std::string>{"revoke a", "revoke c", "role b controller"}));
}

// Rows follow the order of the ids. Every device is paired at second 100, so the tests pick their
// clock relative to that: 130 reads as 30 seconds, 400 as 5 minutes.
Values::Snapshot pairedSnapshot(std::vector<std::string> ids) {
  auto snapshot = viewModelsRunningSnapshot();
  for (const auto& id : ids) {
    PairedClientSummary client;
    client.id = id;
    client.deviceName = "Device " + id;
    client.pairedAt = Date{} + std::chrono::seconds(100);
    snapshot.pairedClients.push_back(client);
  }
  return snapshot;
}

// The context menu follows the table's selection model: the selection when
// opened on a selected row, the row alone otherwise, nothing on empty space.
TEST_F(WorkspaceViewModelsTest, DevicesMenuFollowsTheSelectionModel) {
  DevicesPaneModel pane(actions, [] { return Date{} + std::chrono::seconds(400); });
  pane.setSnapshot(pairedSnapshot({"a", "b", "c", "d"}));
  // An extending click toggles its own row and leaves the others as they are; it does not select a
  // range. Clicking 0, then extending with 2 and 3, gives a, c and d without b.
  struct Step {
    int click;
    bool extend;
  };
  struct Case {
    std::vector<Step> clicks;
    // -1 stands for a click below or beside the rows.
    int menuRow;
    QString revokeText;  // "" for no items
    // True only when the menu acts on exactly one device.
    bool offersRoleChange;
    QStringList ids;
  };
  const std::vector<Case> cases{
      {{{1, false}}, 1, "Revoke device", true, {"b"}},
      {{{0, false}, {2, true}, {3, true}}, 2, "Revoke 3 devices", false, {"a", "c", "d"}},
      {{{0, false}, {2, true}, {3, true}}, 1, "Revoke device", true, {"b"}},  // an unselected row: it alone
      {{{0, false}, {2, true}, {2, true}}, 0, "Revoke device", true, {"a"}},  // toggled back out
      {{{0, false}}, -1, "", false, {}},                                      // empty space
  };
  for (const auto& test : cases) {
    // All cases share one pane, so a selection left by the previous case would leak into the next.
    pane.selection()->clearSelection();
    for (const auto& step : test.clicks) pane.clickRow(step.click, step.extend);
    const auto menu = pane.menuForRow(test.menuRow);
    EXPECT_EQ(menu.revokeText, test.revokeText) << test.menuRow;
    EXPECT_EQ(menu.offersRoleChange, test.offersRoleChange) << test.menuRow;
    EXPECT_EQ(menu.ids, test.ids) << test.menuRow;
  }
  // The selection covers whole rows.
  pane.clickRow(1, false);
  EXPECT_TRUE(pane.selection()->isRowSelected(1));
  // One index for each column means that a single full row is selected, so the plain click also
  // replaced whatever was selected before.
  EXPECT_EQ(pane.selection()->selectedIndexes().size(), pane.table()->columnCount());
}

TEST_F(WorkspaceViewModelsTest, DevicesSelectionOutlivesSnapshotsAndRevocations) {
  DevicesPaneModel pane(actions, [] { return Date{} + std::chrono::seconds(400); });
  pane.setSnapshot(pairedSnapshot({"a", "b", "c"}));
  pane.clickRow(0, false);
  pane.clickRow(2, true);
  // The same devices again: nothing of the selection changes.
  pane.setSnapshot(pairedSnapshot({"a", "b", "c"}));
  EXPECT_EQ(pane.menuForRow(0).revokeText, "Revoke 2 devices");
  // Revoking only sends requests. The rows stay until a snapshot without the device arrives, which
  // is why the next step publishes one.
  pane.revoke(pane.menuForRow(0).ids);
  EXPECT_EQ(actions.calls, (std::vector<std::string>{"revoke a", "revoke c"}));
  // "a" is gone: its row goes, its id stays chosen, and "c" is still selected
  // in its new row.
  pane.setSnapshot(pairedSnapshot({"b", "c"}));
  // The chosen ids are kept apart from the rows. "c" moves from row 2 to row 1 and its selection
  // is restored by id, while "a" stays in the set without a row and is left out of the menu.
  EXPECT_EQ(pane.selectedDeviceIDs(), (std::set<std::string>{"a", "c"}));
  EXPECT_FALSE(pane.selection()->isRowSelected(0));
  EXPECT_TRUE(pane.selection()->isRowSelected(1));
  EXPECT_EQ(pane.menuForRow(1).ids, QStringList{"c"});
  EXPECT_EQ(pane.menuForRow(1).revokeText, "Revoke device");
  // The last one goes: the empty state.
  pane.setSnapshot(pairedSnapshot({}));
  EXPECT_TRUE(pane.empty());
  // Row 0 no longer exists, so asking for its menu must give an empty one although ids may still
  // be remembered.
  EXPECT_TRUE(pane.menuForRow(0).ids.isEmpty());
}

TEST_F(WorkspaceViewModelsTest, PairedTimesMoveOnEachTick) {
  auto now = Date{} + std::chrono::seconds(130);
  // The clock is captured by reference, so advancing `now` below moves the time the pane sees.
  DevicesPaneModel pane(actions, [&now] { return now; });
  pane.setSnapshot(pairedSnapshot({"a"}));
  auto* table = pane.table();
  const auto paired = table->index(0, DevicesTableModel::kPairedColumn);
  EXPECT_EQ(table->data(paired, Qt::DisplayRole).toString(), "30 sec. ago");
  std::vector<int> changedColumns;
  // The signal reports a range of cells; it is spread into single columns so that a too wide
  // update shows up as extra entries.
  QObject::connect(table, &QAbstractItemModel::dataChanged, [&](const QModelIndex& from, const QModelIndex& to) {
    for (int column = from.column(); column <= to.column(); ++column) changedColumns.push_back(column);
  });
  now += std::chrono::seconds(1);
  pane.tick();
  EXPECT_EQ(table->data(paired, Qt::DisplayRole).toString(), "31 sec. ago");
  // A tick may touch the time column alone, and once for the single row.
  EXPECT_EQ(changedColumns, std::vector<int>{DevicesTableModel::kPairedColumn});
  EXPECT_EQ(table->headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), "Paired");
}

TEST_F(WorkspaceViewModelsTest, DevicesPaneSignalsOnlyWhenTheRowsChange) {
  auto now = Date{} + std::chrono::seconds(400);
  DevicesPaneModel pane(actions, [&now] { return now; });
  auto snapshot = pairedSnapshot({"a", "b"});
  pane.setSnapshot(snapshot);
  testing::expectChangeSignals(pane, {
      {"the same snapshot again", [&] { pane.setSnapshot(snapshot); }, {}},
      {"a device paired",
       [&] {
         snapshot = pairedSnapshot({"a", "b", "c"});
         pane.setSnapshot(snapshot);
       },
       {"devicesChanged"}},
      {"a row clicked", [&] { pane.clickRow(1, false); }, {}},
      {"a tick within the minute",
       [&] {
         // 401 - 100 = 301 seconds, still "5 min. ago": the shown text is the same, so nothing is
         // signalled.
         now += std::chrono::seconds(1);
         pane.tick();
       },
       {}},
      {"a tick into the next minute",
       [&] {
         // 460 - 100 = 360 seconds, exactly six minutes, so the text changes and the signal is
         // due.
         now += std::chrono::seconds(59);
         pane.tick();
       },
       {"devicesChanged"}},
      {"a role asked for and a device revoked",
       [&] {
         // Neither request changes the rows by itself. The pane shows what the runtime publishes,
         // so the role appears only with the snapshot in the next step.
         pane.setRole("a", static_cast<int>(HostClientRole::admin));
         pane.revoke({"c"});
       },
       {}},
      {"the runtime publishes the role",
       [&] {
         snapshot.pairedClients[0].role = HostClientRole::admin;
         pane.setSnapshot(snapshot);
       },
       {"devicesChanged"}},
      {"every device gone", [&] { pane.setSnapshot(pairedSnapshot({})); }, {"devicesChanged"}},
  });
}

// Tiles keep their rows while their simulators stay listed, whatever the
// order: moves, not a reset that would rebuild every item.
TEST_F(WorkspaceViewModelsTest, TileListMovesTilesInsteadOfRebuildingThem) {
  // Tiles differ by udid alone, which leaves order and presence as the only things that can change
  // between lists.
  auto tiles = [](std::vector<const char*> udids) {
    QList<SimulatorTileValue> list;
    for (const char* udid : udids) list.append({.udid = QString::fromLatin1(udid)});
    return list;
  };
  // Reads the order back through the model's own rows and roles, as a view would.
  auto order = [](const TileListModel& model) {
    std::vector<std::string> udids;
    for (int row = 0; row < model.rowCount(); ++row) {
      udids.push_back(model.data(model.index(row), TileListModel::Udid).toString().toStdString());
    }
    return udids;
  };
  TileListModel model;
  model.setTiles(tiles({"a", "b", "c", "d"}));
  int resets = 0;
  int moves = 0;
  // Connected after the first fill, so only the later updates are counted.
  QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
  QObject::connect(&model, &QAbstractItemModel::rowsMoved, [&] { ++moves; });
  struct Case {
    std::vector<const char*> next;
  };
  // Each list is applied on top of the one before. From a, b, c, d to d, a, b, c it is enough to
  // move d to the front; the last case empties the list, which must also work without a reset.
  for (const auto& test : std::vector<Case>{{{"d", "a", "b", "c"}},        // the last comes first
                                            {{"d", "c", "a", "b"}},
                                            {{"c", "e", "a"}},             // two go, one comes
                                            {{"a", "c", "e", "f", "b"}},
                                            {{}}}) {
    model.setTiles(tiles(test.next));
    EXPECT_EQ(order(model), std::vector<std::string>(test.next.begin(), test.next.end()));
  }
  EXPECT_EQ(resets, 0);
  // Without this, a model that removed and reinserted rows instead of moving them would pass.
  EXPECT_GT(moves, 0);
}

TEST_F(WorkspaceViewModelsTest, ShellKeepsOnlyTheChosenPaneAndStartsOnSimulators) {
  WorkspaceViewModel workspace(actions, images, defaults, "");
  EXPECT_EQ(workspace.pillTitle(), "Idle");
  // Panes exist only while the window is open; before that there is none, not even the default
  // one.
  EXPECT_EQ(workspace.simulatorGrid(), nullptr);
  workspace.windowOpened();
  ASSERT_NE(workspace.simulatorGrid(), nullptr);
  workspace.simulatorGrid()->setSearchText("x");
  workspace.setDestination("devices");
  EXPECT_EQ(workspace.simulatorGrid(), nullptr);
  ASSERT_NE(workspace.devices(), nullptr);
  workspace.setDestination("simulators");
  // Coming back builds a new grid, so the search text typed into the earlier one is gone.
  EXPECT_EQ(workspace.simulatorGrid()->searchText(), "");
  workspace.setDestination("");  // no row chosen: the grid
  EXPECT_NE(workspace.simulatorGrid(), nullptr);
  workspace.setDestination("connect");
  workspace.windowClosed();
  EXPECT_EQ(workspace.connect(), nullptr);
  workspace.windowOpened();
  // The window was closed on Connect, but reopening goes back to the start pane instead of the
  // last one used.
  EXPECT_EQ(workspace.destination(), "simulators");
  workspace.setSnapshot(viewModelsRunningSnapshot());
  EXPECT_EQ(workspace.pillTitle(), "HTTPS :4280");
}

TEST_F(WorkspaceViewModelsTest, ShellSignalsOnlyWhatChanged) {
  WorkspaceViewModel workspace(actions, images, defaults, "");
  auto snapshot = viewModelsRunningSnapshot();
  testing::expectChangeSignals(workspace, {
      {"the server running", [&] { workspace.setSnapshot(snapshot); }, {"pillChanged"}},
      {"the same snapshot again", [&] { workspace.setSnapshot(snapshot); }, {}},
      {"a viewer",
       [&] {
         // Viewer counts are part of what the pill shows, so this changes the shell as well as the
         // grid.
         snapshot.viewerCounts = {{"A", 1}};
         workspace.setSnapshot(snapshot);
       },
       {"pillChanged"}},
      {"the window opened", [&] { workspace.windowOpened(); }, {"destinationChanged"}},
      {"Devices chosen", [&] { workspace.setDestination("devices"); }, {"destinationChanged"}},
      {"Devices chosen again", [&] { workspace.setDestination("devices"); }, {}},
      {"a device paired: the pane's change alone",
       [&] {
         // Only the client list is replaced; server state and viewer count stay, so nothing the
         // shell itself shows has changed.
         snapshot.pairedClients = pairedSnapshot({"a"}).pairedClients;
         workspace.setSnapshot(snapshot);
       },
       {}},
      {"the window closed", [&] { workspace.windowClosed(); }, {"destinationChanged"}},
      {"closed again", [&] { workspace.windowClosed(); }, {}},
  });
}


// A thumbnail (at most 1080 px, as the host encodes it) is decoded only as
// large as the widest tile's preview needs: whole for comfortable tiles,
// halved while decoding for compact ones, whole again at twice the pixel
// ratio; a picture in another format is read as it is.
TEST(ThumbnailDecoding, ATileDecodesWhatItsPreviewShows) {
  auto picture = PixelBuffer::create({496, 1080}, PixelFormat::bgra);
  // Every byte gets the same value, alpha included. JPEG carries no alpha, so the decoded picture
  // is expected to be fully opaque all the same.
  std::fill(picture->plane(0), picture->plane(0) + picture->byteCount(), 0x80);
  const auto jpeg = encodeJPEG(*picture, 88);
  ASSERT_TRUE(jpeg);
  // The decoded size must still cover the box. Half of 496 x 1080 is 248 x 540, enough for 204 x
  // 461 but too low for 284 x 634; at twice the pixel ratio the compact box doubles to 408 x 922
  // and needs the whole picture again.
  const struct {
    const char* name;
    TileDensity density;
    qreal ratio;
    QSize box;
    QSize decoded;
  } cases[] = {
      {"comfortable", TileDensity::comfortable, 1, {284, 634}, {496, 1080}},
      {"compact", TileDensity::compact, 1, {204, 461}, {248, 540}},
      {"compact at 2x", TileDensity::compact, 2, {408, 922}, {496, 1080}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QSize box = thumbnailDecodeBox(gridMetrics(c.density), c.ratio);
    EXPECT_EQ(box, c.box);
    const QImage image = decodeThumbnail(*jpeg, box);
    EXPECT_EQ(image.size(), c.decoded);
    // JPEG is lossy, so the grey may come back slightly off.
    EXPECT_NEAR(qRed(image.pixel(10, 10)), 0x80, 4);
    EXPECT_EQ(qAlpha(image.pixel(10, 10)), 255);
  }
  // A picture smaller than the box keeps its size and is not scaled up.
  EXPECT_EQ(decodeThumbnail(testing::pngBytes(Qt::red, {4, 8}), {284, 634}).size(), QSize(4, 8));
  // Bytes in no known format give a null image, which is what leaves a tile without a preview.
  EXPECT_TRUE(decodeThumbnail({1, 2, 3}, {284, 634}).isNull());
}

}  // namespace
}  // namespace tessaran
