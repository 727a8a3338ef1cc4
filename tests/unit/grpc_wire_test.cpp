/*
 * Tests the gRPC wire helpers. It covers splitting a request body into length-prefixed messages
 * under a size limit, with a status for each malformed body. It also covers parsing grpc-timeout
 * values with clamping, percent-encoding of status messages, base64 for gRPC-Web text bodies, and
 * the gRPC-Web trailer frame.
 */
#include "serving/grpc_wire.hpp"

#include <gtest/gtest.h>

namespace qd::serving {
namespace {

using namespace std::chrono_literals;

TEST(RequestFraming, SplitsBackToBackMessages) {
  // The empty message still yields an entry, so three frames give three strings; an empty body
  // gives none.
  std::string body = frame_message("ab") + frame_message("") + frame_message("xyz");
  auto parsed = split_request_messages(body, 100);
  ASSERT_TRUE(parsed.error.ok());
  EXPECT_EQ(parsed.messages, (std::vector<std::string>{"ab", "", "xyz"}));
  EXPECT_TRUE(split_request_messages("", 100).messages.empty());
}

TEST(RequestFraming, MalformedBodiesGetClearStatuses) {
  struct Case {
    std::string body;
    Code code;
    std::string text;
  };
  // Flag 1 in the prefix marks the message compressed, which the splitter refuses with a message
  // naming grpc-encoding.
  std::string compressed = frame_message("x", 1);
  // Against the 10-byte limit: three bytes end inside the five-byte prefix; eight bytes of a
  // six-byte message are the prefix plus 3 of 6 payload bytes; an 11-byte payload is over the
  // limit and gets ResourceExhausted rather than Internal.
  Case cases[] = {
      {std::string("\0\0\0", 3), Code::kInternal, "ends inside a message prefix"},
      {frame_message("abcdef").substr(0, 8), Code::kInternal, "ends inside a message: 3 of 6"},
      {compressed, Code::kInternal, "no grpc-encoding"},
      {frame_message(std::string(11, 'x')), Code::kResourceExhausted, "11 bytes is larger"},
  };
  for (const auto& c : cases) {
    auto parsed = split_request_messages(c.body, 10);
    EXPECT_EQ(parsed.error.code, c.code) << c.text;
    EXPECT_NE(parsed.error.message.find(c.text), std::string::npos) << parsed.error.message;
  }
}

TEST(GrpcTimeout, ParsesEveryUnitAndRejectsMalformedValues) {
  EXPECT_EQ(parse_grpc_timeout("2H"), std::chrono::nanoseconds(2h));
  EXPECT_EQ(parse_grpc_timeout("3M"), std::chrono::nanoseconds(3min));
  EXPECT_EQ(parse_grpc_timeout("1S"), std::chrono::nanoseconds(1s));
  EXPECT_EQ(parse_grpc_timeout("250m"), std::chrono::nanoseconds(250ms));
  EXPECT_EQ(parse_grpc_timeout("7u"), std::chrono::nanoseconds(7us));
  EXPECT_EQ(parse_grpc_timeout("99999999n"), std::chrono::nanoseconds(99999999));
  // Refused: no digits, no unit, an unknown unit, a sign, nine digits where the header allows at
  // most eight, and a fraction.
  for (const char* bad : {"", "S", "10", "1x", "-1S", "123456789S", "1.5S"}) {
    EXPECT_EQ(parse_grpc_timeout(bad), std::nullopt) << bad;
  }
}

TEST(GrpcTimeout, ValuesBeyondTheNanosecondRangeAreClamped) {
  // 2562048 hours is the first whole number of hours a signed nanosecond count cannot hold.
  for (const char* huge : {"2562048H", "99999999H", "99999999M", "9999999H"}) {
    EXPECT_EQ(parse_grpc_timeout(huge), kMaxGrpcTimeout) << huge;
  }
  // 876000 hours already yields kMaxGrpcTimeout while 875999 hours comes back as given, so the cap
  // is reached far below the 2562048-hour overflow point.
  EXPECT_EQ(parse_grpc_timeout("876000H"), kMaxGrpcTimeout);
  EXPECT_EQ(parse_grpc_timeout("875999H"), std::chrono::nanoseconds(875999h));
  // The largest eight-digit count of seconds fits and is returned unchanged.
  EXPECT_EQ(parse_grpc_timeout("99999999S"), std::chrono::nanoseconds(99999999s));
}

TEST(PercentEncoding, RoundTripsNonAsciiAndPercent) {
  std::string text = "100% sure: caf\xC3\xA9\n";
  std::string encoded = percent_encode(text);
  EXPECT_EQ(encoded, "100%25 sure: caf%C3%A9%0A");
  EXPECT_EQ(percent_decode(encoded), text);
  // Only the outer spaces are encoded; the inner one stays as it is.
  EXPECT_EQ(percent_encode(" a b "), "%20a b%20");
}

TEST(Base64, EncodesAndDecodesConcatenatedPaddedSegments) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  std::string binary("\x00\xFF\x10\x80", 4);
  EXPECT_EQ(base64_decode(base64_encode(binary)), binary);
  // gRPC-Web text bodies may be several padded segments back to back.
  EXPECT_EQ(base64_decode("Zg==Zm8=Zm9v"), "ffofoo");
  // A final segment without padding is still accepted.
  EXPECT_EQ(base64_decode("Zm8"), "fo");
  // One character cannot form a byte, data follows '=' inside a group, there are three pad
  // characters, the characters are outside the alphabet, or padding comes first.
  for (const char* bad : {"Z", "Zg=a", "Z===", "****", "=AAA"}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}

TEST(WebTrailers, FrameCarriesLowerCaseLines) {
  // 13 is gRPC's code for Internal and the message is percent-encoded, 100% becoming 100%25; the
  // block is framed like a message but with flag 0x80, which marks trailers in gRPC-Web.
  std::string frame = web_trailer_frame(status_headers(Status::Error(Code::kInternal, "bad 100%")));
  std::string block = "grpc-status: 13\r\ngrpc-message: bad 100%25\r\n";
  EXPECT_EQ(frame, frame_message(block, 0x80));
  EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x80);
}

}  // namespace
}  // namespace qd::serving
