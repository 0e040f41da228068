// The smallest C++ program that gives the tool's reply to an empty request: the floor under the
// tool's start-up cost in the benchmark.
#include <cstdio>

int main() {
  static const char kLine[] = "{\"result\":null,\"error\":\"region is required\"}\n";
  std::fwrite(kLine, 1, sizeof kLine - 1, stdout);
  return 0;
}
