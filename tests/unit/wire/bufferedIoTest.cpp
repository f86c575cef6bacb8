/*
 * Checks the buffering rules of BufferedReader and BufferedWriter against a FakeStream that counts
 * reads and records writes. The reader tests cover how peek, readLine, fill and takeBuffered share
 * one buffer and how the read limit stops a fill; the writer test covers when bytes leave the
 * buffer. The read and write counts matter as much as the data, since they show when the stream is
 * touched.
 */
#include <gtest/gtest.h>

#include "fakeStream.h"
#include "upstream/wire/bufferedReader.h"
#include "upstream/wire/bufferedWriter.h"

namespace quorvia {
namespace {

using test::FakeStream;
using test::runCo;

TEST(BufferedReader, PeekGathersPiecesAndKeepsThem) {
  asio::io_context io;
  auto fake = std::make_shared<FakeStream>(io.get_executor());
  fake->script({"HTTP/1.", "1 408 Req", "uest Timeout\r\n"});
  BufferedReader r(fake);
  auto p = runCo(io, r.peek(12));
  ASSERT_TRUE(p);
  // Asking for 12 bytes returns all 16 that are buffered: the first piece has 7, too few, and the
  // second adds 9. The count is a minimum, not a length.
  EXPECT_EQ(std::string(p->data(), p->size()), "HTTP/1.1 408 Req");
  EXPECT_EQ(fake->readCalls, 2);
  auto line = runCo(io, r.readLine());
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "HTTP/1.1 408 Request Timeout");
  // The line was complete without another read, so the end of the stream has not been noticed yet.
  // Only the next peek finds it.
  EXPECT_FALSE(r.eofSeen());
  auto end = runCo(io, r.peek(1));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), ErrorKind::Eof);
  EXPECT_TRUE(r.eofSeen());
}

TEST(BufferedReader, PeekBeyondTheEndKeepsWhatArrived) {
  asio::io_context io;
  auto fake = std::make_shared<FakeStream>(io.get_executor());
  fake->script({"HTTP/1.1"});
  BufferedReader r(fake);
  auto p = runCo(io, r.peek(12));
  ASSERT_FALSE(p);
  // A failed peek must not lose data: the 8 bytes that did arrive stay buffered.
  EXPECT_EQ(std::string(r.buffered().data(), r.buffered().size()), "HTTP/1.1");
}

TEST(BufferedReader, HandOffTakesEverythingBuffered) {
  asio::io_context io;
  auto fake = std::make_shared<FakeStream>(io.get_executor());
  fake->script({"HTTP/1.1 101 Switching Protocols\r\n\r\n\x81\x05hello", "later"});
  BufferedReader r(fake);
  ASSERT_TRUE(runCo(io, r.readLine()));
  ASSERT_TRUE(runCo(io, r.readLine()));
  // The two lines read above consume the head. What is left of the first piece comes out whole,
  // and "later" is not fetched for it.
  EXPECT_EQ(r.takeBuffered(), "\x81\x05hello");
  EXPECT_EQ(r.bufferedSize(), 0u);
  EXPECT_EQ(r.takeBuffered(), "");
}

TEST(BufferedReader, ReadLimitStopsReadingAtTheBudget) {
  asio::io_context io;
  auto fake = std::make_shared<FakeStream>(io.get_executor());
  fake->script({std::string(100, 'a')});
  BufferedReader r(fake);
  r.setReadLimit(30);
  auto n = runCo(io, r.fill());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 30u);
  // With the budget of 30 used up, fill fails without asking the stream, so the read count stays
  // at 1.
  auto over = runCo(io, r.fill());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), BufferedReader::kReadLimitExceeded);
  EXPECT_EQ(fake->readCalls, 1);
  // Lifting the limit makes the reader usable again, and the other 70 bytes of the piece arrive.
  r.setReadLimit(-1);
  EXPECT_TRUE(runCo(io, r.fill()));
  EXPECT_EQ(r.bufferedSize(), 100u);
}

TEST(BufferedWriter, BuffersUntilFullOrFlushed) {
  asio::io_context io;
  auto fake = std::make_shared<FakeStream>(io.get_executor());
  BufferedWriter w(fake, 8);
  ASSERT_TRUE(runCo(io, w.writeString("abc")));
  EXPECT_TRUE(fake->writes.empty());
  // Counts bytes handed to the stream, so the three buffered ones are not included.
  EXPECT_EQ(w.bytesWritten(), 0u);
  ASSERT_TRUE(runCo(io, w.writeString("defghij")));  // fills the buffer once
  EXPECT_EQ(fake->writes, std::vector<std::string>{"abcdefgh"});
  // Sends the "ij" left over from ten bytes in a buffer of eight, so the large write below starts
  // with an empty buffer.
  ASSERT_TRUE(runCo(io, w.flush()));
  ASSERT_TRUE(runCo(io, w.writeString(std::string(20, 'x'))));  // large: straight through
  EXPECT_EQ(fake->writes, (std::vector<std::string>{"abcdefgh", "ij", std::string(20, 'x')}));
  // The sum of the three writes: 8, 2 and 20.
  EXPECT_EQ(w.bytesWritten(), 30u);
}

}  // namespace
}  // namespace quorvia
