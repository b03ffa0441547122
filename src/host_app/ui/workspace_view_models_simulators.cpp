/*
 * Keeps the simulator grid's state and turns it into tiles for the views. setSnapshot() brings in
 * the host's state; its first call starts the target load and the two timers, whose passes go
 * through actions_ and answer in callbacks. Those callbacks fill targets_, access_ and
 * thumbnails_, and tiles() joins them with the snapshot and the search text each time it is asked.
 * State changes are followed by groups_.settle(), and tilesChanged makes tileList_ take over the
 * new tiles row by row. The callbacks hold a weak pointer to alive_ and check it before they touch
 * the model.
 */
#include "host_app/ui/workspace_view_models_simulators.h"

#include <QGuiApplication>
#include <QSet>
#include <QUrl>
#include <cmath>

#include "design_system/qml/app_tokens.h"
#include "host_app/connect_links.h"
#include "host_app/ui/workspace_view_models_text.h"
#include "platform/defaults/stored_string.h"
#include "platform/defaults/user_defaults.h"
#include "platform/imaging/jpeg_codec.h"

namespace tessaran {
namespace {

using Values = HostRuntimeValues;
using namespace workspace_text;

constexpr std::string_view kTileDensityKey = "tessaran.host.appearance.tileDensity";
constexpr std::string_view kShowDeviceNamesKey = "tessaran.host.appearance.showDeviceNames";
constexpr auto kStatisticsPeriod = std::chrono::seconds(1);
constexpr auto kThumbnailPeriod = std::chrono::seconds(2);

// A value stored under the key with another type than bool counts as missing and gives the
// fallback.
bool storedFlag(const UserDefaultsBacking& defaults, std::string_view key, bool fallback) {
  auto value = defaults.object(key);
  if (value && std::holds_alternative<bool>(*value)) return std::get<bool>(*value);
  return fallback;
}

}  // namespace

// A tile 216 wide at ratio 2 gives (216 - 16) * 2 = 400 by (216 * 19.5 / 9 - 16) * 2 = 904.
// Fractions round up, so the box is not a pixel short.
QSize thumbnailDecodeBox(const GridMetrics& metrics, qreal devicePixelRatio) {
  // The preview of the widest tile: the frame's width and its phone-shaped
  // height, less the preview's 8 px margins.
  const qreal width = metrics.tileMaximumWidth;
  // Ratios below 1 count as 1, so the box does not get smaller than the preview's logical size.
  const qreal ratio = std::max<qreal>(1, devicePixelRatio);
  return {static_cast<int>(std::ceil((width - 16) * ratio)),
          static_cast<int>(std::ceil((width * 19.5 / 9 - 16) * ratio))};
}

QImage decodeThumbnail(const std::vector<std::uint8_t>& bytes, QSize box) {
  // Straight into the view's pixel layout (BGRA is ARGB32 in memory), shrunk
  // while decoding when the preview is at most half the picture.
  std::shared_ptr<PixelBuffer> decoded = decodeJPEG(bytes, PixelDimensions{box.width(), box.height()});
  // Not a JPEG: whatever else Qt reads, as it reads it.
  if (!decoded) return QImage::fromData(bytes.data(), static_cast<int>(bytes.size()));
  // QImage only points at the decoded pixels and does not copy them. This heap-held reference
  // keeps the buffer alive until the last copy of the image is gone and Qt calls the cleanup
  // function, which deletes it.
  auto* keep = new std::shared_ptr<PixelBuffer>(decoded);
  return QImage(decoded->plane(0), static_cast<int>(decoded->width()), static_cast<int>(decoded->height()),
                decoded->bytesPerRow(0), QImage::Format_RGB32,
                [](void* held) { delete static_cast<std::shared_ptr<PixelBuffer>*>(held); }, keep);
}

// Turns the old rows into the new ones with single removes, moves and inserts instead of a reset,
// which would make the views rebuild their items. From A B C to C A D: B is removed, C moves from
// row 1 to row 0, A already fits, and D is inserted at row 2. Rows are matched by udid, so a udid
// must appear only once in the list.
void TileListModel::setTiles(QList<SimulatorTileValue> tiles) {
  auto udid = [](const SimulatorTileValue& tile) { return tile.udid; };
  QSet<QString> wanted;
  for (const auto& tile : tiles) wanted.insert(udid(tile));
  // Gone simulators leave; the others move to their new places and keep
  // their items; new ones come in where they belong.
  for (int row = tiles_.size() - 1; row >= 0; --row) {
    // Going from the last row to the first, a removal does not shift the rows still to be checked.
    if (wanted.contains(udid(tiles_[row]))) continue;
    beginRemoveRows({}, row, row);
    tiles_.removeAt(row);
    endRemoveRows();
  }
  for (int row = 0; row < tiles.size(); ++row) {
    const QString wantedID = udid(tiles[row]);
    if (row < tiles_.size() && udid(tiles_[row]) == wantedID) continue;
    int from = -1;
    // Rows before this one are already in place, so a match can only be further down.
    for (int later = row + 1; later < tiles_.size() && from < 0; ++later) {
      if (udid(tiles_[later]) == wantedID) from = later;
    }
    if (from >= 0) {
      // The move is upwards (from > row), so the destination is simply the final row number. Qt
      // counts it differently for moves downwards.
      beginMoveRows({}, from, from, {}, row);
      tiles_.move(from, row);
      endMoveRows();
    } else {
      beginInsertRows({}, row, row);
      tiles_.insert(row, tiles[row]);
      endInsertRows();
    }
  }
  // The udids and their order now agree, so this only brings the kept rows' other values up to
  // date.
  tiles_ = std::move(tiles);
  // An empty list has no first and last row to report.
  if (!tiles_.isEmpty()) Q_EMIT dataChanged(index(0), index(rowCount() - 1));
}

int TileListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : tiles_.size(); }

