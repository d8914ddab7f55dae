// Who may connect (peer credentials and the group setting) and how many connections each holds.
#include "service_internal.h"

#include <velto/heap.h>
#include <velto/paths.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace velto::bus {

namespace {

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

}  // namespace

bool peer_allowed(const cbus_service *svc, int fd, const ucred &cr) {
  if (cr.uid == 0 || cr.uid == svc->owner) return true;
  if (!svc->has_group) return false;
  return cr.gid == svc->group || in_groups(fd, svc->group);
}

namespace {

// Only root may be able to change what widens access: a folder or file that root owns and that
// neither its group nor others may write.
bool root_alone(const struct stat &st) { return st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH)); }

// The folder of the group setting, opened one component at a time from the staging root down
// without following a link, each one checked as sshd's StrictModes does: otherwise whoever may
// change a component could put any file in its place. -1 when it is missing (errno ENOENT) or
// refused (logged).
int open_group_folder(const cbus_service *svc) {
  std::string path = VELTO_ROOT[0] ? VELTO_ROOT : "/";
  int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (const char *name : {"", "etc", "ctlbus"}) {
    if (*name) {
      path += (path.back() == '/' ? "" : "/") + std::string(name);
      int next = fd < 0 ? -1 : openat(fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int err = errno;
      if (fd >= 0) close(fd);
      fd = next;
      errno = err;
    }
    struct stat st;
    if (fd < 0 && errno == ENOENT) return -1;
    if (fd < 0 && errno != ENOTDIR && errno != ELOOP) {
      log_line(svc, "%s: %s, no group allowed", path.c_str(), strerror(errno));
      return -1;
    }
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !root_alone(st)) {
      log_line(svc, "%s is not a folder owned by root and writable by root alone, no group allowed", path.c_str());
      if (fd >= 0) close(fd);
      errno = EPERM;
      return -1;
    }
  }
  return fd;
}

}  // namespace

