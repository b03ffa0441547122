/*
 * Converts a saved host between its forms: endpoint list and JSON bytes, live record and HostRef
 * snapshot, object and database row. The endpoint and snapshot methods go through the getters and
 * setters, so observers learn of them. entity(), storedValues() and materialize() must keep the
 * same attribute order, since values are matched to columns by position alone.
 */
#include "client/remote_host.h"

#include "models/stored_json.h"

namespace tessaran {

RemoteHost::RemoteHost(std::string id, std::string displayName, std::string host, std::int64_t port,
                       std::optional<std::vector<std::uint8_t>> endpointsData,
                       std::optional<std::string> lastEndpointKey, Date pairedAt)
    : id_(std::move(id)),
      displayName_(std::move(displayName)),
      host_(std::move(host)),
      port_(port),
      endpointsData_(std::move(endpointsData)),
      lastEndpointKey_(std::move(lastEndpointKey)),
      pairedAt_(pairedAt) {}

std::vector<StoredHostEndpoint> RemoteHost::endpoints() const {
  return decodeStoredJSON<std::vector<StoredHostEndpoint>>(endpointsData()).value_or(std::vector<StoredHostEndpoint>{});
}

void RemoteHost::setEndpoints(const std::vector<StoredHostEndpoint>& endpoints) {
  setEndpointsData(encodeStoredJSON(endpoints));
}

void RemoteHost::updateEndpoints(const std::vector<StoredHostEndpoint>& endpoints,
                                 std::optional<std::string> lastEndpointKey) {
  setEndpoints(endpoints);
  setLastEndpointKey(std::move(lastEndpointKey));
}

HostRef RemoteHost::hostRef() const {
  return HostRef{.id = id(), .displayName = displayName(), .host = host(), .port = port(), .endpoints = endpoints(),
                 .lastEndpointKey = lastEndpointKey()};
}

std::string RemoteHost::hostPortString(std::string_view host, std::int64_t port) {
  // Host "mac.local" and port 4280 give "mac.local:4280".
  return std::string(host) + ":" + std::to_string(port);
}

const EntityDescription& RemoteHost::entity() {
  // Built once and returned by reference: the store tells entities apart by this object's address.
  static const EntityDescription description{
      .name = "RemoteHost",
      .attributes = {
          {.name = "id", .type = AttributeType::text, .unique = true},
          {.name = "displayName", .type = AttributeType::text},
          {.name = "host", .type = AttributeType::text},
          {.name = "port", .type = AttributeType::integer},
          {.name = "endpointsData", .type = AttributeType::bytes, .optional = true},
          {.name = "lastEndpointKey", .type = AttributeType::text, .optional = true},
          {.name = "pairedAt", .type = AttributeType::date},
      }};
  return description;
}

std::vector<StoredValue> RemoteHost::storedValues() const {
  // Reads the fields rather than the getters, so a save reports no reads to the registrar.
  return {id_, displayName_, host_, port_, stored::from(endpointsData_), stored::from(lastEndpointKey_), pairedAt_};
}

std::shared_ptr<RemoteHost> RemoteHost::materialize(std::vector<StoredValue> values) {
  // Needs all seven values, from id at index 0 to pairedAt at index 6. The constructor sets the
  // fields directly, so loading announces no change.
  return std::make_shared<RemoteHost>(stored::text(values[0]), stored::text(values[1]), stored::text(values[2]),
                                      stored::integer(values[3]), stored::optionalBytes(values[4]),
                                      stored::optionalText(values[5]), stored::date(values[6]));
}

}  // namespace tessaran
