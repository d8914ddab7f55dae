// The least a C++ program of ours loads: the C++ runtime, nothing else. Where lanctl's start-up
// time goes is read off this, bench_linkcfg_start and lanctl itself.
#include <string>

int main(int argc, char **) {
  const std::string name(argc > 1 ? "x" : "");
  return static_cast<int>(name.size());
}
