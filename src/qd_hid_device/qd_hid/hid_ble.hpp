#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "seams/device_libraries.hpp"
#include "seams/hid_library.hpp"
#include "qd_hid_device/qd_hid/hid_sender.hpp"

namespace qd {

// A Bluetooth LE keyboard through its hidraw node: "send" writes output report 6, "get" takes
// the next reply frame (input report 6) that the reader thread queued; vendor events (byte 1 =
// 0x66) are broadcast instead of queued, and other input reports (keys, media) are not ours.
// Thread-safety: each shared part has its own lock.
class HidBLE : public HidSender {
 public:
  static Result<std::unique_ptr<HidBLE>> create(const QdDeviceInfo& info, HidApi& api);
  ~HidBLE() override;

  Status send_feature(const Bytes& data) override;
  Result<Bytes> get_feature() override;
  void set_sender(VenderSender sender) override;
  void stop() override;
  void drop_stale_input() override;

  static constexpr std::size_t kFrameSize = 66;
  // How long get_feature waits for a reply frame.
  static constexpr std::chrono::milliseconds kReplyTimeout{8000};
  // Replies come in input report 6, the report the requests go out in.
  static constexpr std::uint8_t kReplyReportId = 0x06;
  // One exchange has one reply in flight; a few more cover a burst. Past this the oldest go.
  static constexpr std::size_t kMaxQueuedReplies = 8;

  // State shared with the reader thread.
  struct Shared {
    std::mutex write_mutex;  // one output report at a time; the reader never takes it
    std::unique_ptr<HidDevice> hid_device;
    std::mutex queue_mutex;
    std::condition_variable queue_changed;  // a reply queued, or the transport stopped
    std::deque<Bytes> input_queue;
    std::mutex sender_mutex;
    VenderSender vender_sender;
    std::atomic<bool> stopped{false};
  };

 private:
  HidBLE(std::shared_ptr<Shared> shared, QdDeviceInfo info)
      : shared_(std::move(shared)), dev_info_(std::move(info)) {}

  std::shared_ptr<Shared> shared_;
  QdDeviceInfo dev_info_;
};

}  // namespace qd