QVariant TileListModel::data(const QModelIndex& index, int role) const {
  // The views may still ask for a row that has just gone; they get an empty value.
  if (!index.isValid() || index.row() >= tiles_.size()) return {};
  const auto& tile = tiles_[index.row()];
  if (role == Tile) return QVariant::fromValue(tile);
  if (role == Udid) return tile.udid;
  return {};
}

QHash<int, QByteArray> TileListModel::roleNames() const { return {{Udid, "udid"}, {Tile, "tile"}}; }

// The density and the name setting are read once, here, so a later change in the defaults shows
// only in a newly made model.
SimulatorGridModel::SimulatorGridModel(WorkspaceActions& actions, WorkspaceImages& images,
                                       const UserDefaultsBacking& defaults, QObject* parent)
    : QObject(parent),
      actions_(actions),
      images_(images),
      metrics_(gridMetrics(tileDensity(storedString(defaults, kTileDensityKey).value_or("")))),
      showDeviceNames_(storedFlag(defaults, kShowDeviceNamesKey, true)) {
  statisticsTimer_.setInterval(kStatisticsPeriod);
  thumbnailTimer_.setInterval(kThumbnailPeriod);
  connect(&statisticsTimer_, &QTimer::timeout, this, &SimulatorGridModel::sampleStatistics);
  connect(&thumbnailTimer_, &QTimer::timeout, this, &SimulatorGridModel::readThumbnails);
  // The list model follows the same signal as the tiles property, so both show the same tiles.
  connect(this, &SimulatorGridModel::tilesChanged, this, [this] { tileList_.setTiles(tiles()); });
  groups_.track();
}

SimulatorGridModel::~SimulatorGridModel() {
  *alive_ = false;
  statisticsTimer_.stop();
  thumbnailTimer_.stop();
  // images_ is shared and outlives this model, so the pictures put there by readThumbnails() have
  // to be taken out by name.
  for (const auto& [udid, url] : thumbnails_) images_.remove(qText("thumb/" + udid));
  // The consumer goes last, once the loops have ended.
  if (started_) actions_.setThumbnailUpdatesEnabled(false);
}

void SimulatorGridModel::setSnapshot(const Values::Snapshot& snapshot) {
  // Compared before snapshot_ is overwritten. The first snapshot does not count as a change, since
  // it starts a load anyway.
  const bool serverStateChanged = started_ && snapshot.serverState != snapshot_.serverState;
  snapshot_ = snapshot;
  if (!started_) {
    started_ = true;
    loadTargets();
    actions_.setThumbnailUpdatesEnabled(true);
    // Both passes run once by hand because a timer first fires after a full interval. Unless the
    // target fetch answered at once, targets_ is still empty here and the first previews come with
    // a later pass.
    sampleStatistics();
    readThumbnails();
    statisticsTimer_.start();
    thumbnailTimer_.start();
  } else if (serverStateChanged) {
    loadTargets();
  }
  groups_.settle();
}

