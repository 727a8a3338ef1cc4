#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seams/ble_central.hpp"

// A Bluetooth LE keyboard in its firmware update mode, and a central that finds such keyboards.
namespace qd::sim {

// How the keyboard in update mode behaves.
struct UpdateTargetScript {
  std::optional<std::string> name = std::string("RI ZE RUD");
  std::uint16_t block_size = 4096;
  std::uint16_t chunk_size = 128;
  bool verify_ok = true;    // the verify answer echoes the packet (else its sum is off by one)
  bool has_service = true;  // offers the transparent-UART service
  std::size_t parameters_length = 7;  // bytes of the parameters answer
};

// Answers hello, parameters, begin, block ends and verify with one notification each, and keeps
// every packet and the image bytes it received. Thread-safety: all members lock the model.
class UpdateTarget : public BlePeripheral {
 public:
  explicit UpdateTarget(UpdateTargetScript script = {}) : script_(std::move(script)) {}

  Result<std::optional<std::string>> local_name() override;
  Status connect() override;
  Status discover_services() override;
  Result<std::vector<GattService>> services() override;
  Status subscribe(const std::string& characteristic) override;
  Status on_notification(NotificationHandler handler) override;
  Status write_without_response(const std::string& characteristic, const Bytes& data) override;

  void set_script(UpdateTargetScript script);
  UpdateTargetScript script() const;
  void set_silent(bool silent);          // stops answering
  void set_unreadable(bool unreadable);  // its properties cannot be read
  // Gone for good (out of range, switched off): every call fails as one on a vanished
  // peripheral's objects does, and nothing more is answered.
  void unplug();
  static constexpr std::string_view kGone =
      "org.freedesktop.DBus.Error.UnknownObject: no such peripheral";
  std::vector<Bytes> packets() const;
  Bytes image() const;
  bool connected() const;

 private:
  mutable std::mutex mutex_;
  UpdateTargetScript script_;
  bool silent_ = false;
  bool unreadable_ = false;
  bool gone_ = false;
  bool connected_ = false;
  bool subscribed_ = false;
  NotificationHandler handler_;
  std::vector<Bytes> packets_;
  Bytes image_;
};

// A central with zero or one adapter; peripherals show up once scanning has started.
// Thread-safety: all members lock the central.
class SimBleCentral : public BleCentral,
                      public BleAdapter,
                      public std::enable_shared_from_this<SimBleCentral> {
 public:
  explicit SimBleCentral(bool has_adapter = true) : has_adapter_(has_adapter) {}

  void add(std::shared_ptr<BlePeripheral> peripheral);
  void remove(const std::shared_ptr<BlePeripheral>& peripheral);
  bool scanning() const;
  int stop_count() const;

  Result<std::vector<std::shared_ptr<BleAdapter>>> adapters() override;
  Status start_scan() override;
  Result<std::vector<std::shared_ptr<BlePeripheral>>> peripherals() override;
  Status stop_scan() override;

 private:
  mutable std::mutex mutex_;
  bool has_adapter_;
  bool scanning_ = false;
  int stops_ = 0;
  std::vector<std::shared_ptr<BlePeripheral>> peripherals_;
};

}  // namespace qd::sim
