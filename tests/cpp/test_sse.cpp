#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/http/sse.h"

namespace cloud::http {
void PrintTo(const SseEvent& e, std::ostream* os) {
  *os << "{type=" << testing::PrintToString(e.type) << " data=" << testing::PrintToString(e.data)
      << " id=" << testing::PrintToString(e.id.view()) << "}";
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
        got.push_back(SseEvent{std::string(e.type), std::string(e.data), e.id});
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

// A line, and an event's data, are held up to kSseMaxBytes and no further:
// a peer that never ends a line costs the caller at most that much.
namespace {

using cloud::http::kSseMaxBytes;

const std::string kLineTooLong =
    "Parse error: an event-stream line is longer than the limit of 16777216 bytes (16 MiB)";
const std::string kDataTooLong =
    "Parse error: an event's data is longer than the limit of 16777216 bytes (16 MiB)";

std::string as(std::size_t n) { return std::string(n, 'A'); }
std::string data_line(std::size_t n) { return "data:" + as(n) + "\n"; }
SseEvent message(std::string data) { return {"message", std::move(data), ""}; }

// `n` data lines of 1023 bytes each: joined, n * 1024 - 1 bytes.
std::string kib_lines(std::size_t n) {
  std::string s;
  s.reserve(n * 1029);
  for (std::size_t i = 0; i < n; ++i) s += data_line(1023);
  return s;
}

// Events as sizes, so that a failure prints no megabytes.
std::string describe(const std::vector<SseEvent>& events) {
  std::string out;
  for (const auto& e : events)
    out += e.type + "[" + std::to_string(e.data.size()) + " bytes, id " + std::string(e.id.view()) + "] ";
  return out;
}

// The stream cut at `cuts` (ascending).
std::vector<std::string> pieces(std::string_view stream, std::vector<std::size_t> cuts) {
  std::vector<std::string> out;
  std::size_t from = 0;
  cuts.push_back(stream.size());
  for (std::size_t at : cuts) {
    out.emplace_back(stream.substr(from, at - from));
    from = at;
  }
  return out;
}

std::vector<std::size_t> every(std::size_t step, std::size_t size) {
  std::vector<std::size_t> cuts;
  for (std::size_t at = step; at < size; at += step) cuts.push_back(at);
  return cuts;
}

}  // namespace

TEST(SseDecoderBound, LinesAndDataAtAndPastTheBoundWholeAndCut) {
  const std::size_t n = kSseMaxBytes / 1024;  // kib_lines(n) joins to kSseMaxBytes - 1
  const std::vector<Case> cases = {
      {"line at the bound", "data: 1\n\n" + data_line(kSseMaxBytes - 5) + "\ndata: 2\n\n",
       {message("1"), message(as(kSseMaxBytes - 5)), message("2")}},
      {"line one past the bound", "data: 1\n\n" + data_line(kSseMaxBytes - 4) + "\ndata: 2\n\n",
       {message("1")}, kLineTooLong},
      {"line that never ends", "data: 1\n\ndata: " + as(kSseMaxBytes), {message("1")},
       kLineTooLong},
      {"comment past the bound", ":" + std::string(kSseMaxBytes, 'c') + "\ndata: x\n\n", {},
       kLineTooLong},
      {"event name past the bound", "event:" + as(kSseMaxBytes) + "\ndata: x\n\n", {},
       kLineTooLong},
      {"crlf not counted", "data:" + as(kSseMaxBytes - 5) + "\r\n\r\n",
       {message(as(kSseMaxBytes - 5))}},
      {"data at the bound over two lines",
       data_line(kSseMaxBytes / 2) + data_line(kSseMaxBytes / 2 - 1) + "\n",
       {message(as(kSseMaxBytes / 2) + "\n" + as(kSseMaxBytes / 2 - 1))}},
      {"data one past the bound over two lines",
       "data: 1\n\n" + data_line(kSseMaxBytes / 2) + data_line(kSseMaxBytes / 2) + "\ndata: 2\n\n",
       {message("1")}, kDataTooLong},
      {"data at the bound over many lines", kib_lines(n) + "data\n\n",
       {message([&] {
         std::string d;
         for (std::size_t i = 0; i < n; ++i) d += as(1023) + "\n";
         return d;
       }())}},
      {"data one past the bound over many lines", kib_lines(n) + "data\ndata\n\n", {},
       kDataTooLong},
      // The fault met first is the one reported, whatever the chunks.
      {"bad utf-8 after the line passed the bound", "data:" + as(kSseMaxBytes) + "\xFF\n\n", {},
       kLineTooLong},
      {"bad utf-8 before the line passes the bound",
       "data: 1\n\ndata:" + as(10) + "\xFF" + as(kSseMaxBytes) + "\n\n", {message("1")},
       "UTF8 error: invalid utf-8 sequence of 1 bytes from index 24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t size = c.stream.size();
    std::vector<std::vector<std::size_t>> cuttings = {{}, every(1 << 20, size), every(65537, size)};
    // Cuts right at the bound of a line that starts at 0 or after "data: 1\n\n".
    for (std::size_t at : {kSseMaxBytes - 1, kSseMaxBytes, kSseMaxBytes + 1, kSseMaxBytes + 9,
                           kSseMaxBytes + 10, kSseMaxBytes + 11, size - 2, size - 1})
      if (at < size) cuttings.push_back({at});
    for (const auto& cuts : cuttings) {
      const auto got = decode(pieces(c.stream, cuts));
      const std::string where =
          cuts.empty() ? "whole"
                       : std::to_string(cuts.size()) + " cuts from " + std::to_string(cuts.front());
      EXPECT_EQ(got.error, c.error) << where;
      EXPECT_TRUE(got.events == c.events)
          << where << ": got " << describe(got.events) << "want " << describe(c.events);
    }
  }
}

// The decoder gives up when the bytes pass the bound, not at the end of a
// body that may never come, and then keeps failing.
TEST(SseDecoderBound, AnEndlessLineFailsAsItPassesTheBound) {
  struct Case {
    const char* name;
    std::string head;  // before the endless line
    std::size_t piece;
  };
  for (const auto& c : std::vector<Case>{{"1 MiB pieces", "data: 1\n\ndata: ", 1 << 20},
                                         {"odd pieces", "data: ", 65537},
                                         {"256 KiB pieces after a comment", ": x\n", 1 << 18}}) {
    SCOPED_TRACE(c.name);
    SseDecoder d;
    std::vector<SseEvent> out;
    // Line bytes fed so far; the line starts after the head's last line end.
    const std::size_t line_start = c.head.rfind('\n') + 1;
    std::size_t line_bytes = c.head.size() - line_start;
    ASSERT_TRUE(d.feed(c.head, out));
    const std::string piece = as(c.piece);
    std::size_t fed = 0;
    std::string error;
    while (error.empty() && fed < 2 * kSseMaxBytes) {
      auto r = d.feed(piece, out);
      fed += piece.size();
      line_bytes += piece.size();
      if (!r) error = r.error().display();
    }
    EXPECT_EQ(error, kLineTooLong);
    // The piece that took the line past the bound is the one that failed.
    EXPECT_GT(line_bytes, kSseMaxBytes);
    EXPECT_LE(line_bytes - c.piece, kSseMaxBytes);
    auto again = d.feed("\n\ndata: 2\n\n", out);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), kLineTooLong);
    EXPECT_FALSE(d.finish(out));
    EXPECT_EQ(describe(out), c.head.starts_with("data: 1") ? "message[1 bytes, id ] " : "");
  }
}

// An id is held once: the events dispatched while it is in force share its
// text, however many blank lines and events follow it, and whether the same
// id is sent again or arrives cut; a later id leaves earlier events theirs.
TEST(SseDecoder, AnIdIsHeldOnceAndSharedByItsEvents) {
  const std::string big(1 << 20, 'I');
  const std::string stream = "id: " + big + "\ndata: 1\n\n\n\n\ndata: 2\n\nid: " + big +
                             "\ndata: 3\n\nid: next\ndata: 4\n\n";
  for (const auto& cuts : std::vector<std::vector<std::size_t>>{
           {}, {2}, {big.size() / 2}, every(4093, stream.size())}) {
    const auto got = decode(pieces(stream, cuts));
    const std::string where = cuts.empty() ? "whole" : "cut from " + std::to_string(cuts.front());
    ASSERT_EQ(got.error, "") << where;
    ASSERT_EQ(got.events.size(), 4u) << where << ": " << describe(got.events);
    const char* text = got.events[0].id.view().data();
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(got.events[i].id.view() == big) << where << ": event " << i;
      EXPECT_EQ(got.events[i].id.view().data(), text) << where << ": event " << i;
    }
    EXPECT_EQ(got.events[3].id.view(), "next") << where;
  }

  // The decoder's last id, and the ids handed out as views, are that text too.
  SseDecoder d;
  std::vector<cloud::http::SseEventId> ids;
  ASSERT_TRUE(d.feed_each("id: " + big + "\ndata: 1\n\n" + std::string(1000, '\n') + "data: 2\n\n",
                          [&](const cloud::http::SseEventView& e) { ids.push_back(e.id); }));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].view().data(), d.last_event_id().data());
  EXPECT_EQ(ids[1].view().data(), d.last_event_id().data());
  EXPECT_EQ(d.last_event_id().size(), big.size());
}
