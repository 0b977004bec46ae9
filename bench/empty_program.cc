// The yardstick of bench/startup: an empty C++ program that prints one line,
// built as -O2 -static-libstdc++ -static-libgcc.
#include <cstdio>

int main() {
  std::puts("{}");
  return 0;
}
