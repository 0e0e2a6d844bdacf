// The buffered reader and writer between the codec and a stream.
#include "rpc/byte_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace whk {
namespace {

// Keeps each Write call as its own element, so the tests can check where the writer splits its
// output as well as the bytes. After Fail() it records nothing more, but earlier elements stay.
class RecordingSink final : public ByteSink {
 public:
  Error Write(std::string_view data) override {
    if (fail_) return Error::New("write: broken pipe");
    writes.emplace_back(data);
    return Error();
  }
  void Fail() { fail_ = true; }
  std::vector<std::string> writes;

 private:
  bool fail_ = false;
};

TEST(SourceReader, ReadsExactCountsAcrossShortReadsAndReportsTheEnd) {
  for (size_t chunk : {1, 3, 4096}) {
    // A buffer of 1 sends every read straight to the caller's memory, and one of 4096 takes every
    // read here through the buffer. With 5, the 20-byte read starts directly and can finish
    // through the buffer once fewer than 5 bytes remain.
    for (size_t buffer : {1, 5, 4096}) {
      MemorySource source("abcdefghijklmnopqrstuvwxyz", chunk);
      SourceReader reader(source, buffer);
      char out[20];
      Result<size_t> got = reader.ReadFull(out, 3);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(std::string(out, *got), "abc");
      got = reader.ReadFull(out, 20);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(std::string(out, *got), "defghijklmnopqrstuvw");
      // 3 + 20 letters are gone, so 3 of the 26 are left for a request of 10.
      got = reader.ReadFull(out, 10);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(std::string(out, *got), "xyz");  // short: the stream ended
      got = reader.ReadFull(out, 1);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, 0u);
    }
  }
}

TEST(SourceReader, SourceFailureIsReturnedAgain) {
  class Failing final : public ByteSource {
   public:
    Result<size_t> Read(char*, size_t) override {
      ++calls;
      return Error::New("stream reset");
    }
    int calls = 0;
  } source;
  SourceReader reader(source);
  char c;
  EXPECT_EQ(reader.ReadFull(&c, 1).error().text(), "stream reset");
  EXPECT_EQ(reader.ReadFull(&c, 1).error().text(), "stream reset");
  // The second error came from the reader's kept failure, without another call to the source.
  EXPECT_EQ(source.calls, 1);
}

TEST(BufferedWriter, GathersUntilFullOrFlushed) {
  RecordingSink sink;
  BufferedWriter writer(sink, 8);
  ASSERT_FALSE(writer.Write("abc"));
  ASSERT_FALSE(writer.Write("def"));
  EXPECT_TRUE(sink.writes.empty());
  // Six bytes are waiting, so "gh" fills the buffer of 8 and "ij" stays for the Flush.
  ASSERT_FALSE(writer.Write("ghij"));  // fills the buffer: "abcdefgh" leaves
  EXPECT_EQ(sink.writes, (std::vector<std::string>{"abcdefgh"}));
  ASSERT_FALSE(writer.Flush());
  ASSERT_FALSE(writer.Flush());  // nothing buffered: no write
  EXPECT_EQ(sink.writes, (std::vector<std::string>{"abcdefgh", "ij"}));
  sink.writes.clear();
  // 17 bytes against a capacity of 8: the sink gets them in one call, not in pieces of 8.
  ASSERT_FALSE(writer.Write("0123456789abcdefg"));  // larger than the buffer, buffer empty
  EXPECT_EQ(sink.writes, (std::vector<std::string>{"0123456789abcdefg"}));
  EXPECT_EQ(writer.buffered(), 0u);
}

TEST(BufferedWriter, SinkFailureIsKept) {
  RecordingSink sink;
  BufferedWriter writer(sink, 4);
  ASSERT_FALSE(writer.Write("ab"));
  sink.Fail();
  EXPECT_EQ(writer.Flush().text(), "write: broken pipe");
  // One byte would fit in the buffer, yet Write fails at once, as the kept failure is checked
  // first.
  EXPECT_EQ(writer.Write("x").text(), "write: broken pipe");
  EXPECT_EQ(writer.Flush().text(), "write: broken pipe");
}

}  // namespace
}  // namespace whk