void SimulatorGridModel::setSearchText(const QString& text) {
  if (text == searchText_) return;
  searchText_ = text;
  groups_.settle();
}

// Loads in two steps, first the targets and then their access. Until both are there loadState_ is
// "loading" and tiles() is empty, also when an earlier list was on show.
void SimulatorGridModel::loadTargets() {
  // Numbers the loads so that late answers can be told apart: if load 2 starts while load 1 is
  // pending, load 1's answer finds 1 != 2 and is dropped.
  const auto generation = ++loadGeneration_;
  loadState_ = QStringLiteral("loading");
  groups_.settle();
  // The weak pointer expires with the model, so a late callback can tell that `this` is gone
  // before using it.
  std::weak_ptr<bool> alive = alive_;
  actions_.fetchTargets([this, alive, generation](std::optional<std::vector<SimulatorTargetSummary>> targets,
                                                  std::string failure) {
    if (alive.expired() || generation != loadGeneration_) return;
    // targets_ keeps the previous list after a failure; it stays hidden because the state is not
    // "loaded".
    if (!targets) {
      loadState_ = QStringLiteral("failed");
      failureMessage_ = qText(inventoryFailureMessage(failure));
      groups_.settle();
      return;
    }
    std::vector<std::string> udids;
    for (const auto& target : *targets) udids.push_back(target.udid);
    actions_.simulatorAccess(std::move(udids), [this, alive, generation, targets = std::move(*targets)](
                                                   std::map<std::string, HostSimulatorAccess> access) {
      // A later load started meanwhile: its list and access are the newer ones.
      if (alive.expired() || generation != loadGeneration_) return;
      // Merged rather than replaced: a simulator absent from this answer keeps the access known
      // before.
      for (auto& [udid, value] : access) access_[udid] = value;
      targets_ = targets;
      loadState_ = QStringLiteral("loaded");
      groups_.settle();
    });
  });
}

QList<SimulatorTileValue> SimulatorGridModel::tiles() const {
  QList<SimulatorTileValue> tiles;
  // targets_ may hold an older list while a reload runs or after it failed, so the state decides
  // and not the list.
  if (loadState_ != QLatin1String("loaded")) return tiles;
  const bool hasLink = connectURL(snapshot_).has_value();
  for (const auto& target : visibleSimulators(targets_, utf8(searchText_), snapshot_.viewerCounts)) {
    auto count = snapshot_.viewerCounts.find(target.udid);
    // A simulator without an entry in the snapshot has no viewers.
    const auto viewers = static_cast<std::int64_t>(count == snapshot_.viewerCounts.end() ? 0 : count->second);
    auto accessEntry = access_.find(target.udid);
    const auto access = accessEntry == access_.end() ? HostSimulatorAccess{} : accessEntry->second;
    // Kept optional so that the tile can carry a flag beside the text: an empty name is then still
    // different from no lock.
    const auto owner = lockOwnerName(snapshot_, target.udid);
    auto thumbnail = thumbnails_.find(target.udid);
    QStringList actions;
    for (const auto& name : tileActionNames(access, viewers)) actions.append(qText(name));
    tiles.append(SimulatorTileValue{
        .udid = qText(target.udid),
        .name = qText(target.name),
        .runtime = qText(target.runtime),
        .thumbnail = thumbnail == thumbnails_.end() ? QString() : thumbnail->second,
        .viewerCount = static_cast<int>(viewers),
        .viewerText = qText(viewerText(viewers).value_or("")),
        .lockOwner = owner ? qText(*owner) : QString(),
        .hasLockOwner = owner.has_value(),
        .accessBadge = qText(tileAccessBadge(access).value_or("")),
        .streamAllowed = access.streamAllowed,
        .controlAllowed = access.controlAllowed,
        .hasConnectURL = hasLink,
        .disconnectText = qText(disconnectText(viewers)),
        .accessibilityValue = qText(tileAccessibilityValue(target, access, viewers, owner)),
        .dotColor = colorRoleName(tileDotColor(target, viewers)),
        .actionNames = actions,
    });
  }
  return tiles;
}

