#include <cstdio>

#include "config.hpp"
#include "json/write.hpp"

int main() {
  auto path = config::resolve_config_path(std::nullopt);
  if (!path) {
    std::fprintf(stderr, "%s\n", path.error().message.c_str());
    return 1;
  }
  auto stored = config::read_config(*path);
  if (!stored) {
    std::fprintf(stderr, "%s\n", stored.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", config::render_config(*stored).c_str());
  return 0;
}
