// The bus's request frame reader on buffers: one table of frames, each fed whole and byte by byte.
#include <gtest/gtest.h>
#include <request_reader.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace {

// Copies the struct's own memory, so the bytes have this machine's byte order and layout. The
// lengths are written as given, even when they do not match what follows, which is how the refused
// cases are built.
std::string header(uint32_t magic, uint32_t command_len, uint64_t body_len) {
  const cbus_req_hdr h{magic, command_len, body_len};
  return std::string(reinterpret_cast<const char *>(&h), sizeof h);
}

// Takes both lengths from the strings, so a NUL inside the command is counted and sent like any
// other byte.
std::string frame(const std::string &command, const std::string &body) {
  return header(CBUS_REQ_MAGIC, uint32_t(command.size()), body.size()) + command + body;
}

constexpr uint64_t kCap = 64;

struct reader_case {
  const char *label;
  std::string bytes;
  cbus_read outcome;
  // For a refused length or magic this is 16, the header alone. The NUL case takes all 21 bytes
  // (16 + 4 + 1), since that refusal comes only once the body is in.
  size_t taken;  // bytes of the input the reader takes
  // Null where the command is not compared.
  const char *command;
  std::string body;
};

const reader_case kCases[] = {
    {"command and body", frame("echo", "hello"), cbus_read::whole, 25, "echo", "hello"},
    {"no body", frame("help", ""), cbus_read::whole, 20, "help", ""},
    {"bytes past the frame", frame("x", "ab") + "more", cbus_read::whole, 19, "x", "ab"},
    {"longest command", frame(std::string(255, 'c'), ""), cbus_read::whole, 271, nullptr, ""},
    {"body at the cap", frame("x", std::string(kCap, 'b')), cbus_read::whole, 17 + kCap, "x",
     std::string(kCap, 'b')},
    {"half a header", frame("echo", "").substr(0, 9), cbus_read::more, 9, nullptr, ""},
    {"half a body", frame("echo", "hello").substr(0, 22), cbus_read::more, 22, nullptr, ""},
    {"bad magic", header(0x12345678u, 4, 0) + "echo", cbus_read::malformed, 16, nullptr, ""},
    {"empty command", header(CBUS_REQ_MAGIC, 0, 0), cbus_read::malformed, 16, nullptr, ""},
    {"command too long", header(CBUS_REQ_MAGIC, 256, 0) + std::string(256, 'c'),
     cbus_read::malformed, 16, nullptr, ""},
    {"NUL in the command", frame(std::string("ec\0o", 4), "b"), cbus_read::malformed, 21, nullptr, ""},
    {"body over the cap", header(CBUS_REQ_MAGIC, 1, kCap + 1) + "x", cbus_read::too_large, 16,
     nullptr, ""},
    {"huge body length", header(CBUS_REQ_MAGIC, 1, ~uint64_t(0)) + "x", cbus_read::too_large, 16,
     nullptr, ""},
};

// Stops at the first outcome other than more, so bytes past a whole frame stay unread: 19 of 23 in
// that case. The piece must not be 0, or the loop would never advance.
cbus_read feed_in_pieces(cbus_req_reader &r, const std::string &bytes, size_t piece, size_t &taken) {
  cbus_read state = cbus_read::more;
  taken = 0;
  while (taken < bytes.size() && state == cbus_read::more) {
    size_t used = 0;
    // The reader reports what it took in this call alone, hence the running sum.
    state = cbus_req_feed(r, bytes.data() + taken, std::min(piece, bytes.size() - taken), kCap, &used);
    taken += used;
  }
  return state;
}

class FrameReader : public ::testing::TestWithParam<reader_case> {};

TEST_P(FrameReader, GivesTheSameOutcomeWholeAndByteByByte) {
  const reader_case &c = GetParam();
  // Pieces of 7 straddle the parts of a frame: the third covers bytes 14 to 20, across the
  // header's end at 16.
  for (size_t piece : {c.bytes.size(), size_t(1), size_t(7)}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    // A new reader for each size, as it keeps its progress between calls.
    cbus_req_reader r;
    size_t taken = 0;
    EXPECT_EQ(feed_in_pieces(r, c.bytes, piece, taken), c.outcome);
    EXPECT_EQ(taken, c.taken);
    if (c.outcome != cbus_read::whole) continue;
    if (c.command) {
      EXPECT_STREQ(r.command, c.command);
    }
    EXPECT_EQ(r.hdr.body_len, c.body.size());
    if (c.body.empty()) {
      EXPECT_EQ(r.body, nullptr);
    } else {
      ASSERT_NE(r.body, nullptr);
      EXPECT_EQ(std::string(r.body, c.body.size()), c.body);
      // The terminator lies one past body_len, which does not count it.
      EXPECT_EQ(r.body[c.body.size()], '\0');
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameReader, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<reader_case> &p) {
                           // Test names may hold only letters, digits and underscores, so "half a
                           // body" becomes half_a_body. Labels must stay distinct after this.
                           std::string name;
                           for (const char *s = p.param.label; *s; ++s)
                             name += std::isalnum(static_cast<unsigned char>(*s)) ? *s : '_';
                           return name;
                         });

TEST(FrameReaderRefusal, ARefusedFrameTakesNothingMore) {
  cbus_req_reader r;
  const std::string bad = header(CBUS_REQ_MAGIC, 300, 0) + std::string(300, 'c');
  size_t used = 0;
  // Exactly the header is fed, so the refusal rests on the length 300 alone, over the longest
  // allowed 255.
  ASSERT_EQ(cbus_req_feed(r, bad.data(), 16, kCap, &used), cbus_read::malformed);
  // The command length is past the reader's buffer: nothing of it may be copied.
  EXPECT_EQ(cbus_req_feed(r, bad.data() + 16, bad.size() - 16, kCap, &used), cbus_read::malformed);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(r.got, 16u);
}

}  // namespace
