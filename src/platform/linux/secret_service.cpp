// The keyring over libsecret. Every call runs with a GCancellable that a watchdog cancels at
// its deadline, because a Secret Service that is being activated (or a session whose HOME is
// missing) can leave a D-Bus call hanging for half a minute.
#include <libsecret/secret.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/keyring.h"

namespace lumaquill {
namespace {

using quireline::Err;
using Bytes = std::vector<std::uint8_t>;

// libsecret's shared service object is not documented as safe for concurrent calls, and the
// keyring is used rarely: one call at a time for the whole process.
std::mutex& libsecret_mutex() {
  static std::mutex mutex;
  return mutex;
}

class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : limit_(limit), cancellable_(g_cancellable_new()), watchdog_([this] { watch(); }) {}
  ~Deadline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool expired() const { return g_cancellable_is_cancelled(cancellable_); }
  int milliseconds() const { return static_cast<int>(limit_.count()); }

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!wake_.wait_for(lock, limit_, [this] { return done_; })) g_cancellable_cancel(cancellable_);
  }

  const std::chrono::milliseconds limit_;
  GCancellable* const cancellable_;
  std::mutex mutex_;
  std::condition_variable wake_;  // signalled under mutex_ when the call has finished
  bool done_ = false;             // guarded by mutex_
  std::thread watchdog_;          // last: starts once everything above exists
};

// Takes ownership of `error` and returns its message; a cancelled call reports the deadline.
std::string take_message(GError* error, const Deadline& deadline, const char* fallback) {
  std::string text = fallback;
  if (deadline.expired()) {
    text = "the Secret Service did not answer within " + std::to_string(deadline.milliseconds()) + " ms";
  } else if (error != nullptr && error->message != nullptr) {
    text = error->message;
  }
  if (error != nullptr) g_error_free(error);
  return text;
}

// Our items carry two string attributes; the schema name keeps them apart from other programs'.
const SecretSchema* schema_named(std::string_view name) {
  static std::map<std::string, SecretSchema*, std::less<>> schemas;  // guarded by libsecret_mutex()
  auto it = schemas.find(name);
  if (it != schemas.end()) return it->second;
  SecretSchema* schema = secret_schema_new(std::string(name).c_str(), SECRET_SCHEMA_NONE, "target",
                                           SECRET_SCHEMA_ATTRIBUTE_STRING, "user", SECRET_SCHEMA_ATTRIBUTE_STRING,
                                           nullptr);
  schemas.emplace(std::string(name), schema);
  return schema;
}

class Attributes {
 public:
  Attributes() : table_(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {}
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  Attributes& set(const char* key, std::string_view value) {
    g_hash_table_insert(table_, g_strdup(key), g_strndup(value.data(), value.size()));
    return *this;
  }
  GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

std::string attribute_of(SecretItem* item, const char* key) {
  GHashTable* attributes = secret_item_get_attributes(item);
  std::string value;
  if (attributes != nullptr) {
    auto* text = static_cast<const char*>(g_hash_table_lookup(attributes, key));
    if (text != nullptr) value = text;
    g_hash_table_unref(attributes);
  }
  return value;
}

// The shared service object and the session's default collection, or the reason there are none.
struct Connection {
  ::SecretService* service = nullptr;      // owned reference
  SecretCollection* collection = nullptr;  // owned reference
};

// Call with libsecret_mutex() held.
quireline::Result<Connection> connect_default_collection(const Deadline& deadline) {
  GError* error = nullptr;
  ::SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &error);
  if (service == nullptr) return Err(take_message(error, deadline, "no Secret Service"));
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, deadline.cancellable(), &error);
  if (collection == nullptr) {
    g_object_unref(service);
    return Err(take_message(error, deadline, "the Secret Service has no default collection"));
  }
  return Connection{service, collection};
}

// Errors that say the daemon our proxies were made for is no longer on the bus: it ended or
// was replaced (a crashed keyring started again, `gnome-keyring-daemon --replace`).
bool peer_gone(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
}

