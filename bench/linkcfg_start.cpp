// A program that loads liblinkcfg (and so everything it links) and does nothing else; with an
// argument it also runs the library's log set-up, as lanctl does first.
#include <linkcfg.h>

int main(int argc, char **) {
  if (argc > 1) INITIALIZE_LOG("MAIN");
  return SEPARATE_LINE.size() > 4096;  // uses the library, so that it stays linked
}
