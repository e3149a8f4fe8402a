#include <cstdio>

int main() {
  std::puts("tarnvik");
  return 0;
}
