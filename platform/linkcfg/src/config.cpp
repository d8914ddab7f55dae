// The stored configuration: resolver file, device information layout, service-port configuration.
#include <velto/paths.h>

#include <cerrno>
#include <sstream>
#include <string>

#include "files.h"
#include "linkcfg.h"
#include "log.h"

namespace {

const char *const kResolvConf = VELTO_PATH("/etc/resolv.conf");
// Both the migration and the reset end by writing this file, after checked_service_port has passed
// the content.
const char *const kServicePortJson = VELTO_NETCONF_DIR "/service_port.json";
const char *const kServicePortLegacy = VELTO_NETCONF_DIR "/service_port.conf";
const char *const kServicePortDefaults = VELTO_NETCONF_DIR "/service_port.default.json";

// Text of nothing but blanks gives an empty string. Counting \r as a blank lets files with CRLF
// line ends parse.
std::string trim(const std::string &s) {
  const char *ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Prefix length of a contiguous IPv4 netmask, or -1.
int prefix_of_netmask(const std::string &mask) {
  unsigned int a, b, c, d;
  char end;
  // The address check comes first, so each number is at most 255 and fits its byte in the shifts.
  // The trailing %c would raise the count to 5 if text followed the last number.
  if (!linkcfg::is_ipv4_address(mask) ||
      std::sscanf(mask.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &end) != 4)
    return -1;
  unsigned int bits = a << 24 | b << 16 | c << 8 | d;
  int prefix = 0;
  while (prefix < 32 && (bits & (0x80000000u >> prefix))) ++prefix;
  if (prefix < 32 && (bits << prefix) != 0) return -1;
  return prefix;
}

// With two digits at most, std::stoi can neither throw nor overflow: "24" gives 24, "33" gives -1.
int prefix_of_text(const std::string &text) {
  if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  int n = std::stoi(text);
  return n <= 32 ? n : -1;
}

// A service-port configuration object {"ifname", "ipaddr", "prefix"}, rebuilt from only the known
// members once each is checked. -EINVAL when one is missing or malformed.
int checked_service_port(const Json::Value &in, Json::Value &out) {
  // A const Json::Value answers a missing member with null, which fails these type tests too. They
  // come first because asString and asInt throw on values they cannot convert.
  if (!in.isObject() || !in["ifname"].isString() || !in["ipaddr"].isString() ||
      !in["prefix"].isInt())
    return -EINVAL;
  const std::string ifname = in["ifname"].asString(), ipaddr = in["ipaddr"].asString();
  const int prefix = in["prefix"].asInt();
  if (!linkcfg::is_ifname(ifname) || !linkcfg::is_ipv4_address(ipaddr) || prefix < 0 || prefix > 32)
    return -EINVAL;
  out = Json::Value(Json::objectValue);
  out["ifname"] = ifname;
  out["ipaddr"] = ipaddr;
  out["prefix"] = prefix;
  return 0;
}

// KEY=VALUE lines (values optionally quoted, '#' comments): IFNAME, IPADDR, and NETMASK or PREFIX.
// Other keys are ignored.
int parse_legacy_service_port(const std::string &text, Json::Value &out) {
  // A key given twice keeps its last value, and NETMASK and PREFIX fill the same member, so the
  // later line wins. A key that is absent is noticed by checked_service_port at the end.
  Json::Value conf(Json::objectValue);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) return -EINVAL;
    const std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    // The length test keeps a lone quote from counting as both ends of a pair.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    if (key == "IFNAME") {
      conf["ifname"] = value;
    } else if (key == "IPADDR") {
      conf["ipaddr"] = value;
    } else if (key == "NETMASK" || key == "PREFIX") {
      int prefix = key == "NETMASK" ? prefix_of_netmask(value) : prefix_of_text(value);
      if (prefix < 0) return -EINVAL;
      conf["prefix"] = prefix;
    }
  }
  return checked_service_port(conf, out);
}

}  // namespace

// The whole text is built before the write, so an empty list or one bad server leaves the present
// resolver file in place.
int bootup_dns() {
  Json::Value info;
  int err = linkcfg::load_device_info(info);
  if (err) return LINKCFG_REPORT(err, "bootup_dns: " VELTO_DEVICE_INFO_PATH);
  const Json::Value &dns = info["dns"];
  if (dns.isNull() || (dns.isArray() && dns.empty()))
    return LINKCFG_REPORT(-ENODATA, "bootup_dns: no \"dns\" servers");
  if (!dns.isArray()) return LINKCFG_REPORT(-EINVAL, "bootup_dns: \"dns\" is no list");

  // Each server must be an address literal, so that no text of the file becomes a resolver line.
  std::string conf;
  for (const auto &server : dns) {
    if (!server.isString() || !linkcfg::is_ip_address(server.asString()))
      return LINKCFG_REPORT(-EINVAL, "bootup_dns: invalid server address");
    conf += "nameserver " + server.asString() + "\n";
  }
  return LINKCFG_REPORT(linkcfg::write_file_atomic(kResolvConf, conf),
                        std::string("bootup_dns: ") + kResolvConf);
}

