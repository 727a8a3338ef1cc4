#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "qd_hid_device/qd_device.hpp"
#include "qd_hid_device/session_protocol.hpp"
#include "qd_hid_device/status24.hpp"

namespace qd {

// The older 2.4 GHz receiver and the keyboard behind it, over the receiver's session: 0xFB relay
// status, 0xFC "the relayed reply is read", 0xFD "is this a receiver", 0xFE length of the next
// relayed packet. A message for the keyboard waits until the receiver has passed the previous
// one on; its reply waits until the receiver holds it. Every client exchange pauses the status
// queries for 5 s. Thread-safety: any task; the status cache under its lock.
class RelayLink {
 public:
  explicit RelayLink(std::shared_ptr<QdDevice> session) : session_(std::move(session)) {}

  // Whether the device on `session` is such a receiver: the device record decides where it can
  // (a Bluetooth LE keyboard is not, a dual receiver's row is one); other keyboards are asked
  // with 0xFD, a receiver answering AA 55.
  static asio::awaitable<Result<bool>> fd_24_check_is24(QdDevice& session);

  QdDevice& session() { return *session_; }

  // The link's status (0xFB).
  asio::awaitable<Result<Status24>> fb_24_check_status();
  // The status poll's reading: a fresh one, or the cached one while a client exchange runs.
  asio::awaitable<Result<std::optional<Status24>>> get_24_status();
  // The last status read; no I/O.
  std::optional<Status24> status_24() const;

  // Keeps status queries off the link for 5 s from now.
  void pasue24loop();
  bool is_paused() const { return pause_.active(); }

  // The keyboard's exchanges through the receiver.
  asio::awaitable<Status> send_msg(Bytes data, std::uint8_t check_sum_type);
  asio::awaitable<Result<Bytes>> read_msg();
  asio::awaitable<Result<Bytes>> send_read_msg(Bytes data, std::uint8_t check_sum_type);
  // The keyboard's identifier, top bit set; the length announcement goes out on every call,
  // the query only until an identifier is cached.
  asio::awaitable<Result<std::uint32_t>> get_dev_id();

 private:
  asio::awaitable<Result<bool>> wait_fb(session_protocol::Awaited flag);

  const std::shared_ptr<QdDevice> session_;
  session_protocol::LinkPause pause_;
  mutable std::mutex status_mutex_;
  std::optional<Status24> status_24_;
};

}  // namespace qd
