/*
 * Stores, reads and deletes secrets in the desktop's Secret Service by calling libsecret through a
 * table of function pointers filled at run time. An operation that talks to the service first
 * passes sessionBusConfigured(), which also opens the library; only after that may libsecret() be
 * used. It then creates a Deadline, whose cancellable goes into the blocking calls, and builds
 * lookup attributes where items are addressed. A GError from a call is turned into a
 * SecretStoreError by failure().
 */
#include "platform/secrets/secret_service_store.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/dynamic_library/dynamic_library.h"

namespace tessaran::secrets {
namespace {

// libsecret, with the GLib, GIO and GObject calls made on its objects and
// arguments, opened the first time the Secret Service is looked for: a start
// that keeps its secrets in files, or has no session bus, maps none of them.
// Names as the libraries', without the prefix.
struct SecretLibrary {
  // decltype does not evaluate its operand, so each field takes its signature from the library's
  // header without a link-time reference to the function.
  decltype(&::secret_service_get_sync) service_get_sync = nullptr;
  decltype(&::secret_service_search_sync) service_search_sync = nullptr;
  decltype(&::secret_item_get_locked) item_get_locked = nullptr;
  decltype(&::secret_item_get_secret) item_get_secret = nullptr;
  decltype(&::secret_value_new) value_new = nullptr;
  decltype(&::secret_value_get) value_get = nullptr;
  decltype(&::secret_value_unref) value_unref = nullptr;
  decltype(&::secret_password_storev_binary_sync) password_storev_binary_sync = nullptr;
  decltype(&::secret_password_clearv_sync) password_clearv_sync = nullptr;
  decltype(&::g_cancellable_new) cancellable_new = nullptr;
  decltype(&::g_cancellable_cancel) cancellable_cancel = nullptr;
  decltype(&::g_cancellable_is_cancelled) cancellable_is_cancelled = nullptr;
  decltype(&::g_object_unref) object_unref = nullptr;
  decltype(&::g_hash_table_new_full) hash_table_new_full = nullptr;
  decltype(&::g_hash_table_insert) hash_table_insert = nullptr;
  decltype(&::g_hash_table_unref) hash_table_unref = nullptr;
  decltype(&::g_str_hash) str_hash = nullptr;
  decltype(&::g_str_equal) str_equal = nullptr;
  decltype(&::g_strdup) strdup = nullptr;
  decltype(&::g_strndup) strndup = nullptr;
  decltype(&::g_free) free = nullptr;
  decltype(&::g_list_free_full) list_free_full = nullptr;
  decltype(&::g_error_free) error_free = nullptr;
};

// GLib, GIO and GObject come with libsecret; their functions are looked up through it.
const SecretLibrary* secretLibrary() {
  // The chain stops at the first symbol that cannot be resolved and makes the lambda return false.
  // A field added to the table needs a line here too, or it stays null.
  return openedOnce<SecretLibrary>("libsecret-1.so.0", [](const DynamicLibrary& library, SecretLibrary& secret) {
    return library.resolve("secret_service_get_sync", secret.service_get_sync) &&
           library.resolve("secret_service_search_sync", secret.service_search_sync) &&
           library.resolve("secret_item_get_locked", secret.item_get_locked) &&
           library.resolve("secret_item_get_secret", secret.item_get_secret) &&
           library.resolve("secret_value_new", secret.value_new) &&
           library.resolve("secret_value_get", secret.value_get) &&
           library.resolve("secret_value_unref", secret.value_unref) &&
           library.resolve("secret_password_storev_binary_sync", secret.password_storev_binary_sync) &&
           library.resolve("secret_password_clearv_sync", secret.password_clearv_sync) &&
           library.resolve("g_cancellable_new", secret.cancellable_new) &&
           library.resolve("g_cancellable_cancel", secret.cancellable_cancel) &&
           library.resolve("g_cancellable_is_cancelled", secret.cancellable_is_cancelled) &&
           library.resolve("g_object_unref", secret.object_unref) &&
           library.resolve("g_hash_table_new_full", secret.hash_table_new_full) &&
           library.resolve("g_hash_table_insert", secret.hash_table_insert) &&
           library.resolve("g_hash_table_unref", secret.hash_table_unref) &&
           library.resolve("g_str_hash", secret.str_hash) && library.resolve("g_str_equal", secret.str_equal) &&
           library.resolve("g_strdup", secret.strdup) && library.resolve("g_strndup", secret.strndup) &&
           library.resolve("g_free", secret.free) && library.resolve("g_list_free_full", secret.list_free_full) &&
           library.resolve("g_error_free", secret.error_free);
  });
}

// The table, where secretLibrary() is known to have opened it (past sessionBusConfigured()).
const SecretLibrary& libsecret() { return *secretLibrary(); }

const SecretSchema* schema() {
  // Static because callers get a pointer to it. The entry with the null name ends the attribute
  // list. With SECRET_SCHEMA_NONE the schema's name takes part in a search, so a changed name
  // would no longer find items stored under the old one.
  static const SecretSchema kSchema = {
      "com.tessaran.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &kSchema;
}

struct GErrorDeleter {
  void operator()(GError* error) const { libsecret().error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// Runs one blocking libsecret call with a cancellable that a watchdog thread
// cancels when the deadline passes. GDBus honours the cancellable, so the
// call returns promptly with G_IO_ERROR_CANCELLED instead of waiting for the
// bus's own 25 s time-out.
class Deadline {
 public:
  // Needs the library open already, as cancellable_ comes from it. The thread starts in the body,
  // when mutex_, changed_ and finished_ are all constructed.
  explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(libsecret().cancellable_new()) {
    watchdog_ = std::thread([this, timeout] {
      std::unique_lock lock(mutex_);
      // wait_for tests finished_ before it sleeps, so a notification sent before the thread got
      // here is not lost. With a timeout of 3 s and a call done after 200 ms, finished_ is true
      // and nothing is cancelled; at 3 s with finished_ still false, the cancellable is triggered.
      if (!changed_.wait_for(lock, timeout, [this] { return finished_; })) libsecret().cancellable_cancel(cancellable_);
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    {
      // finished_ changes under the mutex so that the watchdog cannot miss it between testing the
      // predicate and going to sleep.
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
    // The thread uses cancellable_, so it has to end before the reference is dropped. The wake-up
    // above lets the join return without waiting out the timeout.
    watchdog_.join();
    libsecret().object_unref(cancellable_);
  }

  GCancellable* cancellable() const { return cancellable_; }
  bool expired() const { return libsecret().cancellable_is_cancelled(cancellable_) != FALSE; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;  // guarded by mutex_
  std::thread watchdog_;
};

// Builds the error and leaves the throw to the caller. The deadline is checked first because a
// cancelled call also sets a GError, which would otherwise be reported as kStatusServiceFailed. A
// cancelled search gives "secret service did not answer in time (search)".
SecretStoreError failure(const Deadline& deadline, const GError* error, const char* operation) {
  if (deadline.expired()) {
    return SecretStoreError(SecretStoreError::Case::unavailable, SecretStoreError::kStatusTimedOut,
                            std::string("secret service did not answer in time (") + operation + ")");
  }
  std::string detail = std::string("secret service ") + operation + " failed";
  if (error != nullptr && error->message != nullptr) detail += std::string(": ") + error->message;
  return SecretStoreError(SecretStoreError::Case::unavailable, SecretStoreError::kStatusServiceFailed, detail);
}

// The attributes that find an item: its service and, when given, its account.
GHashTable* attributes(std::string_view service, std::optional<std::string_view> account) {
  const SecretLibrary& glib = libsecret();
  // The table owns its keys and values and releases them with g_free, so even the literal names
  // are inserted as GLib copies. strndup takes the length and adds the NUL that a string_view need
  // not have. The caller unrefs the table.
  GHashTable* table = glib.hash_table_new_full(glib.str_hash, glib.str_equal, glib.free, glib.free);
  glib.hash_table_insert(table, glib.strdup("service"), glib.strndup(service.data(), service.size()));
  // Without an account the query matches the service's items under any account, which is what
  // removeAll() relies on.
  if (account) glib.hash_table_insert(table, glib.strdup("account"), glib.strndup(account->data(), account->size()));
  return table;
}

// A non-empty address is taken at its word; whether anything answers there shows only when a
// connection is tried.
bool sessionBusPresent() {
  // Without an address GLib would try X11 autolaunch, which may start a bus
  // of its own; only a bus that is already there counts.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') return true;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    struct stat info {};
    return ::stat((std::filesystem::path(runtime) / "bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
  }
  return false;
}

// A session bus to reach the service on, and libsecret to reach it with: a
// missing library is no different from a missing bus.
bool sessionBusConfigured() { return sessionBusPresent() && secretLibrary() != nullptr; }

SecretService* openService(const Deadline& deadline) {
  GError* raw = nullptr;
  // The returned reference is the caller's to release with object_unref. OPEN_SESSION also sets up
  // the session over which secrets are transferred.
  SecretService* service = libsecret().service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &raw);
  ErrorPtr error(raw);
  if (service == nullptr) throw failure(deadline, error.get(), "connection");
  return service;
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

// Tries a real connection and drops it at once. A time-out and a refusal both arrive as
// SecretStoreError and become false.
bool SecretServiceStore::isReachable(std::chrono::milliseconds timeout) {
  if (!sessionBusConfigured()) return false;
  try {
    Deadline deadline(timeout);
    libsecret().object_unref(openService(deadline));
    return true;
  } catch (const SecretStoreError&) {
    return false;
  }
}

std::optional<Bytes> SecretServiceStore::read(std::string_view service, std::string_view account) {
  if (!sessionBusConfigured()) {
    throw SecretStoreError(SecretStoreError::Case::unavailable, SecretStoreError::kStatusServiceUnreachable, "no session bus");
  }
  Deadline deadline(timeout_);
  // One Deadline covers connecting and searching together: if the connection takes 1 s of a 3 s
  // timeout, the search has 2 s left.
  SecretService* connection = openService(deadline);
  GHashTable* query = attributes(service, account);
  GError* raw = nullptr;
  // No SECRET_SEARCH_UNLOCK: unlocking is what would prompt.
  GList* items = libsecret().service_search_sync(connection, schema(), query, SECRET_SEARCH_LOAD_SECRETS, deadline.cancellable(), &raw);
  ErrorPtr error(raw);
  libsecret().hash_table_unref(query);
  libsecret().object_unref(connection);
  // Checked before the empty list, since a failed search can give a null list as well and would
  // otherwise pass for a missing item.
  if (error) {
    libsecret().list_free_full(items, libsecret().object_unref);
    throw failure(deadline, error.get(), "search");
  }
  if (items == nullptr) return std::nullopt;

  // SECRET_SEARCH_ALL was not asked for, so the search yields at most one item and the first node
  // is the whole result.
  auto* item = static_cast<SecretItem*>(items->data);
  std::optional<Bytes> result;
  bool locked = libsecret().item_get_locked(item) != FALSE;
  // A locked item leaves result empty and falls through to the error below, after the list is
  // freed.
  if (!locked) {
    if (SecretValue* value = libsecret().item_get_secret(item); value != nullptr) {
      gsize length = 0;
      const gchar* data = libsecret().value_get(value, &length);
      // The bytes belong to value, so they are copied before the unref. A secret of length 0 gives
      // an engaged, empty Bytes, which differs from the nullopt of a missing item.
      result = Bytes(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + length);
      libsecret().value_unref(value);
    }
  }
  libsecret().list_free_full(items, libsecret().object_unref);
  // The item exists, so nullopt would tell the caller there is none; it gets an unavailable error
  // instead.
  if (!result) {
    throw SecretStoreError(SecretStoreError::Case::unavailable, SecretStoreError::kStatusLocked,
                           "secret service item is locked");
  }
  return result;
}

void SecretServiceStore::write(std::string_view service, std::string_view account, std::span<const std::uint8_t> bytes) {
  if (!sessionBusConfigured()) {
    throw SecretStoreError(SecretStoreError::Case::unavailable, SecretStoreError::kStatusServiceUnreachable, "no session bus");
  }
  Deadline deadline(timeout_);
  GHashTable* query = attributes(service, account);
  // The length goes along explicitly, so NUL bytes inside the secret survive. value_new copies the
  // bytes.
  SecretValue* value = libsecret().value_new(reinterpret_cast<const gchar*>(bytes.data()), static_cast<gssize>(bytes.size()),
                                        "application/octet-stream");
  const std::string label = std::string(service) + " " + std::string(account);
  GError* raw = nullptr;
  // The password call connects to the service itself, so openService() is not needed. An item with
  // the same attributes is replaced.
  gboolean stored = libsecret().password_storev_binary_sync(schema(), query, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                      deadline.cancellable(), &raw);
  ErrorPtr error(raw);
  libsecret().value_unref(value);
  libsecret().hash_table_unref(query);
  if (!stored) throw failure(deadline, error.get(), "store");
}

void SecretServiceStore::remove(std::string_view service, std::string_view account) {
  if (!sessionBusConfigured()) {
    throw SecretStoreError(SecretStoreError::Case::unavailable, SecretStoreError::kStatusServiceUnreachable, "no session bus");
  }
  Deadline deadline(timeout_);
  GHashTable* query = attributes(service, account);
  GError* raw = nullptr;
  libsecret().password_clearv_sync(schema(), query, deadline.cancellable(), &raw);  // FALSE with no error: nothing to remove
  ErrorPtr error(raw);
  libsecret().hash_table_unref(query);
  if (error) throw failure(deadline, error.get(), "delete");
}

void SecretServiceStore::removeAll(std::string_view service) {
  if (!sessionBusConfigured()) {
    throw SecretStoreError(SecretStoreError::Case::unavailable, SecretStoreError::kStatusServiceUnreachable, "no session bus");
  }
  Deadline deadline(timeout_);
  GHashTable* query = attributes(service, std::nullopt);
  GError* raw = nullptr;
  libsecret().password_clearv_sync(schema(), query, deadline.cancellable(), &raw);  // FALSE with no error: nothing to remove
  ErrorPtr error(raw);
  libsecret().hash_table_unref(query);
  if (error) throw failure(deadline, error.get(), "delete");
}

// Connects and drops the reference at once; a normal return means the service answered within
// timeout_.
void SecretServiceStore::checkAvailable() {
  if (!sessionBusConfigured()) {
    throw SecretStoreError(SecretStoreError::Case::unavailable, SecretStoreError::kStatusServiceUnreachable, "no session bus");
  }
  Deadline deadline(timeout_);
  libsecret().object_unref(openService(deadline));
}

std::string SecretServiceStore::itemLocation(std::string_view, std::string_view) const {
  return "the desktop's keyring (Secret Service)";
}

}  // namespace tessaran::secrets
