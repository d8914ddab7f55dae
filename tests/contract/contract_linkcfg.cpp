// A network interface library that offers exactly what lanctl and sbctl rely on: easylogging++'s
// storage with the loggers "default" and "other", the separator text, and the operations, each of
// which writes one journal line to $CONTRACT_LINKCFG_JOURNAL and returns $CONTRACT_LINKCFG_RESULT
// (0 when unset). The NC-SI requests set the response to $CONTRACT_LINKCFG_RESPONSE when it is set
// and leave it untouched otherwise. Records go to standard error as "LOGGER|LEVEL|FUNCTION|MESSAGE".
#include <easylogging++.h>

#include <cstdlib>
#include <fstream>
#include <string>

// easylogging++ requires this macro exactly once in a program, in one source file at namespace
// scope, because it defines the storage that the logging calls use.
INITIALIZE_EASYLOGGINGPP

#pragma GCC visibility push(default)
std::string SEPARATE_LINE = "-- contract separator --";
void INITIALIZE_LOG(const char *tag);
int add_vlanif(const char *ifname, unsigned short vid);
int del_vlanif(const char *ifname);
int setup_all_iface_by_config(unsigned int request);
int bootup_dns();
int migrate_service_port_config();
int reset_service_port_config();
int gen_hw_port(const char *const *ports);
int migrate_network_config(std::string path);
int get_ncsid_stat(std::string &response);
int reconfig_ncsid(std::string &response, std::string config_path);
int remove_ncsi(std::string &response, std::string port_name);
int update_ncsi_by_ifname(std::string &response, std::string interface_name,
                          std::string device_info_path);
int update_ncsi_by_portname(std::string &response, std::string port_name,
                            std::string device_info_path);
#pragma GCC visibility pop

namespace {

// The line is written before the result is looked up, so calls told to fail are recorded as well.
// The file is opened in append mode and closed again within the statement, so several calls leave
// several lines, in order.
int called(const std::string &line) {
  if (const char *path = getenv("CONTRACT_LINKCFG_JOURNAL")) std::ofstream(path, std::ios::app) << line << "\n";
  const char *result = getenv("CONTRACT_LINKCFG_RESULT");
  return result != nullptr ? atoi(result) : 0;
}

// The response is filled in whatever result the call is told to return, so a test can combine a
// failure with a text.
int answered(std::string &response, const std::string &line) {
  if (const char *text = getenv("CONTRACT_LINKCFG_RESPONSE")) response = text;
  return called(line);
}

}  // namespace

void INITIALIZE_LOG(const char *) {
  el::Configurations conf;
  // Fills in each setting first, so that the lines below override defaults instead of leaving
  // gaps.
  conf.setToDefault();
  conf.setGlobally(el::ConfigurationType::Enabled, "true");
  conf.setGlobally(el::ConfigurationType::ToFile, "false");
  conf.setGlobally(el::ConfigurationType::ToStandardOutput, "true");
  // Gives records such as "default|DEBUG|int main(int, char**)|Exit 0". The tests compare whole
  // records, so the order and the separator are fixed.
  conf.setGlobally(el::ConfigurationType::Format, "%logger|%level|%func|%msg");
  // getLogger registers a logger that does not exist yet, so both names can be used afterwards.
  for (const char *id : {"default", "other"}) el::Loggers::reconfigureLogger(el::Loggers::getLogger(id), conf);
}

// The number has already been narrowed when it arrives, so the journal shows what the library
// really received: 4464 for 70000.
int add_vlanif(const char *ifname, unsigned short vid) {
  return called("add_vlanif(" + std::string(ifname) + ", " + std::to_string(vid) + ")");
}
int del_vlanif(const char *ifname) { return called("del_vlanif(" + std::string(ifname) + ")"); }
int setup_all_iface_by_config(unsigned int request) {
  return called("setup_all_iface_by_config(" + std::to_string(request) + ")");
}
int bootup_dns() { return called("bootup_dns()"); }
int migrate_service_port_config() { return called("migrate_service_port_config()"); }
int reset_service_port_config() { return called("reset_service_port_config()"); }
// The list ends with a null pointer. A null list and an empty one both give "gen_hw_port()", while
// the words a and b give "gen_hw_port(a b)".
int gen_hw_port(const char *const *ports) {
  std::string words;
  for (const char *const *p = ports; p != nullptr && *p != nullptr; ++p) words += words.empty() ? *p : std::string(" ") + *p;
  return called("gen_hw_port(" + words + ")");
}
int migrate_network_config(std::string path) { return called("migrate_network_config(" + path + ")"); }
int get_ncsid_stat(std::string &response) { return answered(response, "get_ncsid_stat()"); }
int reconfig_ncsid(std::string &response, std::string config_path) {
  return answered(response, "reconfig_ncsid(" + config_path + ")");
}
int remove_ncsi(std::string &response, std::string port_name) {
  return answered(response, "remove_ncsi(" + port_name + ")");
}
int update_ncsi_by_ifname(std::string &response, std::string interface_name,
                          std::string device_info_path) {
  return answered(response, "update_ncsi_by_ifname(" + interface_name + ", " + device_info_path + ")");
}
int update_ncsi_by_portname(std::string &response, std::string port_name,
                            std::string device_info_path) {
  return answered(response, "update_ncsi_by_portname(" + port_name + ", " + device_info_path + ")");
}
