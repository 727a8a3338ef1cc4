#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "qd_hid_device/qd_device.hpp"
#include "qd_hid_device/session_protocol.hpp"
#include "qd_hid_device/status24.hpp"

namespace qd {

// The newer receiver and the keyboard and mouse behind it, over the receiver's session: 0xF7
// status of both, 0xF6 which of them the next message is for (`dangle_dev_type` 0 keyboard,
// 1 mouse, anything else both), and the exchanges and identifiers through it. Every client
// exchange pauses the status queries for 5 s. Thread-safety: any task; the status cache under
// its lock.
class ReceiverLink {
 public:
  explicit ReceiverLink(std::shared_ptr<QdDevice> session) : session_(std::move(session)) {}

  QdDevice& session() { return *session_; }

  // The statuses of the keyboard and the mouse (0xF7); a side that is not paired is empty.
  using DangleStatuses = std::pair<std::optional<Status24>, std::optional<Status24>>;
  asio::awaitable<Result<DangleStatuses>> dangle_common_f7_check_24_status();
  // Picks the device the next message is for (0xF6).
  asio::awaitable<Status> f6_dangle_common_select_dev(std::uint8_t dangle_dev_type);

  asio::awaitable<Status> send_dangle_common_msg(Bytes data, std::uint8_t dangle_dev_type,
                                                 std::uint8_t check_sum_type);
  asio::awaitable<Result<Bytes>> read_dangle_common_msg();
  asio::awaitable<Result<Bytes>> dangle_common_send_read_msg(Bytes data,
                                                             std::uint8_t dangle_dev_type,
                                                             std::uint8_t check_sum_type);
  asio::awaitable<Result<std::uint32_t>> dangle_common_get_dev_id(std::uint8_t dangle_dev_type);

  // The status poll's reading: fresh statuses, and the identifier of each side that has none
  // yet; the cached reading while a client exchange runs.
  asio::awaitable<Result<std::optional<DangleCommonStatus>>> get_dangle_common_status();
  // The last reading; no I/O.
  std::optional<DangleCommonStatus> dangle_common_status() const;

  // Keeps status queries off the link for 5 s from now.
  void pasue24loop();
  bool is_paused() const { return pause_.active(); }

  // Consecutive all-zero 0xF7 replies accepted before one status query gives up.
  static constexpr int kMaxZeroF7Replies = 20;

 private:
  asio::awaitable<Result<bool>> wait_dangle_common(session_protocol::Awaited flag);

  const std::shared_ptr<QdDevice> session_;
  session_protocol::LinkPause pause_;
  mutable std::mutex status_mutex_;
  std::optional<DangleCommonStatus> dangle_common_status_;
};

}  // namespace qd
