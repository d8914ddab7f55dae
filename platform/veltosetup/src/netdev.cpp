/*
 * Answers questions about interface names, addresses and devices with plain text checks and small
 * reads from sysfs, keeping no state between calls. A name is checked before it becomes part of a
 * path, so one holding a '/' never reaches the file system. A sample is put together attribute by
 * attribute: operstate decides whether the interface counts as present, and a number that cannot
 * be read after that keeps its default. As each attribute is a read of its own, a sample may mix
 * moments when the device changes meanwhile.
 */
#include "netdev.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace velto::setup {

namespace {

const std::string kSysfsNet = "/sys/class/net/";

bool read_attr(const std::string &name, const char *attr, std::string &out) {
  std::string path = kSysfsNet + name + "/" + attr;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == ' ')) --n;
  out.assign(buf, static_cast<std::size_t>(n));
  return true;
}

// Leaves out untouched on failure, which is how read_sample keeps its zeros. Empty text must be
// refused first: strtoull would stop at its terminator and the value would pass as 0.
bool read_number(const std::string &name, const char *attr, std::uint64_t &out) {
  std::string text;
  if (!read_attr(name, attr, text) || text.empty()) return false;
  char *end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, 10);
  if (*end != '\0') return false;
  out = v;
  return true;
}

}  // namespace

bool valid_ifname(const std::string &name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == ':' || c == '\0' || c == ' ' || (c >= '\t' && c <= '\r')) return false;
  return true;
}

bool valid_ipv4(const std::string &text) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    unsigned value = 0;
    // Stops after four digits, so value stays at or below 9999 and cannot overflow however long
    // the text is. In "1234" digits becomes 4 and the part is refused.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 4)
      value = value * 10 + static_cast<unsigned>(text[i++] - '0');
    std::size_t digits = i - start;
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[start] == '0'))
      return false;
    if (++parts == 4) return i == text.size();
    if (i == text.size() || text[i] != '.') return false;
    ++i;
  }
}

bool same_addr(const net_addr &a, const net_addr &b) {
  if (a.family != b.family) return false;
  if (a.family == AF_INET) return a.v4.s_addr == b.v4.s_addr;
  return memcmp(&a.v6, &b.v6, sizeof a.v6) == 0;
}

bool parse_net_addr(const std::string &text, net_addr &out) {
  net_addr a;
  if (valid_ipv4(text)) {
    if (inet_pton(AF_INET, text.c_str(), &a.v4) != 1) return false;
  } else {
    // inet_pton takes no zone ("%eth0"): the device the probes leave through is the zone. An
    // IPv4-mapped address cannot be reached over ICMPv6.
    if (text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string::npos ||
        inet_pton(AF_INET6, text.c_str(), &a.v6) != 1 || IN6_IS_ADDR_V4MAPPED(&a.v6))
      return false;
    a.family = AF_INET6;
  }
  // Set only once the text has parsed, so a refused text leaves the caller's address as it was.
  out = a;
  return true;
}

bool is_link_local(const net_addr &a) {
  return a.family == AF_INET6 && (IN6_IS_ADDR_LINKLOCAL(&a.v6) || IN6_IS_ADDR_MC_LINKLOCAL(&a.v6));
}

bool iface_exists(const std::string &name) {
  return valid_ifname(name) && access((kSysfsNet + name).c_str(), F_OK) == 0;
}

std::string lower_device(const std::string &name) {
  std::string best;
  if (!valid_ifname(name)) return name;
  DIR *dir = opendir((kSysfsNet + name).c_str());
  if (!dir) return name;
  while (struct dirent *e = readdir(dir)) {
    // readdir gives no fixed order, so the smallest name is kept: lower_eth1 and lower_eth0 give
    // eth0 whichever comes first.
    if (strncmp(e->d_name, "lower_", 6) != 0 || e->d_name[6] == '\0') continue;
    std::string lower = e->d_name + 6;
    if (best.empty() || lower < best) best = lower;
  }
  closedir(dir);
  return best.empty() ? name : best;
}

iface_sample read_sample(const std::string &name) {
  iface_sample s;
  if (!valid_ifname(name)) return s;
  std::string state;
  if (!read_attr(name, "operstate", state)) return s;
  s.present = true;
  s.operstate = state;
  std::uint64_t carrier = 0;
  // Reading carrier fails while the interface is down: no carrier then.
  s.carrier = read_number(name, "carrier", carrier) && carrier == 1 ? 1 : 0;
  std::uint64_t index = 0;
  if (read_number(name, "ifindex", index)) s.ifindex = static_cast<int>(index);
  read_number(name, "mtu", s.mtu);
  read_number(name, "statistics/rx_bytes", s.rx_bytes);
  read_number(name, "statistics/tx_bytes", s.tx_bytes);
  return s;
}

}  // namespace velto::setup
