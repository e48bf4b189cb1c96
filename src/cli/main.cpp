#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("zelk %s\n", ZELK_VERSION);
    return 0;
  }
  std::printf("usage: zelk COMMAND [options] FILE...\n");
  return argc >= 2 && std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
}
