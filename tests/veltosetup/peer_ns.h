// Network namespaces of the test's own (see test_netns.h), under the names these tests use.
#ifndef VELTOSETUP_PEER_NS_H
#define VELTOSETUP_PEER_NS_H

#include <string>

#include "test_netns.h"
#include "test_process.h"

namespace test_util {

using ::net_ns_of;
using ::peer_ns;

// Output of a shell command (stdout only).
inline std::string sh_out(const std::string &command) { return shell_output(command); }

}  // namespace test_util

#endif
