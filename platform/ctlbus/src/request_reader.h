// Reading one request frame from bytes as they arrive, in pieces of any size. Pure: no socket, no
// log, so the service feeds it from recv and tests and fuzzers feed it from a buffer.
#ifndef CTLBUS_REQUEST_READER_H
#define CTLBUS_REQUEST_READER_H

#include "frame.h"

#include <stdlib.h>

#include <algorithm>

enum class cbus_read {
  more,       // the frame is not whole yet
  whole,      // command and body are complete
  malformed,  // bad magic, command length out of range, a NUL in the command, a subscription with a body
  too_large,  // body over the cap, known from the header alone
  no_memory,  // the body could not be allocated
};

struct cbus_req_reader {
  cbus_req_hdr hdr{};
  size_t got = 0;  // bytes of the frame taken so far
  char command[CBUS_COMMAND_MAX + 1] = {};
  char *body = nullptr;  // malloc'd, body_len + 1 bytes with a NUL after the body
  cbus_read refused = cbus_read::more;  // set once the frame is refused

  cbus_req_reader() = default;
  cbus_req_reader(const cbus_req_reader &) = delete;
  cbus_req_reader &operator=(const cbus_req_reader &) = delete;
  ~cbus_req_reader() { free(body); }
};

constexpr size_t kCbusReqHdr = sizeof(cbus_req_hdr);
static_assert(kCbusReqHdr == 16, "request header");

// Bytes that complete the frame: the header first, then command and body.
inline uint64_t cbus_req_wanted(const cbus_req_reader &r) {
  if (r.got < kCbusReqHdr) return kCbusReqHdr - r.got;
  return kCbusReqHdr + r.hdr.command_len + r.hdr.body_len - r.got;
}

// Takes up to n bytes of the frame from p; bytes past the frame are not taken. *used, when given,
// is the number taken. A refused frame stays refused: later calls take nothing.
inline cbus_read cbus_req_feed(cbus_req_reader &r, const char *p, size_t n, uint64_t max_request,
                               size_t *used = nullptr) {
  const char *start = p;
  if (used) *used = 0;
  if (r.refused != cbus_read::more) return r.refused;
  cbus_read state = cbus_read::more;
  while (n > 0) {
    if (r.got < kCbusReqHdr) {
      size_t take = std::min(n, kCbusReqHdr - r.got);
      memcpy(reinterpret_cast<char *>(&r.hdr) + r.got, p, take);
      r.got += take, p += take, n -= take;
      if (r.got < kCbusReqHdr) break;
      bool request = r.hdr.magic == CBUS_REQ_MAGIC, subscribe = r.hdr.magic == CBUS_SUB_MAGIC;
      if ((!request && !subscribe) || r.hdr.command_len > CBUS_COMMAND_MAX ||
          (request && r.hdr.command_len == 0) || (subscribe && r.hdr.body_len != 0)) {
        state = cbus_read::malformed;
        break;
      }
      if (r.hdr.body_len > max_request) {
        state = cbus_read::too_large;
        break;
      }
      if (r.hdr.body_len) {
        r.body = static_cast<char *>(malloc(r.hdr.body_len + 1));
        if (!r.body) {
          state = cbus_read::no_memory;
          break;
        }
        r.body[r.hdr.body_len] = '\0';
      }
      continue;
    }
    size_t off = r.got - kCbusReqHdr, clen = r.hdr.command_len;
    size_t take = std::min<uint64_t>(n, cbus_req_wanted(r));
    if (take == 0) break;
    if (off < clen) {
      take = std::min(take, clen - off);
      memcpy(r.command + off, p, take);
    } else {
      memcpy(r.body + (off - clen), p, take);
    }
    r.got += take, p += take, n -= take;
  }
  if (used) *used = size_t(p - start);
  if (state == cbus_read::more && r.got >= kCbusReqHdr && cbus_req_wanted(r) == 0)
    state = memchr(r.command, '\0', r.hdr.command_len) ? cbus_read::malformed : cbus_read::whole;
  if (state != cbus_read::more && state != cbus_read::whole) r.refused = state;
  return state;
}

#endif
