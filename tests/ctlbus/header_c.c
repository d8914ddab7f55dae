/* The public header compiles on its own as C, and its statuses have texts. */
#include <ctlbus.h>

#include <stdio.h>
#include <string.h>

/* Checks each status text against the earlier ones and passes a null service to two calls; a
   failed check prints a line and the run goes on, ending with exit status 1 instead of 0. */
int main(void) {
  static const int statuses[] = {CBUS_OK, CBUS_ERR_NO_REPLY, CBUS_ERR_NO_SERVICE, CBUS_ERR_TIMEOUT,
                                 CBUS_ERR_REFUSED, CBUS_ERR_PROTOCOL, CBUS_ERR_INVALID, CBUS_ERR_NOMEM};
  int failed = 0;
  for (size_t i = 0; i < sizeof statuses / sizeof statuses[0]; ++i) {
    const char *text = cbus_strerror(statuses[i]);
    /* Stopping at i takes each pair once and never a status with itself: 8 statuses make 28 pairs. */
    for (size_t j = 0; j < i; ++j)
      if (strcmp(text, cbus_strerror(statuses[j])) == 0) {
        printf("statuses %d and %d share the text '%s'\n", statuses[i], statuses[j], text);
        failed = 1;
      }
  }
  /* The values go by position, so their order must follow the fields of cbus_limits. */
  cbus_limits limits = {CBUS_MAX_REQUEST_DEFAULT, CBUS_MAX_REPLY_DEFAULT, CBUS_REQUEST_TIMEOUT_DEFAULT,
                        CBUS_MAX_CONNECTIONS_DEFAULT, CBUS_MAX_CONNECTIONS_PER_UID_DEFAULT,
                        CBUS_MAX_QUEUED_EVENTS_DEFAULT, CBUS_SUBSCRIBER_TIMEOUT_DEFAULT,
                        CBUS_MAX_CONNECTIONS_PER_PROCESS_DEFAULT, CBUS_MAX_UNSENT_BYTES_DEFAULT,
                        CBUS_MAX_UNSENT_BYTES_PER_UID_DEFAULT};
  /* A service handle of NULL is refused, not dereferenced. */
  if (cbus_set_limits(NULL, &limits) != -1 || cbus_start(NULL) != -1) {
    /* Either call leads here; cbus_start is not tried once cbus_set_limits returned something
       other than -1. */
    printf("NULL service accepted\n");
    failed = 1;
  }
  return failed;
}
