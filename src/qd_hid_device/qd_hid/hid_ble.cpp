#include "qd_hid_device/qd_hid/hid_ble.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "runtime/log.hpp"

namespace qd {

namespace {

// The reader blocks on the node until a report comes, the device goes or the transport stops.
void read_loop(std::shared_ptr<HidBLE::Shared> shared, QdDeviceInfo info) {
  pthread_setname_np(pthread_self(), "qd-ble-reader");
  while (!shared->stopped) {
    Bytes frame(HidBLE::kFrameSize, 0);
    Result<int> read = shared->hid_device->read_timeout(frame, -1);
    if (!read) return;  // the device is gone
    if (std::all_of(frame.begin(), frame.end(), [](std::uint8_t b) { return b == 0; })) continue;
    if (frame[1] != 0x66) {
      if (frame[0] == HidBLE::kReplyReportId) {
        {
          std::lock_guard lock(shared->queue_mutex);
          if (shared->input_queue.size() == HidBLE::kMaxQueuedReplies) {
            shared->input_queue.pop_front();
          }
          shared->input_queue.push_back(std::move(frame));
        }
        shared->queue_changed.notify_all();
      }
    } else {
      std::lock_guard lock(shared->sender_mutex);
      if (shared->vender_sender) {
        auto raw = std::make_shared<const std::array<std::uint8_t, 4>>(
            std::array<std::uint8_t, 4>{0x05, frame[2], frame[3], frame[4]});
        log_line(LogLevel::kDebug,
                 fmt::format("................[{:#04x}, {:#04x}, {:#04x}, {:#04x}]", (*raw)[0],
                             (*raw)[1], (*raw)[2], (*raw)[3]));
        // Nobody subscribed: the event is dropped and the reader goes on.
        shared->vender_sender->send(
            VenderMsg{info, decode_vender_type(frame[2], frame[3], frame[4]), raw});
      }
    }
  }
}

}  // namespace

Result<std::unique_ptr<HidBLE>> HidBLE::create(const QdDeviceInfo& info, HidApi& api) {
  auto shared = std::make_shared<Shared>();
  Status opened = api.with_library([&](HidLibrary& library) -> Status {
    auto device = library.open_path(info.hid_raw_path);
    if (!device) return device.error();
    shared->hid_device = std::move(device.value());
    std::thread(read_loop, shared, info).detach();
    return Status{};
  });
  if (!opened) return opened.error();
  return std::unique_ptr<HidBLE>(new HidBLE(shared, info));
}

// The reader stops with the transport: left running, every re-registration of a still
// connected keyboard would add one more thread polling the same node.
HidBLE::~HidBLE() {
  stop();
}

void HidBLE::stop() {
  {
    // Under the queue's lock, so that a reply wait cannot miss the change between its check and
    // its sleep.
    std::lock_guard lock(shared_->queue_mutex);
    shared_->stopped = true;
  }
  shared_->queue_changed.notify_all();
  shared_->hid_device->interrupt_read();
}

void HidBLE::drop_stale_input() {
  std::lock_guard lock(shared_->queue_mutex);
  shared_->input_queue.clear();
}

Status HidBLE::send_feature(const Bytes& data) {
  Bytes report;
  report.reserve(data.size() + 1);
  report.push_back(0x06);
  report.insert(report.end(), data.begin(), data.end());
  std::lock_guard lock(shared_->write_mutex);
  auto written = shared_->hid_device->write(report);
  if (!written) return written.error();
  return {};
}

Result<Bytes> HidBLE::get_feature() {
  std::unique_lock lock(shared_->queue_mutex);
  shared_->queue_changed.wait_for(
      lock, kReplyTimeout, [&] { return shared_->stopped || !shared_->input_queue.empty(); });
  if (shared_->stopped) return Error{"hid reader stopped"};
  if (shared_->input_queue.empty()) return Error{"time out read nothing!"};
  Bytes frame = std::move(shared_->input_queue.front());
  shared_->input_queue.pop_front();
  return frame;
}

void HidBLE::set_sender(VenderSender sender) {
  std::lock_guard lock(shared_->sender_mutex);
  shared_->vender_sender = std::move(sender);
}

}  // namespace qd
