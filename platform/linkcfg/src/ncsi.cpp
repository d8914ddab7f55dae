// Requests to the NC-SI daemon over the command bus (service and commands: docs/linkcfg.md).
#include <ctlbus.h>
#include <json/json.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "linkcfg.h"
#include "log.h"

namespace {

const char *const kNcsiService = "NcsiD";
constexpr int kNcsiTimeoutMs = 10000;

// One row of the lookup in ncsi_request: status is compared with the result of cbus_call, code
// goes back to the caller and text becomes the response. A status without a row is reported as
// -EIO.
struct bus_failure {
  int status;
  int code;
  const char *text;
};

// What a caller learns when the daemon could not be asked: the code and the response text.
const bus_failure kBusFailures[] = {
    {CBUS_ERR_NO_SERVICE, -ECONNREFUSED, "NC-SI daemon is not running"},
    {CBUS_ERR_NO_REPLY, -ENODATA, "NC-SI daemon sent no reply"},
    {CBUS_ERR_TIMEOUT, -ETIMEDOUT, "NC-SI daemon did not answer in time"},
    {CBUS_ERR_REFUSED, -EACCES, "NC-SI daemon refused the request"},
    {CBUS_ERR_PROTOCOL, -EPROTO, "NC-SI daemon answer is malformed"},
    {CBUS_ERR_INVALID, -EINVAL, "NC-SI request is invalid"},
    {CBUS_ERR_NOMEM, -ENOMEM, "NC-SI request: out of memory"},
};

// The reply's "error" member: 0 when the daemon did the work, its negative code otherwise.
int reply_code(const std::string &reply) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value doc;
  std::string errors;
  // The object test must come before the lookup, because jsoncpp's operator[] with a name does not
  // accept an array or a plain value. A missing "error" reads as null, fails isInt and gives
  // -EBADMSG, the same as text that does not parse.
  if (!reader->parse(reply.data(), reply.data() + reply.size(), &doc, &errors) || !doc.isObject() ||
      !doc["error"].isInt())
    return -EBADMSG;
  int code = doc["error"].asInt();
  // Failure codes are negative throughout, so a positive number from the daemon cannot be passed
  // on: an "error" of 5 becomes -EPROTO, while -19 is returned unchanged.
  return code > 0 ? -EPROTO : code;
}

// On a completed call response holds the daemon's raw reply, even when that reply carries an error
// code or cannot be parsed; otherwise it holds a text describing the bus failure. The log record
// names the command, since its location is this function for every request.
int ncsi_request(std::string &response, const char *command, const Json::Value &body) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  const std::string text = Json::writeString(writer, body);

  char *reply = nullptr;
  size_t reply_len = 0;
  int status = cbus_call(kNcsiService, command, text.data(), text.size(), kNcsiTimeoutMs, &reply,
                         &reply_len);
  if (status == CBUS_OK) {
    // The reply is copied by its length before the buffer is freed; a null reply counts as zero
    // bytes whatever reply_len says.
    response.assign(reply ? reply : "", reply ? reply_len : 0);
    std::free(reply);
    return LINKCFG_REPORT(reply_code(response), std::string("NC-SI ") + command);
  }
  // Failed calls release the buffer too; free accepts the null that reply started with.
  std::free(reply);
  for (const auto &f : kBusFailures) {
    if (f.status == status) {
      response = f.text;
      return LINKCFG_REPORT(f.code, std::string("NC-SI ") + command);
    }
  }
  response = std::string("NC-SI request failed: ") + cbus_strerror(status);
  return LINKCFG_REPORT(-EIO, std::string("NC-SI ") + command);
}

// The two updates differ only in the command and in the member that names the port.
int ncsi_update(std::string &response, const char *command, const char *port_key,
                const std::string &port, const std::string &device_info_path) {
  Json::Value body;
  body[port_key] = port;
  // The path itself is sent; the file is not opened here.
  body["device_info"] = device_info_path;
  return ncsi_request(response, command, body);
}

}  // namespace

int get_ncsid_stat(std::string &response) {
  // The body is an explicit empty object, because a default Json::Value would be written as null.
  return ncsi_request(response, "show", Json::Value(Json::objectValue));
}

int reconfig_ncsid(std::string &response, std::string config_path) {
  Json::Value body;
  body["config"] = config_path;
  return ncsi_request(response, "reconfig", body);
}

int remove_ncsi(std::string &response, std::string port_name) {
  Json::Value body;
  body["portname"] = port_name;
  return ncsi_request(response, "remove", body);
}

int update_ncsi_by_ifname(std::string &response, std::string interface_name,
                          std::string device_info_path) {
  return ncsi_update(response, "update_by_ifname", "ifname", interface_name, device_info_path);
}

int update_ncsi_by_portname(std::string &response, std::string port_name,
                            std::string device_info_path) {
  return ncsi_update(response, "update_by_portname", "portname", port_name, device_info_path);
}