class LibsecretKeyring final : public Keyring {
 public:
  LibsecretKeyring(Connection connection, std::chrono::milliseconds call_timeout)
      : service_(connection.service), collection_(connection.collection), call_timeout_(call_timeout) {}
  ~LibsecretKeyring() override { release(); }

  quireline::Result<std::optional<Bytes>> read(std::string_view schema, std::string_view target) override {
    std::lock_guard<std::mutex> lock(libsecret_mutex());
    Deadline deadline(call_timeout_);
    if (auto unlocked = reachable_and_unlocked(deadline); !unlocked.ok()) return Err(unlocked.error());
    Attributes attributes;
    attributes.set("target", target);
    ItemList found;
    GError* error = nullptr;
    found.items = secret_service_search_sync(
        service_, schema_named(schema), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), deadline.cancellable(), &error);
    if (error != nullptr) return Err(take_message(error, deadline, "search failed"));
    for (GList* node = found.items; node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (secret_item_get_locked(item)) return Err("the keyring that holds the item is locked");
      SecretValue* value = secret_item_get_secret(item);
      if (value == nullptr) return Err("the Secret Service returned the item without its secret");
      gsize length = 0;
      const gchar* data = secret_value_get(value, &length);
      Bytes bytes(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + length);
      secret_value_unref(value);
      return std::optional<Bytes>(std::move(bytes));
    }
    return std::optional<Bytes>();
  }

  quireline::Status write(std::string_view schema, std::string_view target, std::string_view user,
                          std::span<const std::uint8_t> secret) override {
    std::lock_guard<std::mutex> lock(libsecret_mutex());
    Deadline deadline(call_timeout_);
    if (auto unlocked = reachable_and_unlocked(deadline); !unlocked.ok()) return unlocked;
    Attributes attributes;
    attributes.set("target", target).set("user", user);
    SecretValue* value =
        secret_value_new(reinterpret_cast<const gchar*>(secret.data()), static_cast<gssize>(secret.size()),
                         "application/octet-stream");
    std::string label = "Lumaquill " + std::string(target);
    GError* error = nullptr;
    // The service replaces an item whose attributes are all equal, so the same target written
    // with the same user name keeps one item.
    gboolean stored = secret_service_store_sync(service_, schema_named(schema), attributes.get(),
                                                SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                deadline.cancellable(), &error);
    secret_value_unref(value);
    if (!stored) return Err(take_message(error, deadline, "store failed"));
    return remove_other_users(schema, target, user, deadline);
  }

  quireline::Result<std::vector<std::string>> list_targets(std::string_view schema) override {
    std::lock_guard<std::mutex> lock(libsecret_mutex());
    Deadline deadline(call_timeout_);
    if (auto unlocked = reachable_and_unlocked(deadline); !unlocked.ok()) return Err(unlocked.error());
    Attributes attributes;
    ItemList found;
    GError* error = nullptr;
    found.items = secret_service_search_sync(service_, schema_named(schema), attributes.get(), SECRET_SEARCH_ALL,
                                             deadline.cancellable(), &error);
    if (error != nullptr) return Err(take_message(error, deadline, "search failed"));
    std::vector<std::string> targets;
    for (GList* node = found.items; node != nullptr; node = node->next) {
      std::string target = attribute_of(static_cast<SecretItem*>(node->data), "target");
      if (target.empty()) continue;
      bool seen = false;
      for (const auto& existing : targets) seen = seen || existing == target;
      if (!seen) targets.push_back(std::move(target));
    }
    return targets;
  }

  quireline::Status remove(std::string_view schema, std::string_view target) override {
    std::lock_guard<std::mutex> lock(libsecret_mutex());
    Deadline deadline(call_timeout_);
    if (auto unlocked = reachable_and_unlocked(deadline); !unlocked.ok()) return unlocked;
    Attributes attributes;
    attributes.set("target", target);
    GError* error = nullptr;
    // FALSE without an error means nothing matched, which is success here.
    secret_service_clear_sync(service_, schema_named(schema), attributes.get(), deadline.cancellable(), &error);
    if (error != nullptr) return Err(take_message(error, deadline, "delete failed"));
    return {};
  }

 private:
  void release() {
    if (collection_ != nullptr) g_object_unref(collection_);
    if (service_ != nullptr) g_object_unref(service_);
    collection_ = nullptr;
    service_ = nullptr;
  }

  // Every call starts here. The proxies name the daemon by its unique bus name, and nothing
  // here runs a main loop that would follow the well-known name to a new owner; its session
  // (the secrets' transfer encryption) lives in the old daemon too. So when that daemon has
  // gone, the connection is made again, once, to whichever daemon owns the name now. A
  // replacement finds the keyring as it is on disk: locked until the user unlocks it, which
  // is a failure like any locked keyring, never an empty one.
  quireline::Status reachable_and_unlocked(const Deadline& deadline) {
    bool gone = false;
    auto unlocked = require_unlocked(deadline, &gone);
    if (!gone || deadline.expired()) return unlocked;
    release();
    secret_service_disconnect();  // the shared object holds the old session; the next get makes a new one
    auto connected = connect_default_collection(deadline);
    if (!connected.ok()) return Err(connected.error());
    service_ = connected->service;
    collection_ = connected->collection;
    return require_unlocked(deadline, &gone);
  }

  // A locked collection answers searches as if it were empty, so every call asks first, over
  // D-Bus rather than from the proxy's cached property, which no main loop keeps current here.
  // `gone` tells whether the call failed because the daemon has left the bus.
  quireline::Status require_unlocked(const Deadline& deadline, bool* gone) {
    *gone = collection_ == nullptr;
    if (*gone) return Err("no Secret Service");
    GError* error = nullptr;
    GVariant* reply = g_dbus_proxy_call_sync(
        G_DBUS_PROXY(collection_), "org.freedesktop.DBus.Properties.Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_DBUS_CALL_FLAGS_NONE,
        deadline.milliseconds(), deadline.cancellable(), &error);
    if (reply == nullptr) {
      *gone = peer_gone(error);
      return Err(take_message(error, deadline, "cannot read the keyring's lock state"));
    }
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    bool locked = inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) &&
                  g_variant_get_boolean(inner);
    if (inner != nullptr) g_variant_unref(inner);
    g_variant_unref(reply);
    if (locked) return Err("the default keyring is locked");
    return {};
  }

  // One item per target: an item left from a write under another user name goes.
  quireline::Status remove_other_users(std::string_view schema, std::string_view target, std::string_view user,
                                       const Deadline& deadline) {
    Attributes attributes;
    attributes.set("target", target);
    ItemList found;
    GError* error = nullptr;
    found.items = secret_service_search_sync(service_, schema_named(schema), attributes.get(), SECRET_SEARCH_ALL,
                                             deadline.cancellable(), &error);
    if (error != nullptr) return Err(take_message(error, deadline, "search failed"));
    for (GList* node = found.items; node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (attribute_of(item, "user") == user) continue;
      if (!secret_item_delete_sync(item, deadline.cancellable(), &error)) {
        return Err(take_message(error, deadline, "delete failed"));
      }
    }
    return {};
  }

  // Both are replaced together when the daemon is; null after a failed reconnection.
  ::SecretService* service_;        // owned reference; guarded by libsecret_mutex()
  SecretCollection* collection_;    // owned reference to the default collection; guarded by libsecret_mutex()
  const std::chrono::milliseconds call_timeout_;
};

}  // namespace

quireline::Result<std::shared_ptr<Keyring>> connect_keyring(std::chrono::milliseconds timeout,
                                                            std::chrono::milliseconds call_timeout) {
  std::lock_guard<std::mutex> lock(libsecret_mutex());
  Deadline deadline(timeout);
  auto connected = connect_default_collection(deadline);
  if (!connected.ok()) return Err(connected.error());
  return std::shared_ptr<Keyring>(std::make_shared<LibsecretKeyring>(*connected, call_timeout));
}

}  // namespace lumaquill
