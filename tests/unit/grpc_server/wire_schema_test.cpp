/*
 * Pins the protobuf wire bytes of driver messages as hex, so that a change of field number, field
 * type or default handling shows up. It also checks that out-of-range enum values and unknown
 * fields still parse. It checks that qd::read_request_line gives exactly the text printer's output
 * for paths of every kind.
 */
#include <gtest/gtest.h>

#include "driver.pb.h"
#include "grpc_server/proto_codec.hpp"

namespace driver {
namespace {

// Turns each byte into two uppercase hex digits; reading bytes as unsigned char keeps those from
// 0x80 up at two digits, and buf has room for the two digits plus the terminator.
std::string hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    out += buf;
  }
  return out;
}

TEST(WireSchema, DefaultFieldsAreNotWritten) {
  Device device;
  device.set_dev_type(MoxKeyboard);
  device.set_path("p");
  device.set_vid(0x1234);
  device.set_pid(1);
  // Only fields 3, 7 and 8.
  EXPECT_EQ(hex(device.SerializeAsString()),
            "1A017038B42440"
            "01");
}

// mutable_empty makes the empty sub-message present, so it is written with length zero even though
// it has no fields.
TEST(WireSchema, EmptyDangleStatusAndUnknownReceiverStatus) {
  DangleStatus status;
  status.mutable_empty();
  EXPECT_EQ(hex(status.SerializeAsString()), "0A00");
  DangleCommon receiver;
  receiver.set_path("r");
  EXPECT_EQ(hex(receiver.SerializeAsString()), "1A0172");
}

// A float field takes four fixed bytes whatever its sign, unlike an integer's varint.
TEST(WireSchema, NegativeProgressIsFixed32) {
  Progress progress;
  progress.set_progress(-1.0F);
  EXPECT_EQ(hex(progress.SerializeAsString()), "0D000080BF");
}

// A negative int32 is sign-extended to 64 bits before varint encoding, while the same bit pattern
// in a uint32 field stays 32 bits wide.
TEST(WireSchema, IdentifiersWithBit31Set) {
  Device device;
  device.set_id(static_cast<std::int32_t>(0x80000001U));
  EXPECT_EQ(hex(device.SerializeAsString()), "2081808080F8FFFFFFFF01");  // ten-byte varint
  DangleCommon receiver;
  receiver.set_keyboard_id(0x80000001U);
  EXPECT_EQ(hex(receiver.SerializeAsString()),
            "2881808080"
            "08");  // five-byte varint
}

TEST(WireSchema, FloatsSitAtFiveAndEight) {
  SystemInfo info;
  info.set_temperature(1.0F);
  info.set_cpu_usage(1.0F);
  EXPECT_EQ(hex(info.SerializeAsString()),
            "2D0000803F"
            "450000803F");
}

// Enum values outside the declared range are kept as their numbers rather than rejected, and the
// unknown field does not make parsing fail.
TEST(WireSchema, OutOfRangeSelectorsAndUnknownFieldsDecode) {
  // check_sum_type = 7, dangle_dev_type = -3, an unknown field 9 (varint 1).
  std::string bytes("\x18\x07\x20\xFD\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01\x48\x01", 15);
  SendMsg msg;
  ASSERT_TRUE(msg.ParseFromString(bytes));
  EXPECT_EQ(msg.check_sum_type(), 7);
  EXPECT_EQ(msg.dangle_dev_type(), -3);
}

// The read log line is written without the text printer where it can be; it must stay the
// printer's text byte for byte, whatever the path holds.
TEST(ReadRequestLine, SameTextAsThePrinterForEveryKindOfPath) {
  const std::vector<std::string> paths{
      "",
      "/dev/hidraw3",
      "bench-no-such-device",
      " spaces at both ends ",
      "quote\"inside",
      "apostrophe'inside",
      "back\\slash",
      "tab\there",
      "new\nline",
      std::string("nul\0byte", 8),
      "del\x7f",
      "caf\xc3\xa9",
      "not utf-8 \xff",
  };
  // On a mismatch the path is printed in hex, since several entries hold control or non-UTF-8
  // bytes that would not show in plain text.
  for (const auto& path : paths) {
    ReadMsg request;
    request.set_device_path(path);
    EXPECT_EQ(qd::read_request_line(request),
              "Got a request: ReadMsg { " + request.ShortDebugString() + " }")
        << hex(path);
  }
  // An unknown field (number 9, varint 1) is printed too.
  ReadMsg with_unknown;
  ASSERT_TRUE(with_unknown.ParseFromString(std::string("\x0a\x01p\x48\x01", 5)));
  EXPECT_EQ(qd::read_request_line(with_unknown),
            "Got a request: ReadMsg { " + with_unknown.ShortDebugString() + " }");
  // The unknown field really appears in the printer's text, so the comparison above covers it.
  EXPECT_NE(with_unknown.ShortDebugString().find("9: 1"), std::string::npos);
}

}  // namespace
}  // namespace driver
