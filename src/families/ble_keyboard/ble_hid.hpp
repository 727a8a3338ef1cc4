#pragma once

#include <memory>
#include <mutex>

#include "qd_dev_api/qd_dev_api.hpp"

namespace qd {

// The request that switches a Bluetooth LE keyboard into its firmware update mode, sent without
// checksum on the plain feature path; the keyboard then advertises as "RI ZE RUD".
inline const Bytes kUpdateModeCommand{0xB1, 0x5A, 0xA5, 0x0F, 0xF0};

// What the Bluetooth LE status query read.
struct BleStatus {
  bool is_online = false;
  std::uint8_t battery = 0;
  std::uint16_t link_value = 0;
};

// A keyboard over Bluetooth LE: messages carry a leading 0x55, replies a status byte (0x88:
// asleep), lighting payloads lead with 0x56 0x0C. Thread-safety: `light_type` under its lock.
class BleHid : public QdKeyboradApi {
 public:
  explicit BleHid(std::shared_ptr<QdDevice> session) : session_(std::move(session)) {}

  QdDevice& get_dev() override { return *session_; }
  const CMDList& get_cmd_list() override { return MOX_CMD_LIST(); }
  asio::awaitable<Status> send_msg(Bytes msg, std::uint8_t check_sum_type) override;
  asio::awaitable<Result<Bytes>> read_msg() override;
  asio::awaitable<Result<Bytes>> send_read_msg(Bytes msg, std::uint8_t check_sum_type) override;
  asio::awaitable<Result<std::uint32_t>> get_id() override;
  asio::awaitable<Status> set_screen(Bytes colour) override;
  asio::awaitable<Status> set_music(Bytes levels) override;
  // Online state and battery of the last status reading.
  KeyboardLinkState link_state() override;

  // Asks the keyboard whether it is awake, its battery and link value; stores them in the
  // session's BLEInfo.
  asio::awaitable<Result<BleStatus>> check_ble_status();

  LightType light_type() const;
  void set_light_type(LightType type);

 private:
  std::shared_ptr<QdDevice> session_;
  mutable std::mutex light_mutex_;
  LightType light_type_ = LightType::other();
};

}  // namespace qd
