// Writes made of pieces on a detached answer: shared bytes go out as they are held,
// between the stream's own, as one chunk of the joined bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "http/response_writer.h"
#include "http/server.h"
#include "support.h"

namespace zelvoh::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RunningServer;

// The pieces of every write, their joined bytes, and the chunk they make.
struct piecesCase {
  const char* name;
  std::vector<WritePiece> pieces;
};

std::string joinedPieces(const std::vector<WritePiece>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p.shared ? *p.shared : std::string(p.own);
  return out;
}

std::string chunkOf(const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return size + body + "\r\n";
}

TEST(StreamPieces, SharedBytesGoOutBetweenTheStreamsOwnAsOneChunk) {
  auto big = std::make_shared<const std::string>([] {
    std::string s(300 << 10, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = char('a' + i % 26);
    return s;
  }());
  auto small = std::make_shared<const std::string>("xyz");
  const std::vector<piecesCase> cases = {
      {"own only", {{"data: 1 ", nullptr}, {"x ply\n\n", nullptr}}},
      {"shared only", {{{}, small}}},
      {"own around shared", {{"data: 2 ", nullptr}, {{}, big}, {"\n\n", nullptr}}},
      {"two shared in a row", {{{}, small}, {{}, big}, {"!", nullptr}}},
      {"empty pieces", {{"", nullptr}, {{}, small}, {"", nullptr}}},
  };
  std::mutex mu;
  std::vector<std::shared_ptr<ResponseStream>> streams;
  RunningServer server([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    auto stream = w.Detach(8 << 20);
    ASSERT_TRUE(stream);
    {
      std::lock_guard lock(mu);
      streams.push_back(stream);
    }
    stream->Send("");  // the head: the peer that reads it finds the stream held
  });
  // Two peers share the same bytes. Neither reads before every write is queued, and the
  // second has a buffer smaller than what is sent: its pieces leave the queue in
  // partial writes as it reads.
  RawConnection fast(server.Port()), slow(server.Port());
  int buffer = 128 << 10;
  ::setsockopt(slow.Fd(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  fast.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(fast.ReadUntil("\r\n\r\n").find("200 OK"), std::string::npos);
  slow.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(slow.ReadUntil("\r\n\r\n").find("200 OK"), std::string::npos);
  std::vector<std::shared_ptr<ResponseStream>> held;
  {
    std::lock_guard lock(mu);
    held = streams;
  }
  ASSERT_EQ(held.size(), 2u);
  const long baseline = big.use_count();  // the cases' own
  std::string expected;
  for (const auto& c : cases) {
    for (auto& s : held) EXPECT_TRUE(s->SendPieces(c.pieces)) << c.name;
    expected += chunkOf(joinedPieces(c.pieces));
  }
  for (auto& s : held) EXPECT_TRUE(s->Send("tail"));
  expected += chunkOf("tail");
  for (auto& s : held) s->Close();
  expected += "0\r\n\r\n";
  for (auto* peer : {&fast, &slow}) {
    std::string got = peer->ReadUntil("0\r\n\r\n");
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
  }
  // Written and dropped: the queues kept no hold of the shared bytes.
  held.clear();
  {
    std::lock_guard lock(mu);
    streams.clear();
  }
  for (int i = 0; i < 500 && big.use_count() > baseline; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(big.use_count(), baseline);
}

TEST(StreamPieces, AWriteOfPiecesPastTheBoundCutsThePeerOff) {
  std::atomic<bool> cut{false}, sent{false};
  RunningServer server([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    auto stream = w.Detach(64 << 10);
    ASSERT_TRUE(stream);
    auto large = std::make_shared<const std::string>(100 << 10, 'z');
    std::vector<WritePiece> pieces{{"data: ", nullptr}, {{}, large}, {"\n\n", nullptr}};
    cut = !stream->SendPieces(pieces);
    EXPECT_TRUE(stream->Ended());
    sent = true;
  });
  RawConnection peer(server.Port());
  peer.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(peer.Closed());
  // The connection may close before the handler's call returns.
  for (int i = 0; i < 1000 && !sent; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(sent.load());
  EXPECT_TRUE(cut.load());
}

}  // namespace
}  // namespace zelvoh::http
