// remote_host.h: the client's saved record of one host it has paired with.
//
// A RemoteHost lives in the client's record store (entity "RemoteHost") and
// survives restarts. The connection and API layers never take it directly:
// they take the HostRef snapshot that hostRef() copies out. The endpoint list
// is stored as JSON bytes (`endpointsData`); bytes that are absent or do not
// decode read as an empty list and stay stored until the list is written.
//
// A record is an object: share it by std::shared_ptr; two records are equal
// only when they are the same object. Every getter reports the read to the
// record's observation registrar and every setter announces the change after
// storing the value (writing `endpoints` announces "endpointsData"). Not
// thread-safe: use a record on its store's thread.
//
//   auto host = std::make_shared<RemoteHost>("H1", "Studio Mac", "mac.local", 4280, std::nullopt,
//                                            std::nullopt, pairedAt);
//   host->updateEndpoints({lan, tailnet}, lan.endpointKey());
//   HostRef ref = host->hostRef();
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/observation.h"
#include "client/persistent_record.h"
#include "models/stored_host_endpoint.h"

namespace tessaran {

class RemoteHost {
 public:
  RemoteHost(std::string id, std::string displayName, std::string host, std::int64_t port,
             std::optional<std::vector<std::uint8_t>> endpointsData, std::optional<std::string> lastEndpointKey,
             Date pairedAt);
  RemoteHost(const RemoteHost&) = delete;
  RemoteHost& operator=(const RemoteHost&) = delete;

  const std::string& id() const { return registrar_.read(id_, "id"); }
  const std::string& displayName() const { return registrar_.read(displayName_, "displayName"); }
  const std::string& host() const { return registrar_.read(host_, "host"); }
  std::int64_t port() const { return registrar_.read(port_, "port"); }
  const std::optional<std::vector<std::uint8_t>>& endpointsData() const {
    return registrar_.read(endpointsData_, "endpointsData");
  }
  const std::optional<std::string>& lastEndpointKey() const {
    return registrar_.read(lastEndpointKey_, "lastEndpointKey");
  }
  Date pairedAt() const { return registrar_.read(pairedAt_, "pairedAt"); }

  void setId(std::string value) { registrar_.write(id_, std::move(value), "id"); }
  void setDisplayName(std::string value) { registrar_.write(displayName_, std::move(value), "displayName"); }
  void setHost(std::string value) { registrar_.write(host_, std::move(value), "host"); }
  void setPort(std::int64_t value) { registrar_.write(port_, value, "port"); }
  void setEndpointsData(std::optional<std::vector<std::uint8_t>> value) {
    registrar_.write(endpointsData_, std::move(value), "endpointsData");
  }
  void setLastEndpointKey(std::optional<std::string> value) {
    registrar_.write(lastEndpointKey_, std::move(value), "lastEndpointKey");
  }
  void setPairedAt(Date value) { registrar_.write(pairedAt_, value, "pairedAt"); }

  // The stored endpoints in order; empty when `endpointsData` is absent or
  // does not decode as a list of endpoints.
  std::vector<StoredHostEndpoint> endpoints() const;
  // Stores the list as compact JSON (an empty list as the two bytes "[]"), or
  // absent when the list cannot be encoded.
  void setEndpoints(const std::vector<StoredHostEndpoint>& endpoints);
  // Reads the list, lets `change` edit it (append, remove...) and writes it back.
  template <class Change>
  void modifyEndpoints(Change&& change) {
    auto list = endpoints();
    std::forward<Change>(change)(list);
    setEndpoints(list);
  }
  // Writes the endpoints, then the key (absent clears it): two announced changes.
  void updateEndpoints(const std::vector<StoredHostEndpoint>& endpoints, std::optional<std::string> lastEndpointKey);

  // A copy of the record as it is now; `pairedAt` is not carried.
  HostRef hostRef() const;

  // host + ":" + port, without scheme and without IPv6 brackets.
  static std::string hostPortString(std::string_view host, std::int64_t port);

  const ObservationRegistrar& observationRegistrar() const noexcept { return registrar_; }

  // Identity, not value: a record equals only itself.
  bool operator==(const RemoteHost& other) const noexcept { return this == &other; }

  // Persistence (see persistent_record.h).
  static const EntityDescription& entity();
  std::vector<StoredValue> storedValues() const;
  static std::shared_ptr<RemoteHost> materialize(std::vector<StoredValue> values);

 private:
  ObservationRegistrar registrar_;
  std::string id_;
  std::string displayName_;
  std::string host_;
  std::int64_t port_;
  std::optional<std::vector<std::uint8_t>> endpointsData_;
  std::optional<std::string> lastEndpointKey_;
  Date pairedAt_;
};

}  // namespace tessaran

template <>
struct std::hash<tessaran::RemoteHost> {
  std::size_t operator()(const tessaran::RemoteHost& record) const noexcept {
    return std::hash<const tessaran::RemoteHost*>{}(&record);
  }
};