EmptyGridValue SimulatorGridModel::emptyContent() const {
  const auto content = emptyGridContent(utf8(searchText_));
  return {qText(content.symbol), qText(content.title), qText(content.message)};
}

// Sends the whole access value, not just the changed switch, and writes access_ only after the
// host has taken it.
void SimulatorGridModel::changeAccess(const QString& udid, HostSimulatorAccess access) {
  std::weak_ptr<bool> alive = alive_;
  auto key = utf8(udid);
  actions_.setSimulatorAccess(key, access, [this, alive, key, access](bool taken) {
    // Without a server nothing changed: the switch keeps showing the truth.
    if (alive.expired() || !taken) return;
    access_[key] = access;
    groups_.settle();
  });
}

// Starts from the known access so the other switch is kept: with stream and control both on,
// turning the stream off sends stream off, control on.
void SimulatorGridModel::toggleStream(const QString& udid, bool allowed) {
  auto current = access_.find(utf8(udid));
  auto access = current == access_.end() ? HostSimulatorAccess{} : current->second;
  access.streamAllowed = allowed;
  changeAccess(udid, access);
}

void SimulatorGridModel::toggleControl(const QString& udid, bool allowed) {
  auto current = access_.find(utf8(udid));
  auto access = current == access_.end() ? HostSimulatorAccess{} : current->second;
  access.controlAllowed = allowed;
  changeAccess(udid, access);
}

void SimulatorGridModel::disconnect(const QString& udid) { actions_.disconnectSimulator(utf8(udid)); }

void SimulatorGridModel::copyUDID(const QString& udid) { actions_.copyToClipboard(utf8(udid)); }

// Without a link the clipboard keeps what it had.
void SimulatorGridModel::copyStreamURL() {
  if (auto link = streamURL(snapshot_)) actions_.copyToClipboard(*link);
}

void SimulatorGridModel::sampleStatistics() { actions_.sampleSessionStats(); }

// Asks for all loaded targets, also those the search hides, so a tile that comes back into view
// already has its preview.
void SimulatorGridModel::readThumbnails() {
  std::vector<std::string> udids;
  for (const auto& target : targets_) udids.push_back(target.udid);
  std::weak_ptr<bool> alive = alive_;
  actions_.thumbnails(std::move(udids), [this, alive](std::map<std::string, std::vector<std::uint8_t>> images) {
    if (alive.expired()) return;
    std::map<std::string, QString> urls;
    std::map<std::string, std::vector<std::uint8_t>> shown;
    for (auto& [udid, bytes] : images) {
      const auto previous = thumbnailBytes_.find(udid);
      const auto url = thumbnails_.find(udid);
      // Both entries are needed: the bytes to compare with and the URL to carry over.
      if (previous != thumbnailBytes_.end() && url != thumbnails_.end() && previous->second == bytes) {
        // Unchanged since the last look: no decode on this thread, and the
        // view keeps the image it has instead of loading it again.
        urls[udid] = url->second;
      } else {
        // Without a GUI application object the ratio is taken as 1.
        QImage image = decodeThumbnail(bytes, thumbnailDecodeBox(metrics_, qGuiApp ? qGuiApp->devicePixelRatio() : 1));
        // Undecodable bytes show "No preview".
        if (image.isNull()) continue;
        urls[udid] = images_.put(qText("thumb/" + udid), std::move(image));
      }
      // Only bytes with a picture are remembered. Those that failed to decode are missing here, so
      // the next pass tries them again even if they are the same.
      shown[udid] = std::move(bytes);
    }
    // Takes out the pictures of simulators that sent nothing this time or whose new bytes could
    // not be decoded.
    for (const auto& [udid, url] : thumbnails_) {
      if (!urls.contains(udid)) images_.remove(qText("thumb/" + udid));
    }
    // Has to be worked out before the move below empties `urls`.
    const bool same = urls == thumbnails_;
    thumbnails_ = std::move(urls);
    thumbnailBytes_ = std::move(shown);
    if (!same) groups_.settle();
  });
}

}  // namespace tessaran
