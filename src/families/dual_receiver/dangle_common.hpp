#pragma once

#include <memory>
#include <mutex>

#include "families/dual_receiver/receiver_link.hpp"
#include "qd_dev_api/qd_dev_api.hpp"

namespace qd {

// The newer receiver with a keyboard and a mouse behind it, all through its link. Remembers the
// lighting mode of each side so the lighting loops know which side to feed. Thread-safety:
// `light_types` under its lock.
class MoxDangleCommon : public QdDangleCommon {
 public:
  explicit MoxDangleCommon(std::shared_ptr<QdDevice> session)
      : link_(std::make_shared<ReceiverLink>(std::move(session))) {}

  QdDevice& get_dev() override { return link_->session(); }
  const CMDList& get_cmd_list() override { return MOX_CMD_LIST(); }
  std::optional<DangleCommonStatus> get_status() override { return link_->dangle_common_status(); }
  asio::awaitable<Status> send_dangle_common_msg(Bytes msg, std::uint8_t dangle_dev_type,
                                                 std::uint8_t check_sum_type) override;
  asio::awaitable<Result<Bytes>> read_dangle_common_msg() override;
  asio::awaitable<Result<std::optional<DangleCommonStatus>>> get_dangle_common_status() override;
  asio::awaitable<Result<Bytes>> get_light(std::uint8_t dangle_dev_type) override;
  asio::awaitable<Status> set_screen(Bytes colour, std::uint8_t dangle_dev_type) override;
  asio::awaitable<Status> set_music(Bytes levels, std::uint8_t dangle_dev_type) override;
  LightType check_light_type(Bytes reply) override { return LightType::from_reply(reply); }
  void set_light_type(DangleLightTypes types) override;
  DangleLightTypes get_light_type() override;
  std::optional<std::uint8_t> lighting_target(LightType::Kind kind) override;

 private:
  const std::shared_ptr<ReceiverLink> link_;
  std::mutex light_mutex_;
  DangleLightTypes light_types_;
};

}  // namespace qd