// The group setting: the first word of /etc/ctlbus/<service>.group, a group name or number.
void read_group(cbus_service *svc) {
  std::string file = std::string(VELTO_PATH("/etc/ctlbus/")) + svc->name + ".group";
  int dir = open_group_folder(svc);
  if (dir < 0) return;
  // Not through a link, and non-blocking, so that a FIFO there cannot hold the start.
  int fd = openat(dir, (svc->name + ".group").c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  int err = errno;
  close(dir);
  if (fd < 0 && err == ENOENT) return;
  if (fd < 0 && err != ELOOP) {
    log_line(svc, "%s: %s, no group allowed", file.c_str(), strerror(err));
    return;
  }
  // It widens access, so only root may be able to change it.
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !root_alone(st)) {
    log_line(svc, "%s is not a regular file owned by root and writable by root alone, no group allowed",
             file.c_str());
    if (fd >= 0) close(fd);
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

namespace {

// Connection slots. Root only counts against max_connections and its process's cap; any other uid
// also against its own cap and against the slots that are not kept for root, so one peer cannot
// take what others need. The process cap holds for root too: on an appliance nearly every client
// is root, and by default it is below the root reserve, so one process never takes all of that.
int root_reserve(const cbus_limits &lim) { return lim.max_connections / 16; }

}  // namespace

void log_busy(cbus_service *svc) {
  int64_t now = now_ns(), last = svc->busy_logged.load(std::memory_order_relaxed);
  if (now - last < 1000000000 || !svc->busy_logged.compare_exchange_strong(last, now)) return;
  log_line(svc, "%d connections open, the limit: refusing more", svc->limits.max_connections);
}

namespace {

// Whether a refusal is to be logged: when it follows a second without one, and once a minute while
// refusals go on.
bool burst_starts(cbus_service::burst_log &b) {
  int64_t now = now_ns();
  bool burst = now - b.last_refused >= 1000000000;
  b.last_refused = now;
  if (!burst && now - b.last_logged < 60000000000) return false;
  b.last_logged = now;
  return true;
}

// Under peers_mu: an entry that holds nothing any more goes.
template <class Map>
void drop_if_empty(Map &m, typename Map::iterator it) {
  if (it != m.end() && it->second.held == 0 && it->second.unsent == 0) m.erase(it);
}

// Under peers_mu: the slot (and bytes) counted for uid and pid.
void count_slot(cbus_service *svc, uid_t uid, pid_t pid, uint64_t unsent) {
  auto &proc = svc->procs[pid];
  proc.held++;
  if (uid != 0) {
    auto &peer = svc->peers[uid];
    peer.held++;
    peer.unsent += unsent;
    svc->peer_conns++;
  }
  svc->unsent += unsent;
  svc->unsent_peak = std::max(svc->unsent_peak, svc->unsent);
}

// Under peers_mu: false, with the refusal's reason, when unsent more bytes would pass a cap.
bool unsent_fits(cbus_service *svc, uid_t uid, uint64_t unsent, char *reason, size_t size) {
  const cbus_limits &lim = svc->limits;
  if (unsent > lim.max_unsent_bytes || svc->unsent > lim.max_unsent_bytes - unsent) {
    int64_t now = now_ns(), last = svc->unsent_logged.load(std::memory_order_relaxed);
    if (now - last >= 1000000000 && svc->unsent_logged.compare_exchange_strong(last, now))
      log_line(svc, "replies of %llu bytes are waiting, the limit: refusing more",
               (unsigned long long)svc->unsent);
    snprintf(reason, size, "too many reply bytes waiting");
    return false;
  }
  if (uid == 0) return true;
  auto it = svc->peers.find(uid);
  uint64_t held = it == svc->peers.end() ? 0 : it->second.unsent;
  if (unsent > lim.max_unsent_bytes_per_uid || held > lim.max_unsent_bytes_per_uid - unsent) {
    if (burst_starts(svc->peers[uid].bytes_log))
      log_line(svc, "uid %u has %llu bytes of replies waiting, its limit: refusing more", unsigned(uid),
               (unsigned long long)held);
    snprintf(reason, size, "too many reply bytes waiting for uid %u", unsigned(uid));
    return false;
  }
  return true;
}

// Under peers_mu: whether the process or uid `id` holds its cap of connections; if so the refusal
// is logged once per burst and its reason set.
template <class Map>
bool at_cap(cbus_service *svc, Map &m, typename Map::key_type id, int cap, const char *who, const char *of,
            char *reason, size_t size) {
  auto it = m.find(id);
  if (it == m.end() || it->second.held < cap) return false;
  if (burst_starts(it->second.slots_log))
    log_line(svc, "%s %lld holds %d connections, its limit: refusing more", who, (long long)id, it->second.held);
  snprintf(reason, size, "too many connections of %s %lld", of, (long long)id);
  return true;
}

}  // namespace

// Takes a slot for a connection of uid and pid; false, with the reason a refusal gives, when it is
// over a cap.
bool take_slot(cbus_service *svc, uid_t uid, pid_t pid, char *reason, size_t size) {
  const cbus_limits &lim = svc->limits;
  const int before = svc->open_conns.fetch_add(1, std::memory_order_relaxed);
  if (before >= lim.max_connections) {
    svc->open_conns.fetch_sub(1, std::memory_order_relaxed);
    log_busy(svc);
    snprintf(reason, size, "too many connections");
    return false;
  }
  // Once the service is into the slots kept for root, a process may hold at most half as many as
  // those, so that no one process takes all of them either.
  int process_cap = lim.max_connections_per_process;
  if (before >= lim.max_connections - root_reserve(lim))
    process_cap = std::min(process_cap, std::max(1, root_reserve(lim) / 2));
  std::lock_guard<std::mutex> hold(svc->peers_mu);
  if (at_cap(svc, svc->procs, pid, process_cap, "pid", "process", reason, size) ||
      (uid != 0 && at_cap(svc, svc->peers, uid, lim.max_connections_per_uid, "uid", "uid", reason, size))) {
    svc->open_conns.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  if (uid != 0) {
    if (svc->peer_conns >= lim.max_connections - root_reserve(lim)) {
      svc->open_conns.fetch_sub(1, std::memory_order_relaxed);
      log_busy(svc);
      snprintf(reason, size, "too many connections");
      return false;
    }
  }
  count_slot(svc, uid, pid, 0);
  return true;
}

bool hold_slot(cbus_service *svc, uid_t uid, pid_t pid, uint64_t unsent, bool capped, char *reason,
               size_t size) {
  std::lock_guard<std::mutex> hold(svc->peers_mu);
  if (capped && !unsent_fits(svc, uid, unsent, reason, size)) {
    drop_if_empty(svc->peers, svc->peers.find(uid));
    return false;
  }
  svc->open_conns.fetch_add(1, std::memory_order_relaxed);
  count_slot(svc, uid, pid, unsent);
  return true;
}

void give_slot(cbus_service *svc, uid_t uid, pid_t pid, uint64_t unsent) {
  svc->open_conns.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> hold(svc->peers_mu);
  auto proc = svc->procs.find(pid);
  if (proc != svc->procs.end()) {
    proc->second.held--;
    drop_if_empty(svc->procs, proc);
  }
  if (uid != 0) {
    auto it = svc->peers.find(uid);
    if (it != svc->peers.end()) {
      svc->peer_conns--;
      it->second.held--;
      it->second.unsent -= unsent;
      drop_if_empty(svc->peers, it);
    }
  }
  svc->unsent -= unsent;
  // The replies of a burst have all gone: the thread in cbus_start gives the heap back.
  if (svc->unsent == 0 && svc->unsent_peak >= kTrimAfter) {
    svc->unsent_peak = 0;
    svc->trim_due.store(true, std::memory_order_relaxed);
    note_all_busy(svc);
  }
}

void trim_heap(cbus_service *svc) {
  if (!svc->trim_due.exchange(false, std::memory_order_relaxed)) return;
  velto::heap_trim();
}

}  // namespace velto::bus