// Only a changed document is written, so a file already in the current layout is left alone and
// gives 0. Server addresses are not checked here; bootup_dns does that when it uses them.
int migrate_network_config(std::string path) {
  Json::Value info;
  int err = linkcfg::load_json_object(path, info);
  if (err) return LINKCFG_REPORT(err, "migrate_network_config: " + path);
  bool changed = false;

  // Legacy layout: "ports" is a list of port objects named by their "name" member.
  Json::Value &ports = info["ports"];
  if (ports.isArray()) {
    Json::Value keyed(Json::objectValue);
    for (const auto &entry : ports) {
      if (!entry.isObject() || !entry["name"].isString() || entry["name"].asString().empty() ||
          keyed.isMember(entry["name"].asString()))
        return LINKCFG_REPORT(-EINVAL, "migrate_network_config: bad port list in " + path);
      // The name moves out of the object and becomes its key: [{"name":"p1","ifname":"eth0"}]
      // turns into {"p1":{"ifname":"eth0"}}. A repeated name was refused above, as it would
      // overwrite the earlier port.
      Json::Value port = entry;
      port.removeMember("name");
      keyed[entry["name"].asString()] = port;
    }
    ports = keyed;
    changed = true;
  } else if (!ports.isObject()) {
    return LINKCFG_REPORT(-EINVAL, "migrate_network_config: no \"ports\" in " + path);
  }

  // Legacy "dns": one text of servers separated by blanks or commas.
  Json::Value &dns = info["dns"];
  if (dns.isString()) {
    std::string text = dns.asString();
    for (char &c : text)
      if (c == ',') c = ' ';
    // Splitting on runs of white space leaves no empty entries: "a, b" gives two servers, and an
    // empty text gives an empty list.
    std::istringstream words(text);
    Json::Value list(Json::arrayValue);
    for (std::string w; words >> w;) list.append(w);
    dns = list;
    changed = true;
  } else if (dns.isNull()) {
    // The lookup above inserts a null "dns" when there is none; it is removed so that a rewrite
    // caused by the ports does not store it.
    info.removeMember("dns");
  }

  if (!changed) return 0;
  return LINKCFG_REPORT(
      linkcfg::write_file_atomic(path, linkcfg::json_text(info), linkcfg::file_mode(path, 0644)),
      "migrate_network_config: " + path);
}

int migrate_service_port_config() {
  // Once service_port.json exists it is the configuration; the legacy file is never read again.
  Json::Value current;
  int err = linkcfg::load_json_object(kServicePortJson, current);
  // An existing valid file ends here with 0. One that does not parse returns its error and is not
  // overwritten.
  if (err != -ENOENT)
    return LINKCFG_REPORT(err, std::string("migrate_service_port_config: ") + kServicePortJson);

  std::string text;
  err = linkcfg::read_file(kServicePortLegacy, text);
  if (err)
    return LINKCFG_REPORT(err, std::string("migrate_service_port_config: ") + kServicePortLegacy);
  Json::Value conf;
  err = parse_legacy_service_port(text, conf);
  if (err)
    return LINKCFG_REPORT(err, std::string("migrate_service_port_config: ") + kServicePortLegacy);
  return LINKCFG_REPORT(linkcfg::write_file_atomic(kServicePortJson, linkcfg::json_text(conf)),
                        std::string("migrate_service_port_config: ") + kServicePortJson);
}

int reset_service_port_config() {
  Json::Value defaults, conf;
  int err = linkcfg::load_json_object(kServicePortDefaults, defaults);
  // A bad defaults file returns before the write, so the current configuration survives it.
  if (!err) err = checked_service_port(defaults, conf);
  if (err)
    return LINKCFG_REPORT(err, std::string("reset_service_port_config: ") + kServicePortDefaults);
  return LINKCFG_REPORT(linkcfg::write_file_atomic(kServicePortJson, linkcfg::json_text(conf)),
                        std::string("reset_service_port_config: ") + kServicePortJson);
}
