#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/http/sse.h"

namespace cloud::http {
void PrintTo(const SseEvent& e, std::ostream* os) {
  *os << "{type=" << testing::PrintToString(e.type) << " data=" << testing::PrintToString(e.data)
      << " id=" << testing::PrintToString(e.id) << "}";
}
}  // namespace cloud::http

namespace {

using cloud::http::SseDecoder;
using cloud::http::SseEvent;
using namespace std::string_literals;

struct Decoded {
  std::vector<SseEvent> events;
  std::string error;  // display text of the first failure
};

Decoded decode(const std::vector<std::string>& chunks) {
  SseDecoder decoder;
  Decoded d;
  for (const auto& chunk : chunks) {
    if (auto r = decoder.feed(chunk, d.events); !r) {
      d.error = r.error().display();
      return d;
    }
  }
  if (auto r = decoder.finish(d.events); !r) d.error = r.error().display();
  return d;
}

struct Case {
  const char* name;
  std::string stream;
  std::vector<SseEvent> events;
  std::string error = {};
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"lf", "data: hello\n\n", {{"message", "hello", ""}}},
      {"crlf", "data: a\r\ndata: b\r\n\r\n", {{"message", "a\nb", ""}}},
      {"cr", "data: a\rdata: b\r\r", {{"message", "a\nb", ""}}},
      {"mixed line ends", "data: a\r\n\ndata: b\r\r\ndata: c\n\r",
       {{"message", "a", ""}, {"message", "b", ""}, {"message", "c", ""}}},
      {"comment", ": keep-alive\ndata: x\n:\n\n", {{"message", "x", ""}}},
      {"one space removed", "data:x\n\ndata:  y\n\n", {{"message", "x", ""}, {"message", " y", ""}}},
      {"field without colon", "data\n\n", {{"message", "", ""}}},
      {"empty data lines are joined too", "data:\ndata\n\n", {{"message", "\n", ""}}},
      {"value with colon", "data: a: b\n\n", {{"message", "a: b", ""}}},
      {"json over two lines", "data: {\ndata: }\n\n", {{"message", "{\n}", ""}}},
      {"event type reset after dispatch", "event: add\ndata: 1\n\ndata: 2\n\n",
       {{"add", "1", ""}, {"message", "2", ""}}},
      {"event without data dispatches nothing", "event: x\n\ndata: y\n\n", {{"message", "y", ""}}},
      {"id persists", "id: 7\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
       {{"message", "a", "7"}, {"message", "b", "7"}, {"message", "c", ""}}},
      {"id with nul ignored", "id: 1\ndata: a\n\nid: 2\0x\ndata: b\n\n"s,
       {{"message", "a", "1"}, {"message", "b", "1"}}},
      {"unknown field ignored", "foo: bar\nDATA: no\ndata: x\n\n", {{"message", "x", ""}}},
      {"incomplete event dropped", "data: a\n\ndata: b\n", {{"message", "a", ""}}},
      {"unterminated line dropped", "data: a\n\ndata: b", {{"message", "a", ""}}},
      {"bom", "\xEF\xBB\xBF" "data: a\n\n", {{"message", "a", ""}}},
      {"second bom is part of the name", "\xEF\xBB\xBF\xEF\xBB\xBF" "data: a\n\n", {}},
      {"utf-8", "data: \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n\n",
       {{"message", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", ""}}},
      {"invalid utf-8", "data: ok\n\ndata: \xFF\n\n", {{"message", "ok", ""}},
       "UTF8 error: invalid utf-8 sequence of 1 bytes from index 16"},
      {"truncated utf-8 at the end", "data: \xC3", {}, "UTF8 error: incomplete utf-8 byte sequence from index 6"},
  };
  return all;
}

}  // namespace

// Every case gives the same events however the body is cut into chunks.
TEST(SseDecoder, WholeStreamAndEverySplit) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto whole = decode({c.stream});
    EXPECT_EQ(whole.events, c.events);
    EXPECT_EQ(whole.error, c.error);
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      auto two = decode({c.stream.substr(0, cut), c.stream.substr(cut)});
      EXPECT_EQ(two.events, c.events) << "cut at " << cut;
      EXPECT_EQ(two.error, c.error) << "cut at " << cut;
    }
    std::vector<std::string> bytes;
    for (char ch : c.stream) bytes.emplace_back(1, ch);
    auto one_by_one = decode(bytes);
    EXPECT_EQ(one_by_one.events, c.events);
    EXPECT_EQ(one_by_one.error, c.error);
  }
}

// The views handed out carry the same events, the data seen in the fed
// bytes or, where a line or an event spans pieces, in the decoder's copy.
TEST(SseDecoder, ViewsGiveTheSameEventsAtEverySplit) {
  auto views = [](const std::vector<std::string>& chunks) {
    SseDecoder decoder;
    std::vector<SseEvent> got;
    for (const auto& chunk : chunks) {
      // Each piece lives only for its call, as a body's chunks do.
      std::string piece = chunk;
      auto r = decoder.feed_each(piece, [&](const cloud::http::SseEventView& e) {
        got.push_back(SseEvent{std::string(e.type), std::string(e.data), std::string(e.id)});
      });
      piece.assign(piece.size(), '#');
      if (!r) break;
    }
    return got;
  };
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(views({c.stream}), c.events);
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut)
      EXPECT_EQ(views({c.stream.substr(0, cut), c.stream.substr(cut)}), c.events) << "cut at " << cut;
  }
}

TEST(SseDecoder, EventsArriveAtTheirBlankLine) {
  SseDecoder d;
  std::vector<SseEvent> out;
  ASSERT_TRUE(d.feed("data: 1\n", out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(d.feed("\ndata: 2\r", out));
  ASSERT_EQ(out.size(), 1u);
  // A CR ending one chunk and an LF starting the next are one line end.
  ASSERT_TRUE(d.feed("\n", out));
  EXPECT_EQ(out.size(), 1u);
  ASSERT_TRUE(d.feed("\r\n", out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].data, "2");
}

TEST(SseDecoder, RetryTakesDigitsOnly) {
  SseDecoder d;
  std::vector<SseEvent> out;
  ASSERT_TRUE(d.feed("retry: 1500\n", out));
  EXPECT_EQ(d.retry(), 1500u);
  ASSERT_TRUE(d.feed("retry: 15x\nretry:\nretry: -1\n", out));
  EXPECT_EQ(d.retry(), 1500u);
  ASSERT_TRUE(d.feed("retry: 99999999999999999999999\n", out));
  EXPECT_EQ(d.retry(), UINT64_MAX);
  EXPECT_TRUE(out.empty());
}

TEST(SseDecoder, FailureIsSticky) {
  SseDecoder d;
  std::vector<SseEvent> out;
  EXPECT_FALSE(d.feed("data: \xC0\xAF\n\n", out));
  auto again = d.feed("data: fine\n\n", out);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "UTF8 error: invalid utf-8 sequence of 1 bytes from index 6");
  EXPECT_FALSE(d.finish(out));
  EXPECT_TRUE(out.empty());
}
