/*
 * Checks the reader that turns a stream of server-sent events, arriving in chunks of any size,
 * into SseEvent values. sse_feed takes the chunks in stream order and yields the events they
 * complete, while SseReader keeps the unfinished tail in its buffer. sse_finish is called at the
 * end of the stream, takes an event out of that tail and leaves the reader empty. A table fixes
 * the format's edge cases, and the later tests show that the result does not depend on where the
 * stream is cut.
 */
#include "sse/sse.hpp"

#include <gtest/gtest.h>

namespace velmo {

// GoogleTest finds this through the namespace of SseEvent, so it has to stay in velmo and not move
// into the unnamed namespace below.
void PrintTo(const SseEvent& e, std::ostream* os) {
  *os << "{data=" << ::testing::PrintToString(e.data) << ", event=" << ::testing::PrintToString(e.event) << "}";
}

namespace {

// No event line at all, which differs from named("", ...), where the line is present but its value
// is empty.
SseEvent data(std::string text) { return SseEvent{std::move(text), std::nullopt}; }
SseEvent named(std::string name, std::string text) { return SseEvent{std::move(text), std::move(name)}; }

struct FeedCase {
  const char* name;
  std::vector<std::string> chunks;
  // One list for each chunk, empty where the chunk completes no event.
  std::vector<std::vector<SseEvent>> events_per_chunk;
  // The buffer after the last chunk and before sse_finish.
  std::string left_in_buffer;
  // What sse_finish takes from the tail; {} stands for nothing.
  std::optional<SseEvent> finished;
};

void PrintTo(const FeedCase& c, std::ostream* os) { *os << c.name; }

class SseFeedTest : public ::testing::TestWithParam<FeedCase> {};

TEST_P(SseFeedTest, YieldsEventsChunkByChunk) {
  const FeedCase& c = GetParam();
  // Guards the index into events_per_chunk in the loop.
  ASSERT_EQ(c.chunks.size(), c.events_per_chunk.size());
  SseReader reader;
  for (std::size_t i = 0; i < c.chunks.size(); ++i) {
    EXPECT_EQ(sse_feed(reader, c.chunks[i]), c.events_per_chunk[i]) << "chunk " << i;
    // Has to hold after each chunk, whether the buffer has grown or been emptied.
    EXPECT_LE(reader.scan_offset, reader.buffer.size());
  }
  EXPECT_EQ(reader.buffer, c.left_in_buffer);
  EXPECT_EQ(sse_finish(reader), c.finished);
  EXPECT_TRUE(reader.buffer.empty());
  EXPECT_EQ(reader.scan_offset, 0u);
}

// Three bytes long, so a chunk can end inside the character.
const std::string kEuro = "\xE2\x82\xAC";
const std::string kReplacement = "\xEF\xBF\xBD";

// An event ends at LF LF or LF CR LF, so after "\n" and "\r" nothing is yielded until the next
// byte decides. In "data: a\n\rdata: b\n\n" another byte follows the CR; the second line then
// starts with that CR, counts as an unknown field and leaves only a. One space after the colon is
// dropped, so "data:  v" keeps one. Two empty data lines join to "\n", and a bare event line sets
// an empty name in place of an earlier one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SseFeedTest,
    ::testing::Values(
        FeedCase{"EventsSplitAcrossChunks", {"data: a\n", "\ndata: b\n", "\n"}, {{}, {data("a")}, {data("b")}}, "", {}},
        FeedCase{"SeveralEventsInOneChunk",
                 {"data: 1\n\ndata: 2\n\ndata: 3"},
                 {{data("1"), data("2")}},
                 "data: 3",
                 data("3")},
        FeedCase{"CrLfLinesEndedByCrLfCrLf", {"event: x\r\ndata: v\r\n\r\n"}, {{named("x", "v")}}, "", {}},
        FeedCase{"LfCrLfSplitOverThreeChunks", {"data: a\n", "\r", "\n"}, {{}, {}, {data("a")}}, "", {}},
        // Only one trailing CR is removed from a line, so the finished event keeps the other.
        FeedCase{"CrCrDoesNotEndAnEvent", {"data: a\r\r"}, {{}}, "data: a\r\r", data("a\r")},
        FeedCase{"LfCrFollowedByOtherByteDoesNotEnd", {"data: a\n\rdata: b\n\n"}, {{data("a")}}, "", {}},
        FeedCase{"EventWithTwoDataLines", {"event: x\ndata: 1\ndata: 2\n\n"}, {{named("x", "1\n2")}}, "", {}},
        FeedCase{"LaterEventLineWins", {"event: x\nevent: y\ndata: d\n\n"}, {{named("y", "d")}}, "", {}},
        FeedCase{"EventLineAloneYieldsNothing", {"event: x\n\n"}, {{}}, "", {}},
        FeedCase{"IdRetryAndUnknownFieldsIgnored", {"id: 7\nretry: 10\nfoo: bar\ndata: d\n\n"}, {{data("d")}}, "", {}},
        FeedCase{"CommentBlockIsConsumed", {": keep-alive\n\n"}, {{}}, "", {}},
        FeedCase{"FieldWithoutColonIsEmptyValue", {"data\n\n"}, {{data("")}}, "", {}},
        FeedCase{"NamesThatOnlyStartLikeAFieldAreOthers",
                 {"database: x\nevents: y\nevent\ndata: d\n\n"},
                 {{named("", "d")}},
                 "",
                 {}},
        FeedCase{"EmptyDataValuesCount", {"data:\ndata:\n\n"}, {{data("\n")}}, "", {}},
        FeedCase{"CapitalisedFieldIgnored", {"Data: x\n\n"}, {{}}, "", {}},
        FeedCase{"SpaceAfterColonOptional",
                 {"data:v\n\ndata: v\n\ndata:  v\n\n"},
                 {{data("v"), data("v"), data(" v")}},
                 "",
                 {}},
        FeedCase{"MultibyteCharacterSplit",
                 {"data: " + kEuro.substr(0, 1), kEuro.substr(1) + "\n\n"},
                 {{}, {data(kEuro)}},
                 "",
                 {}},
        FeedCase{"InvalidByteReplaced",
                 {"data: a\xFF"
                  "b\n\n"},
                 {{data("a\xEF\xBF\xBD"
                        "b")}},
                 "",
                 {}},
        // Repair follows the UTF-8 module: one U+FFFD per maximal invalid subpart, in names too.
        FeedCase{"InvalidUtf8InNameAndJoinedData",
                 {"event: \xC0x\ndata: a\xF0\x9F\x98\ndata: \xE2\x82\n\n"},
                 {{named(kReplacement + "x", "a" + kReplacement + "\n" + kReplacement)}},
                 "",
                 {}},
        FeedCase{"EmptyChunkChangesNothing", {"", "data: a", "", "\n\n"}, {{}, {}, {}, {data("a")}}, "", {}},
        FeedCase{"FinishTakesLastEventWithoutLineEnd", {"data: z"}, {{}}, "data: z", data("z")},
        FeedCase{"FinishOnEmptyBufferYieldsNothing", {}, {}, "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SseFeed, ByteByByteEqualsWhole) {
  const std::string body =
      "event: start\r\ndata: {\"a\":1}\r\n\r\n: ping\n\ndata: line one\ndata: line two\n\n"
      "data: " +
      kEuro + kEuro + "\n\nevent: end\ndata: \r\n\r\ndata: tail";
  SseReader whole;
  std::vector<SseEvent> expected = sse_feed(whole, body);
  // Both readers could be wrong in the same way, for instance by yielding nothing, so the count is
  // fixed: start, the joined lines, the euro signs and end. The comment block adds none, and the
  // tail is not finished yet.
  ASSERT_EQ(expected.size(), 4u);

  SseReader bytewise;
  std::vector<SseEvent> got;
  // The view covers a loop variable that lives for one step only, so the reader has to copy what
  // it keeps.
  for (char c : body)
    for (SseEvent& e : sse_feed(bytewise, std::string_view(&c, 1))) got.push_back(std::move(e));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(bytewise.buffer, whole.buffer);
  EXPECT_EQ(sse_finish(bytewise), data("tail"));
}

// Every way of cutting a body into three chunks yields the same events and leaves the same tail:
// event ends (LF LF, LF CR LF) and characters split between chunks at any point.
TEST(SseFeed, AnyCutIntoThreeChunksYieldsTheSameEvents) {
  const std::string body =
      "event: start\r\ndata: {\"a\":1}\r\n\r\n: ping\n\ndata: one\ndata: two\n\rdata: x\n\n"
      "data: " +
      kEuro + "\xF0\x9F\x98\n\r\nevent: end\ndata: \r\n\r\ndata: tail";
  // Written out by hand instead of taken from a single feed, so an error shared by all cuts would
  // show. The line with x is missing because it starts with a CR, and the unfinished character
  // after the euro sign becomes one replacement.
  const std::vector<SseEvent> expected = {named("start", "{\"a\":1}"), data("one\ntwo"), data(kEuro + kReplacement),
                                          named("end", "")};
  const std::string_view whole = body;
  // Both ends run up to the full size and may be equal, so empty chunks are tried in every place
  // as well. A body of n bytes gives (n + 1)(n + 2) / 2 cuts; 2 bytes would give 6.
  for (std::size_t first = 0; first <= body.size(); ++first) {
    for (std::size_t second = first; second <= body.size(); ++second) {
      SseReader reader;
      std::vector<SseEvent> got;
      for (std::string_view chunk : {whole.substr(0, first), whole.substr(first, second - first), whole.substr(second)})
        for (SseEvent& e : sse_feed(reader, chunk)) got.push_back(std::move(e));
      ASSERT_EQ(got, expected) << "cut at " << first << " and " << second;
      ASSERT_EQ(reader.buffer, "data: tail") << "cut at " << first << " and " << second;
    }
  }
}

// The visitor sees events that lie wholly in a chunk as views into that chunk; only an unfinished
// event is copied into the reader, and the event it ends comes from there.
TEST(SseFeed, VisitorReadsCompleteEventsInPlace) {
  struct Seen {
    SseEvent event;
    bool in_chunk;
  };
  std::vector<Seen> seen;
  std::string_view chunk;
  // Tells by address whether a view lies in the current chunk or in other memory. The chunk is
  // captured by reference, so it must be set before each feed whose result is checked.
  auto inside = [&](std::string_view view) {
    return view.data() >= chunk.data() && view.data() + view.size() <= chunk.data() + chunk.size();
  };
  // The text is copied for later comparison, but the place is judged from the view itself, because
  // the copy has an address of its own.
  auto visit = [&](std::string_view data, std::optional<std::string_view> event) {
    SseEvent copy{std::string(data), event ? std::optional<std::string>(*event) : std::nullopt};
    seen.push_back({std::move(copy), inside(data) && (!event || inside(*event))});
  };

  SseReader reader;
  const std::string first = "event: x\ndata: 1\n\ndata: 2\ndata: 3\n\ndata: a";
  chunk = first;
  sse_feed(reader, chunk, visit);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].event, named("x", "1"));
  EXPECT_TRUE(seen[0].in_chunk);
  EXPECT_EQ(seen[1].event, data("2\n3")); // two data lines are joined aside
  EXPECT_EQ(reader.buffer, "data: a");

  // The first two letters complete the event that "data: a" began, so abc comes from the reader's
  // copy, while the event d lies wholly in this chunk and is seen in place.
  const std::string second = "bc\n\ndata: d\n\n";
  chunk = second;
  sse_feed(reader, chunk, visit);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].event, data("abc"));
  EXPECT_FALSE(seen[2].in_chunk);
  EXPECT_EQ(seen[3].event, data("d"));
  EXPECT_TRUE(seen[3].in_chunk);
  EXPECT_EQ(reader.buffer, "");

  // The chunk variable still covers the second text here, so in_chunk has no meaning for this last
  // event and only its content is compared.
  sse_feed(reader, "data: e", visit);
  sse_finish(reader, visit);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[4].event, data("e"));
}

} // namespace
} // namespace velmo
