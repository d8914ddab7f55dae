#ifndef VELTOSETUP_NETNS_H
#define VELTOSETUP_NETNS_H

#include <string>

// Empty when the tests run in namespaces of their own, else why not.
const std::string &netns_error();

#endif
