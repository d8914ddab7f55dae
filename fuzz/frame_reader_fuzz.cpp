// The bus's request frame reader on a buffer. The first byte sets the size of the pieces the rest
// is fed in, as recv might hand them over; the outcome must not depend on it.
#include <request_reader.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t kCap = 1u << 16;  // small, so that over-cap bodies are reached

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "frame reader: %s\n", what);
  abort();
}

// Feeds p in pieces of `piece` bytes until the reader is done or the bytes run out.
cbus_read feed(cbus_req_reader &r, const char *p, size_t n, size_t piece, size_t &taken) {
  cbus_read state = cbus_read::more;
  taken = 0;
  while (taken < n && state == cbus_read::more) {
    size_t used = 0;
    const size_t len = n - taken < piece ? n - taken : piece;
    state = cbus_req_feed(r, p + taken, len, kCap, &used);
    if (used > len) fail("took more than it was given");
    if (state == cbus_read::more && used != len) fail("left bytes of an unfinished frame");
    taken += used;
  }
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return -1;
  const size_t piece = size_t(data[0] % 32) + 1;
  const char *p = reinterpret_cast<const char *>(data) + 1;
  const size_t n = size - 1;

  cbus_req_reader whole_read, piecewise;
  size_t taken_whole = 0, taken_pieces = 0;
  const cbus_read a = feed(whole_read, p, n, n ? n : 1, taken_whole);
  const cbus_read b = feed(piecewise, p, n, piece, taken_pieces);
  if (a != b) fail("outcome depends on the pieces");

  if (a == cbus_read::whole) {
    const cbus_req_hdr &h = whole_read.hdr;
    const bool request = h.magic == CBUS_REQ_MAGIC, subscribe = h.magic == CBUS_SUB_MAGIC;
    if ((!request && !subscribe) || h.command_len > CBUS_COMMAND_MAX || (request && h.command_len < 1) ||
        (subscribe && h.body_len != 0))
      fail("whole frame with a bad header");
    if (h.body_len > kCap) fail("whole frame over the cap");
    const size_t frame_len = kCbusReqHdr + h.command_len + h.body_len;
    if (taken_whole != frame_len || taken_pieces != frame_len) fail("took bytes past the frame");
    if (memchr(whole_read.command, '\0', h.command_len)) fail("NUL in a whole command");
    if (memcmp(whole_read.command, p + kCbusReqHdr, h.command_len) != 0) fail("command differs");
    if (strcmp(whole_read.command, piecewise.command) != 0) fail("pieces changed the command");
    if (h.body_len) {
      if (!whole_read.body || whole_read.body[h.body_len] != '\0') fail("body not NUL-terminated");
      if (memcmp(whole_read.body, p + kCbusReqHdr + h.command_len, h.body_len) != 0 ||
          memcmp(piecewise.body, whole_read.body, h.body_len) != 0)
        fail("body differs");
    } else if (whole_read.body) {
      fail("body for a frame without one");
    }
  } else if (a == cbus_read::more) {
    if (taken_whole != n) fail("an unfinished frame left bytes");
  }
  // A refused or finished frame takes nothing further.
  if (a != cbus_read::more) {
    size_t used = 1;
    const cbus_read again = cbus_req_feed(whole_read, p, n, kCap, &used);
    if (used != 0 || (a != cbus_read::whole && again != a)) fail("a finished frame took more");
  }
  return 0;
}
