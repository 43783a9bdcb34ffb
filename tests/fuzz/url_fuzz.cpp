// libFuzzer target: any bytes parse or fail; every success serialises to an href that parses
// again to the same href.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto first = url::Url::parse(input);
  if (!first) return 0;
  const auto second = url::Url::parse(first->href());
  if (!second || second->href() != first->href()) std::abort();
  return 0;
}
