#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "ble_upgrade/ble_upgrade.hpp"
#include "driver.pb.h"
#include "runtime/channel.hpp"
#include "serving/router.hpp"

namespace qd {

// The upgrade's progress as the stream of driver.Progress messages the client reads.
// Thread-safety: one reader, as the serving layer uses a stream.
class ProgressStream : public serving::MessageStream {
 public:
  explicit ProgressStream(Receiver<ble_upgrade::Progress> receiver)
      : receiver_(std::move(receiver)) {}

  asio::awaitable<std::optional<serving::StreamItem>> next() override {
    auto item = co_await receiver_.recv();
    if (!item) co_return std::nullopt;
    driver::Progress message;
    message.set_progress(item->fraction);
    message.set_err(item->error);
    co_return serving::StreamItem{serving::RpcStatus::Ok(), message.SerializeAsString()};
  }

  void close() override { receiver_.close(); }

 private:
  Receiver<ble_upgrade::Progress> receiver_;
};

}  // namespace qd
