// Who may connect (peer credentials and the group setting) and how many connections each holds.
#include "service_internal.h"

#include <velto/paths.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace cbusd {

bool in_groups(int fd, gid_t want) {
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t len = socklen_t(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      for (size_t i = 0; i < len / sizeof(gid_t); ++i)
        if (groups[i] == want) return true;
      return false;
    }
    if (errno != ERANGE || len <= groups.size() * sizeof(gid_t)) return false;
    groups.resize(len / sizeof(gid_t) + 1);
  }
}

bool peer_allowed(const cbus_service *svc, int fd, const ucred &cr) {
  if (cr.uid == 0 || cr.uid == svc->owner) return true;
  if (!svc->has_group) return false;
  return cr.gid == svc->group || in_groups(fd, svc->group);
}

// The group setting: the first word of /etc/ctlbus/<service>.group, a group name or number.
void read_group(cbus_service *svc) {
  std::string file = std::string(VELTO_PATH("/etc/ctlbus/")) + svc->name + ".group";
  // Non-blocking, so that a FIFO there cannot hold the start.
  int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) log_line(svc, "%s: %s, no group allowed", file.c_str(), strerror(errno));
    return;
  }
  // It widens access, so only root may be able to change it.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    log_line(svc, "%s is not a regular file owned by root and writable by root alone, no group allowed",
             file.c_str());
    close(fd);
    return;
  }
  FILE *f = fdopen(fd, "r");
  if (!f) {
    close(fd);
    log_line(svc, "%s: %s, no group allowed", file.c_str(), strerror(errno));
    return;
  }
  char word[256] = {};
  int got_word = fscanf(f, "%255s", word);
  fclose(f);
  if (got_word != 1) {
    log_line(svc, "%s names no group, no group allowed", file.c_str());
    return;
  }
  group grp, *found = nullptr;
  std::vector<char> buf(16384);
  if (getgrnam_r(word, &grp, buf.data(), buf.size(), &found) == 0 && found) {
    svc->group = found->gr_gid;
    svc->has_group = true;
    return;
  }
  char *end = nullptr;
  errno = 0;
  unsigned long id = strtoul(word, &end, 10);
  if (word[0] >= '0' && word[0] <= '9' && *end == '\0' && errno == 0 && id < gid_t(-1)) {
    svc->group = gid_t(id);
    svc->has_group = true;
    return;
  }
  log_line(svc, "%s: unknown group '%s', no group allowed", file.c_str(), word);
}

// Connection slots. Root only counts against max_connections; any other uid also against its own
// cap and against the slots that are not kept for root, so one peer cannot take what others need.
int root_reserve(const cbus_limits &lim) { return lim.max_connections / 16; }

void log_busy(cbus_service *svc) {
  int64_t now = now_ns(), last = svc->busy_logged.load(std::memory_order_relaxed);
  if (now - last < 1000000000 || !svc->busy_logged.compare_exchange_strong(last, now)) return;
  log_line(svc, "%d connections open, the limit: refusing more", svc->limits.max_connections);
}

// A refusal of uid over its cap is logged once per burst: when it follows a second without one,
// and once a minute while refusals go on.
void log_peer_refused(cbus_service *svc, uid_t uid, cbus_service::peer_slots &p) {
  int64_t now = now_ns();
  bool burst = now - p.last_refused >= 1000000000;
  p.last_refused = now;
  if (!burst && now - p.last_logged < 60000000000) return;
  p.last_logged = now;
  log_line(svc, "uid %u holds %d connections, its limit: refusing more", unsigned(uid), p.held);
}

// Takes a slot for a connection of uid; false, with the reason a refusal gives, when it is over a cap.
bool take_slot(cbus_service *svc, uid_t uid, char *reason, size_t size) {
  const cbus_limits &lim = svc->limits;
  if (svc->open_conns.fetch_add(1, std::memory_order_relaxed) >= lim.max_connections) {
    svc->open_conns.fetch_sub(1, std::memory_order_relaxed);
    log_busy(svc);
    snprintf(reason, size, "too many connections");
    return false;
  }
  if (uid == 0) return true;
  std::lock_guard<std::mutex> hold(svc->peers_mu);
  auto it = svc->peers.find(uid);
  if (it != svc->peers.end() && it->second.held >= lim.max_connections_per_uid) {
    svc->open_conns.fetch_sub(1, std::memory_order_relaxed);
    log_peer_refused(svc, uid, it->second);
    snprintf(reason, size, "too many connections of uid %u", unsigned(uid));
    return false;
  }
  if (svc->peer_conns >= lim.max_connections - root_reserve(lim)) {
    svc->open_conns.fetch_sub(1, std::memory_order_relaxed);
    log_busy(svc);
    snprintf(reason, size, "too many connections");
    return false;
  }
  svc->peers[uid].held++;
  svc->peer_conns++;
  return true;
}

// A slot taken whatever the caps: a reply being sent was already let in.
void hold_slot(cbus_service *svc, uid_t uid) {
  svc->open_conns.fetch_add(1, std::memory_order_relaxed);
  if (uid == 0) return;
  std::lock_guard<std::mutex> hold(svc->peers_mu);
  svc->peers[uid].held++;
  svc->peer_conns++;
}

void give_slot(cbus_service *svc, uid_t uid) {
  svc->open_conns.fetch_sub(1, std::memory_order_relaxed);
  if (uid == 0) return;
  std::lock_guard<std::mutex> hold(svc->peers_mu);
  auto it = svc->peers.find(uid);
  if (it == svc->peers.end()) return;
  svc->peer_conns--;
  if (--it->second.held == 0) svc->peers.erase(it);
}

}  // namespace cbusd
