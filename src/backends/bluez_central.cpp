// The Bluetooth LE central on BlueZ over the system D-Bus (sdbus-c++). BlueZ keeps one object per
// adapter, device, GATT service and characteristic; the object manager at "/" lists them all.
#include "backends/bluez_central.hpp"

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "runtime/log.hpp"

namespace qd {

namespace {

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kService = "org.bluez.GattService1";
constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// Ordinary calls get ten seconds; Connect has its own, longer timeout; kResolveLimit bounds the
// whole polling loop in discover_services, not any single call.
constexpr auto kCallTimeout = std::chrono::seconds(10);
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kResolveLimit = std::chrono::seconds(15);

using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;
using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;

// Produces "what: message (name)". The D-Bus error name stays in the text because Error carries
// only a message, and bluez_absent later finds the name there by substring.
Error dbus_error(const std::string& what, const sdbus::Error& error) {
  return Error{fmt::format("{}: {} ({})", what, error.getMessage(), error.getName())};
}

// Both error names mean nothing owns org.bluez on the bus. They are found inside the parentheses
// that dbus_error appended.
bool bluez_absent(const Error& error) {
  return error.message.find("org.freedesktop.DBus.Error.ServiceUnknown") != std::string::npos ||
         error.message.find("org.freedesktop.DBus.Error.NameHasNoOwner") != std::string::npos;
}

// Lowers ASCII letters. The cast to unsigned char keeps std::tolower defined for bytes above 127.
// Every UUID is stored and compared in this form.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Gives nullopt both for a missing property and for one of another type. Callers then skip a
// malformed object instead of having Variant::get throw.
template <class T>
std::optional<T> property(const Properties& properties, const std::string& name) {
  auto it = properties.find(name);
  if (it == properties.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
  return it->second.get<T>();
}

// The system bus and the object list of BlueZ. Thread-safety: calls serialised by `mutex`.
struct Bus {
  // Held for the whole of each D-Bus call, up to its timeout. Every adapter and peripheral sharing
  // this Bus waits meanwhile.
  std::mutex mutex;
  std::unique_ptr<sdbus::IConnection> connection;

  // Each call builds a new proxy on "/" and returns a snapshot of every BlueZ object. Later
  // changes on the bus are not reflected in it.
  Result<ManagedObjects> objects() {
    std::lock_guard lock(mutex);
    try {
      auto root = sdbus::createProxy(*connection, kBluez, "/");
      ManagedObjects result;
      root->callMethod("GetManagedObjects")
          .onInterface("org.freedesktop.DBus.ObjectManager")
          .withTimeout(kCallTimeout)
          .storeResultsTo(result);
      return result;
    } catch (const sdbus::Error& error) {
      return dbus_error("listing the BlueZ objects", error);
    }
  }

  // Runs `call` with a new proxy for `path`, under the lock. Any sdbus::Error thrown inside
  // becomes an Error prefixed by `what`; other exception types pass through.
  template <class Call>
  Status call(const std::string& path, const std::string& what, Call call) {
    std::lock_guard lock(mutex);
    try {
      auto proxy = sdbus::createProxy(*connection, kBluez, path);
      call(*proxy);
      return {};
    } catch (const sdbus::Error& error) {
      return dbus_error(what, error);
    }
  }
};

// One Device1 object. services() must run before subscribe or write_without_response, because only
// it fills characteristic_paths_. on_notification watches only the characteristics subscribed
// successfully by then.
class BluezPeripheral : public BlePeripheral {
 public:
  BluezPeripheral(std::shared_ptr<Bus> bus, std::string path)
      : bus_(std::move(bus)), path_(std::move(path)) {}

  // Fails only when the bus call fails. A device without a Name, or with a non-string one, gives a
  // successful nullopt.
  Result<std::optional<std::string>> local_name() override {
    Properties properties;
    Status read = bus_->call(path_, "reading the properties of " + path_, [&](sdbus::IProxy& p) {
      p.callMethod("GetAll")
          .onInterface(kProperties)
          .withTimeout(kCallTimeout)
          .withArguments(std::string(kDevice))
          .storeResultsTo(properties);
    });
    if (!read) return read.error();
    return property<std::string>(properties, "Name");
  }

  Status connect() override {
    // Waits up to kConnectTimeout for BlueZ to answer Connect.
    return bus_->call(path_, "connecting to " + path_, [](sdbus::IProxy& p) {
      p.callMethod("Connect").onInterface(kDevice).withTimeout(kConnectTimeout);
    });
  }

  Status discover_services() override {
    // Polls ServicesResolved every 100 ms until it is true. The deadline is checked only after a
    // read, so at least one read always happens, and the last one may come up to about 100 ms
    // after the 15 s.
    auto deadline = std::chrono::steady_clock::now() + kResolveLimit;
    for (;;) {
      bool resolved = false;
      Status read =
          bus_->call(path_, "reading ServicesResolved of " + path_, [&](sdbus::IProxy& p) {
            sdbus::Variant value = p.getProperty("ServicesResolved").onInterface(kDevice);
            resolved = value.get<bool>();
          });
      // A failed read ends the wait at once; it is not retried.
      if (!read) return read;
      if (resolved) return {};
      if (std::chrono::steady_clock::now() > deadline) {
        return Error{fmt::format("the services of {} were not resolved within {} s", path_,
                                 kResolveLimit.count())};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  Result<std::vector<GattService>> services() override {
    // Two passes over one object snapshot. The first collects this device's GattService1 objects
    // and records each path's index in `services`. The second attaches each characteristic whose
    // Service is one of those paths.
    auto objects = bus_->objects();
    if (!objects) return objects.error();
    std::vector<GattService> services;
    std::map<std::string, std::size_t> by_path;
    for (const auto& [path, interfaces] : objects.value()) {
      auto service = interfaces.find(kService);
      if (service == interfaces.end()) continue;
      auto device = property<sdbus::ObjectPath>(service->second, "Device");
      auto uuid = property<std::string>(service->second, "UUID");
      // Services of other devices, and any without a Device or UUID, are left out.
      if (!device || *device != path_ || !uuid) continue;
      by_path[path] = services.size();
      services.push_back(GattService{lower(*uuid), {}});
    }
    // The map is rebuilt from nothing under mutex_, so a concurrent characteristic_path sees
    // either the old map or the new one.
    std::lock_guard lock(mutex_);
    characteristic_paths_.clear();
    for (const auto& [path, interfaces] : objects.value()) {
      auto characteristic = interfaces.find(kCharacteristic);
      if (characteristic == interfaces.end()) continue;
      auto service = property<sdbus::ObjectPath>(characteristic->second, "Service");
      auto uuid = property<std::string>(characteristic->second, "UUID");
      if (!service || !uuid || !by_path.contains(*service)) continue;
      services[by_path[*service]].characteristics.push_back(lower(*uuid));
      // Keyed by lowercased UUID. When two characteristics share a UUID, the one whose path sorts
      // later in the snapshot is the one kept.
      characteristic_paths_[lower(*uuid)] = path;
    }
    return services;
  }

  Status subscribe(const std::string& characteristic) override {
    // The lookup is an exact string match against lowercased keys, so callers pass UUIDs as
    // services() returned them.
    auto path = characteristic_path(characteristic);
    if (!path) return path.error();
    Status started =
        bus_->call(path.value(), "subscribing to " + characteristic, [](sdbus::IProxy& p) {
          p.callMethod("StartNotify").onInterface(kCharacteristic).withTimeout(kCallTimeout);
        });
    // Only a successful StartNotify records the UUID, so on_notification never watches a
    // characteristic BlueZ refused to notify.
    if (started) {
      std::lock_guard lock(mutex_);
      subscribed_.push_back(characteristic);
    }
    return started;
  }

  // Notifications are PropertiesChanged(Value) of the characteristic objects, delivered on the
  // watchers' own connection and thread.
  Status on_notification(NotificationHandler handler) override {
    // Each call adds a watcher for every UUID in subscribed_, including ones an earlier call
    // already covered. `handler` and `uuid` are captured by value because the callback runs long
    // after this returns.
    std::lock_guard lock(mutex_);
    try {
      for (const auto& uuid : subscribed_) {
        auto watcher = sdbus::createProxy(sdbus::createSystemBusConnection(), kBluez,
                                          characteristic_paths_.at(uuid));
        watcher->uponSignal("PropertiesChanged")
            .onInterface(kProperties)
            .call([handler, uuid](const std::string& interface, const Properties& changed,
                                  const std::vector<std::string>&) {
              // The watcher sees PropertiesChanged for every interface of the characteristic's
              // object. Only a byte-array Value of GattCharacteristic1 reaches the handler.
              if (interface != kCharacteristic) return;
              if (auto value = property<std::vector<std::uint8_t>>(changed, "Value")) {
                handler(uuid, *value);
              }
            });
        // Signals are delivered only after registration is finished.
        watcher->finishRegistration();
        // Kept in watchers_ because destroying the proxy would end its signals.
        watchers_.push_back(std::move(watcher));
      }
    } catch (const sdbus::Error& error) {
      return dbus_error("listening to notifications of " + path_, error);
    }
    return {};
  }

  Status write_without_response(const std::string& characteristic, const Bytes& data) override {
    auto path = characteristic_path(characteristic);
    if (!path) return path.error();
    return bus_->call(path.value(), "writing " + characteristic, [&](sdbus::IProxy& p) {
      // BlueZ's "command" write type is a write without response.
      Properties options{{"type", sdbus::Variant(std::string("command"))}};
      p.callMethod("WriteValue")
          .onInterface(kCharacteristic)
          .withTimeout(kCallTimeout)
          .withArguments(data, options);
    });
  }

 private:
  Result<std::string> characteristic_path(const std::string& uuid) {
    std::lock_guard lock(mutex_);
    auto it = characteristic_paths_.find(uuid);
    if (it == characteristic_paths_.end()) {
      return Error{fmt::format("characteristic {} of {} is not known", uuid, path_)};
    }
    return it->second;
  }

  std::shared_ptr<Bus> bus_;
  std::string path_;
  std::mutex mutex_;
  // Lowercased characteristic UUID to its object path, filled only by services().
  std::map<std::string, std::string> characteristic_paths_;
  // UUIDs exactly as passed to subscribe, in the order they succeeded.
  std::vector<std::string> subscribed_;
  std::vector<std::unique_ptr<sdbus::IProxy>> watchers_;
};

class BluezAdapter : public BleAdapter {
 public:
  BluezAdapter(std::shared_ptr<Bus> bus, std::string path)
      : bus_(std::move(bus)), path_(std::move(path)) {}

  Status start_scan() override {
    // Both calls run under one lock. If SetDiscoveryFilter throws, StartDiscovery is not
    // attempted.
    return bus_->call(path_, "starting discovery on " + path_, [](sdbus::IProxy& p) {
      p.callMethod("SetDiscoveryFilter")
          .onInterface(kAdapter)
          .withTimeout(kCallTimeout)
          .withArguments(Properties{});
      p.callMethod("StartDiscovery").onInterface(kAdapter).withTimeout(kCallTimeout);
    });
  }

  // Takes every Device1 object BlueZ holds under this adapter, which can include devices known
  // from before the scan. Each call makes new peripheral objects, so their characteristic maps and
  // subscriptions are not shared with objects from earlier calls.
  Result<std::vector<std::shared_ptr<BlePeripheral>>> peripherals() override {
    auto objects = bus_->objects();
    if (!objects) return objects.error();
    std::vector<std::shared_ptr<BlePeripheral>> found;
    for (const auto& [path, interfaces] : objects.value()) {
      auto device = interfaces.find(kDevice);
      if (device == interfaces.end()) continue;
      auto adapter = property<sdbus::ObjectPath>(device->second, "Adapter");
      if (adapter && *adapter == path_)
        found.push_back(std::make_shared<BluezPeripheral>(bus_, path));
    }
    return found;
  }

  Status stop_scan() override {
    return bus_->call(path_, "stopping discovery on " + path_, [](sdbus::IProxy& p) {
      p.callMethod("StopDiscovery").onInterface(kAdapter).withTimeout(kCallTimeout);
    });
  }

 private:
  std::shared_ptr<Bus> bus_;
  std::string path_;
};

class BluezCentral : public BleCentral {
 public:
  explicit BluezCentral(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}

  Result<std::vector<std::shared_ptr<BleAdapter>>> adapters() override {
    auto objects = bus_->objects();
    // Only a missing BlueZ becomes an empty list, with a warning. Any other failure to list
    // objects is returned as an error.
    if (!objects && bluez_absent(objects.error())) {
      // No Bluetooth service on the bus: for the user that is a host without an adapter.
      log_line(LogLevel::kWarning, "BlueZ is not on the system bus: " + objects.error().message);
      return std::vector<std::shared_ptr<BleAdapter>>{};
    }
    if (!objects) return objects.error();
    std::vector<std::shared_ptr<BleAdapter>> adapters;
    for (const auto& [path, interfaces] : objects.value()) {
      // Every object with Adapter1 counts, whether or not it is powered.
      if (interfaces.contains(kAdapter))
        adapters.push_back(std::make_shared<BluezAdapter>(bus_, path));
    }
    return adapters;
  }

 private:
  std::shared_ptr<Bus> bus_;
};

}  // namespace

Result<std::shared_ptr<BleCentral>> create_bluez_central() {
  // Every adapter and peripheral made from this central shares this Bus and its one connection.
  // Notification watchers open connections of their own.
  auto bus = std::make_shared<Bus>();
  try {
    bus->connection = sdbus::createSystemBusConnection();
  } catch (const sdbus::Error& error) {
    return dbus_error("connecting to the system bus", error);
  }
  // The shared_ptr<BluezCentral> converts to the interface type, because the local Bus type cannot
  // appear in the header.
  return std::shared_ptr<BleCentral>(std::make_shared<BluezCentral>(std::move(bus)));
}

}  // namespace qd
