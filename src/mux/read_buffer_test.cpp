#include "mux/read_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/end_of_stream.h"
#include "transport/byte_conn.h"

namespace whk {
namespace {

// Bytes numbered by position, so that any byte out of place shows.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  return bytes;
}

// Reads of every size class (below the buffer, exactly it, above it) come back in order
// whatever pieces the writer sent, including the bytes a large read takes in beyond its own
// end; the end of the stream is reported once everything was read, and mid-read as unexpected.
TEST(MuxReadBuffer, ReadsComeBackInOrderAcrossLargeAndSmallReads) {
  const std::vector<size_t> reads = {12, 16384, 12, 5000, 3, 4096, 12, 70000, 1, 4095, 12, 9000};
  size_t total = 0;
  for (size_t n : reads) total += n;
  const std::string sent = Pattern(total);
  for (const size_t piece : {size_t{1}, size_t{12}, size_t{4100}, size_t{16396}, total}) {
    auto conns = SocketPairConns();
    ASSERT_TRUE(conns.ok());
    std::thread writer([&, piece] {
      for (size_t at = 0; at < sent.size(); at += piece) {
        const size_t n = std::min(piece, sent.size() - at);
        ASSERT_FALSE(WriteFull(*conns->first, sent.data() + at, n));
      }
      conns->first->Close();
    });
    MuxReadBuffer in(*conns->second);
    std::string got;
    for (size_t n : reads) {
      std::string part(n, '\0');
      ASSERT_FALSE(in.ReadFull(part.data(), n)) << "piece " << piece;
      got += part;
    }
    EXPECT_EQ(got, sent) << "piece " << piece;
    EXPECT_FALSE(in.HasBuffered());
    char more;
    EXPECT_TRUE(IsEndOfStream(in.ReadFull(&more, 1))) << "piece " << piece;
    writer.join();
  }

  // The stream ends inside a large read.
  auto conns = SocketPairConns();
  ASSERT_TRUE(conns.ok());
  ASSERT_FALSE(WriteFull(*conns->first, sent.data(), 6000));
  conns->first->Close();
  MuxReadBuffer in(*conns->second);
  std::string part(8000, '\0');
  const Error cut = in.ReadFull(part.data(), part.size());
  EXPECT_TRUE(cut);
  EXPECT_FALSE(IsEndOfStream(cut)) << cut.text();
}

}  // namespace
}  // namespace whk
