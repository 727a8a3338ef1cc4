/*
 * Coroutines for a receiver's relayed-packet commands. Each sends a short feature report without a
 * checksum and gives the receiver 10 ms before returning.
 */
#include "qd_hid_device/session_protocol.hpp"

namespace qd::session_protocol {

asio::awaitable<Status> fc_24_reading_data(QdDevice& session) {
  Status sent = co_await session.send_feature(Bytes{0xFC}, kNoChecksum);
  if (!sent) co_return sent;
  co_await sleep(10);
  co_return Status{};
}

asio::awaitable<Status> fe_24_set_next_pack_length(QdDevice& session, std::uint8_t length) {
  Status sent = co_await session.send_feature(Bytes{0xFE, length}, kNoChecksum);
  if (!sent) co_return sent;
  co_await sleep(10);
  co_return Status{};
}

// A failed 0xFC announcement returns its error without reading the feature report.
asio::awaitable<Result<Bytes>> take_relayed_reply(QdDevice& session) {
  co_await sleep(10);
  Status announced = co_await fc_24_reading_data(session);
  if (!announced) co_return announced.error();
  co_await sleep(10);
  co_return co_await session.get_feature();
}

}  // namespace qd::session_protocol
