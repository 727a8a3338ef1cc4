/*
 * Checks the dual receiver link against a simulated receiver with a keyboard slot and a mouse
 * slot. It covers status decoding with one or both devices online, the identifiers reported and
 * which F6 select writes go out. It also covers the errors when no device is online or when
 * replies stay all-zero.
 */
#include "families/dual_receiver/receiver_link.hpp"

#include <gtest/gtest.h>

#include "session_fixture.hpp"

namespace qd {
namespace {

using test::SessionFixture;

TEST_F(SessionFixture, ReceiverStatusDecodingAndTargets) {
  auto receiver = std::make_shared<sim::DualReceiver>(0x00111111, 0x00222222);
  ReceiverLink link(usb_session(receiver, usb_info(0x3e01, 0x1001, DevType::Normal, true)));
  receiver->set_keyboard({true, true, 0x50});
  receiver->set_mouse({false, true, 0});
  auto only_keyboard = run(link.dangle_common_f7_check_24_status());
  ASSERT_TRUE(only_keyboard);
  // With the mouse offline, the second part of the pair is empty.
  EXPECT_EQ(only_keyboard.value().first, (Status24{false, 0x50, true, true}));
  EXPECT_FALSE(only_keyboard.value().second.has_value());

  receiver->set_mouse({true, true, 0x40});
  auto status = run(link.get_dangle_common_status());
  ASSERT_TRUE(status && status.value());
  // The identifiers come back with the top bit set over the simulated 0x00111111 and 0x00222222.
  EXPECT_EQ(status.value()->keyboard_id, 0x80111111U);
  EXPECT_EQ(status.value()->mouse_id, 0x80222222U);
  EXPECT_EQ(link.session().dev_id(), 0x80222222U);  // the identifier queried last
  // The mouse write selected F6 05; its read sent no F6.
  auto selects = receiver->sent_with(0xF6);
  ASSERT_EQ(selects.size(), 2U);
  EXPECT_EQ(selects[0][1], 0x0A);
  EXPECT_EQ(selects[1][1], 0x05);
}

TEST_F(SessionFixture, ReceiverWithoutDevicesOrWithOnlyZeroRepliesFails) {
  auto receiver = std::make_shared<sim::DualReceiver>();
  ReceiverLink link(usb_session(receiver, usb_info(0x3e01, 0x1002, DevType::Normal, true)));
  receiver->set_keyboard({false, true, 1});
  receiver->set_mouse({false, true, 1});
  Status none = run(link.send_dangle_common_msg({0x07, 1}, 0, 0));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "dev is not online");

  receiver->set_keyboard({true, true, 1});
  receiver->all_zero_replies(3);
  auto recovered = run(link.dangle_common_f7_check_24_status());
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered.value().first.has_value());
  // The link gets past three all-zero replies; with 1000 queued it gives up after 21 in a row.
  receiver->all_zero_replies(1000);
  auto stuck = run(link.dangle_common_f7_check_24_status());
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message, "0xF7 status: 21 all-zero replies in a row");
}

}  // namespace
}  // namespace qd
