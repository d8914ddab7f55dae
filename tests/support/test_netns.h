// Network namespaces of a test's own.
#ifndef VELTO_TEST_NETNS_H
#define VELTO_TEST_NETNS_H

// For a child before exec (process' in_child): a fresh network namespace with loopback up. Ends
// the child with status 120 to 122 when it cannot.
void own_network_namespace();

#endif
