/*
 * Checks that a RequestBody turns a gRPC request body into exactly one message, for both binary
 * and base64 text encodings and however the bytes are split. Each body charges the bytes it holds
 * to a BodyBudget through a BodyShare, and all bodies built from one BodyShare count as one
 * connection. The tests feed pieces with append(), end the body with finish(), then read error(),
 * has_message() and take_message(). They also check that reset(), a failure or destruction hands
 * the charge back, so the budget's in_use() returns to zero.
 */
#include "serving/request_body.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "serving/grpc_wire.hpp"

namespace qd::serving {
namespace {

// A body as one connection of its own collects it.
RequestBody body_of(BodyEncoding encoding, BodyBudget& budget) {
  // A fresh BodyShare per call makes every body its own connection, and the per-message limit is
  // the budget's max_message(): 10 bytes for BodyBudget(1000, 10).
  return RequestBody(encoding, std::make_shared<BodyShare>(budget), budget.max_message());
}

// Feeds `body` in pieces of `piece` bytes and ends it.
RequestBody collect(BodyBudget& budget, BodyEncoding encoding, std::string_view body,
                    std::size_t piece) {
  RequestBody collected = body_of(encoding, budget);
  // substr clamps the last piece to what remains: an 8-byte body in pieces of 7 arrives as 7
  // bytes, then 1.
  for (std::size_t i = 0; i < body.size(); i += piece) collected.append(body.substr(i, piece));
  collected.finish();
  return collected;
}

TEST(RequestBody, TakesExactlyOneMessageWhateverThePieces) {
  struct Case {
    const char* name;
    BodyEncoding encoding;
    std::string body;
    std::optional<std::string> message;  // nullopt: no message (an error, or an empty body)
    Code code;
    std::string text;
  };
  // Two framed messages back to back, used both raw and base64-encoded, so the second message
  // starts right after the first one's payload.
  const std::string two = frame_message("ab") + frame_message("cd");
  // Each frame is a 5-byte prefix and then the payload: frame_message("abcdef") cut to 8 bytes
  // holds 3 of its 6 payload bytes. The text case encodes bytes 0 to 3 and 4 to 7 separately, so
  // the decoder must continue after a padded segment.
  const Case cases[] = {
      {"one message", BodyEncoding::kBinary, frame_message("abc"), "abc", Code::kOk, ""},
      {"empty message", BodyEncoding::kBinary, frame_message(""), "", Code::kOk, ""},
      {"empty body", BodyEncoding::kBinary, "", std::nullopt, Code::kOk, ""},
      {"text body in two segments", BodyEncoding::kBase64,
       base64_encode(frame_message("abc").substr(0, 4)) +
           base64_encode(frame_message("abc").substr(4)),
       "abc", Code::kOk, ""},
      {"two messages", BodyEncoding::kBinary, two, std::nullopt, Code::kInternal,
       "more than one request message"},
      {"two empty messages", BodyEncoding::kBinary, frame_message("") + frame_message(""),
       std::nullopt, Code::kInternal, "more than one request message"},
      {"a stray byte after the message", BodyEncoding::kBinary, frame_message("ab") + "x",
       std::nullopt, Code::kInternal, "more than one request message"},
      {"two messages as text", BodyEncoding::kBase64, base64_encode(two), std::nullopt,
       Code::kInternal, "more than one request message"},
      {"cut inside the prefix", BodyEncoding::kBinary, std::string("\0\0\0", 3), std::nullopt,
       Code::kInternal, "ends inside a message prefix"},
      {"cut inside the message", BodyEncoding::kBinary, frame_message("abcdef").substr(0, 8),
       std::nullopt, Code::kInternal, "ends inside a message: 3 of 6"},
      {"compressed flag", BodyEncoding::kBinary, frame_message("x", 1), std::nullopt,
       Code::kInternal, "no grpc-encoding"},
      {"over the message limit", BodyEncoding::kBinary, frame_message(std::string(11, 'x')),
       std::nullopt, Code::kResourceExhausted, "11 bytes is larger than the limit of 10"},
      {"not base64", BodyEncoding::kBase64, "AAAA*AAA", std::nullopt, Code::kInternal,
       "not valid base64"},
      {"not a gRPC body", BodyEncoding::kNone, frame_message("abc"), std::nullopt, Code::kOk, ""},
  };
  for (const auto& c : cases) {
    // Pieces of 1, 2 and 7 bytes split the prefix and the payload at different points, and 1000
    // delivers the whole body at once. Each case must give the same result for all four.
    for (std::size_t piece : {1, 2, 7, 1000}) {
      // A fresh budget per run lets the check after reset() see only this body's charge.
      BodyBudget budget(1000, 10);
      RequestBody body = collect(budget, c.encoding, c.body, piece);
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      EXPECT_EQ(body.error().code, c.code);
      // The OK cases carry an empty text, which find() locates in any message, so for them only
      // the code is checked.
      EXPECT_NE(body.error().message.find(c.text), std::string::npos) << body.error().message;
      ASSERT_EQ(body.has_message(), c.message.has_value());
      if (c.message) EXPECT_EQ(body.take_message(), *c.message);
      // reset() must give back the charge whether the body ended with a message, an error or
      // nothing.
      body.reset();
      EXPECT_EQ(budget.in_use(), 0u);
    }
  }
}

TEST(RequestBody, FailsAsSoonAsTheBodyCannotBeServed) {
  // The transport answers at once and stops reading, so the failure must show before the end.
  BodyBudget budget(1000, 10);
  RequestBody over = body_of(BodyEncoding::kBinary, budget);
  // These 5 bytes are only the prefix announcing 11 bytes, which is over the limit of 10, so the
  // body fails before any payload arrives.
  over.append(frame_message(std::string(11, 'x')).substr(0, 5));
  EXPECT_TRUE(over.failed());
  EXPECT_EQ(budget.in_use(), 0u);

  RequestBody second = body_of(BodyEncoding::kBinary, budget);
  // The extra zero byte begins a second prefix, so the body fails without waiting for finish().
  second.append(frame_message("ab") + std::string(1, '\0'));
  EXPECT_TRUE(second.failed());
  EXPECT_EQ(budget.in_use(), 0u) << "a failed body keeps nothing";
}

TEST(RequestBody, SharesOneBudgetAndGivesItBackWhenDone) {
  // The total budget is 100 bytes and the per-message limit is 80.
  BodyBudget budget(100, 80);
  RequestBody first = body_of(BodyEncoding::kBinary, budget);
  first.append(frame_message(std::string(80, 'a')));
  first.finish();
  ASSERT_TRUE(first.has_message());
  EXPECT_EQ(budget.in_use(), 80u);

  RequestBody second = body_of(BodyEncoding::kBinary, budget);
  // 80 bytes are held and 30 more would make 110, which is over 100, so this body is refused
  // although its own message is under the limit.
  second.append(frame_message(std::string(30, 'b')));
  EXPECT_EQ(second.error().code, Code::kResourceExhausted);
  EXPECT_NE(second.error().message.find("budget 100 bytes"), std::string::npos);
  EXPECT_EQ(budget.in_use(), 80u) << "the refused body stored nothing";

  // Moving the message to the handler keeps its share until the call lets the body go.
  std::string message = first.take_message();
  // The moved-out string still counts against the budget; only reset() returns its 80 bytes.
  EXPECT_EQ(budget.in_use(), 80u);
  first.reset();
  EXPECT_EQ(budget.in_use(), 0u);

  RequestBody third = body_of(BodyEncoding::kBinary, budget);
  third.append(frame_message(std::string(30, 'c')));
  third.finish();
  EXPECT_TRUE(third.has_message());
  // Moving a body carries its 30-byte charge along; only the last owner's destruction releases it,
  // and the moved-from object releases nothing a second time.
  RequestBody moved = std::move(third);
  EXPECT_EQ(budget.in_use(), 30u);
  { RequestBody gone = std::move(moved); }
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(RequestBody, ALargeMessageHoldsOnlyWhatHasArrived) {
  constexpr std::size_t kMiB = 1024 * 1024;
  BodyBudget budget(4 * kMiB, 2 * kMiB);
  RequestBody body = body_of(BodyEncoding::kBinary, budget);
  std::string message(2 * kMiB, 'x');
  std::string framed = frame_message(message);
  // An announced size alone takes nothing.
  body.append(framed.substr(0, 5));
  EXPECT_EQ(budget.in_use(), 0u);
  // After 100 KiB of payload the charge stays at most 256 KiB. It grows with the bytes that have
  // arrived, not with the announced 2 MiB.
  body.append(framed.substr(5, 100 * 1024));
  EXPECT_LE(budget.in_use(), 256 * 1024u);
  body.append(framed.substr(5 + 100 * 1024));
  body.finish();
  ASSERT_TRUE(body.has_message());
  EXPECT_EQ(budget.in_use(), 2 * kMiB) << "the final buffer is exactly the message";
  EXPECT_EQ(body.take_message(), message);

  // A budget too small for the whole message fails it part-way, holding nothing afterwards.
  BodyBudget small(1 * kMiB, 2 * kMiB);
  RequestBody partial = body_of(BodyEncoding::kBinary, small);
  partial.append(framed);
  EXPECT_EQ(partial.error().code, Code::kResourceExhausted);
  EXPECT_EQ(small.in_use(), 0u);
}

TEST(RequestBody, EveryByteHeldIsChargedAndOneConnectionHoldsAtMostItsShare) {
  // Short messages fit a string's inline buffer; they are charged all the same, so that many of
  // them cannot be held for free.
  BodyBudget budget(1000, 100);
  RequestBody tiny = body_of(BodyEncoding::kBinary, budget);
  tiny.append(frame_message("abc"));
  tiny.finish();
  ASSERT_TRUE(tiny.has_message());
  EXPECT_EQ(budget.in_use(), 3u);
  tiny.reset();
  EXPECT_EQ(budget.in_use(), 0u);

  // Two bodies of one connection: together at most a quarter of the budget (here 250 bytes),
  // while a body of another connection still gets its own share.
  auto share = std::make_shared<BodyShare>(budget);
  // A connection's cap is a quarter of the total: 1000 / 4 = 250.
  EXPECT_EQ(share->cap(), 250u);
  // These bodies are given a per-message limit of 200 themselves, above the budget's 100, so only
  // the connection cap can refuse them.
  RequestBody first(BodyEncoding::kBinary, share, 200);
  RequestBody second(BodyEncoding::kBinary, share, 200);
  first.append(frame_message(std::string(200, 'a')));
  // 200 bytes are already held on this share and 200 more would make 400, which is over the cap of
  // 250. The second body fails and its error names the connection.
  second.append(frame_message(std::string(200, 'b')));
  EXPECT_FALSE(first.failed());
  EXPECT_EQ(second.error().code, Code::kResourceExhausted);
  EXPECT_NE(second.error().message.find("this connection"), std::string::npos)
      << second.error().message;
  EXPECT_EQ(share->held(), 200u);
  RequestBody other(BodyEncoding::kBinary, std::make_shared<BodyShare>(budget), 200);
  // A separate share starts from zero, so this 200 fits, and the total of 400 stays under the
  // budget of 1000.
  other.append(frame_message(std::string(200, 'c')));
  EXPECT_FALSE(other.failed());
  EXPECT_EQ(budget.in_use(), 400u);
}

}  // namespace
}  // namespace qd::serving
