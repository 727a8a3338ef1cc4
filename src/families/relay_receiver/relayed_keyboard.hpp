#pragma once

#include <memory>

#include "families/relay_receiver/relay_link.hpp"
#include "qd_dev_api/qd_dev_api.hpp"

namespace qd {

// The keyboard behind the older 2.4 GHz receiver: its messages and lighting frames go through the
// receiver's relay, each lighting frame after the announcement of its length. Thread-safety: no
// state of its own; any task.
class RelayedKeyboard : public QdKeyboradApi {
 public:
  explicit RelayedKeyboard(std::shared_ptr<RelayLink> link) : link_(std::move(link)) {}

  QdDevice& get_dev() override { return link_->session(); }
  const CMDList& get_cmd_list() override { return MOX_CMD_LIST(); }
  RelayLink& link() { return *link_; }

  asio::awaitable<Status> send_msg(Bytes msg, std::uint8_t check_sum_type) override;
  asio::awaitable<Result<Bytes>> read_msg() override;
  asio::awaitable<Result<Bytes>> send_read_msg(Bytes msg, std::uint8_t check_sum_type) override;
  asio::awaitable<Result<std::uint32_t>> get_id() override;
  asio::awaitable<Status> set_screen(Bytes colour) override;
  asio::awaitable<Status> set_music(Bytes levels) override;
  // Online state and battery of the last relay status; online with no battery before the first.
  KeyboardLinkState link_state() override;

 private:
  const std::shared_ptr<RelayLink> link_;
};

}  // namespace qd
