// libFuzzer target: the configuration reader on any text; a record it reads, written in the
// file's form and read again, is the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!util::is_valid_utf8(text)) return 0;  // the file layer rejects such text before parsing
  const auto stored = config::parse_config(text);
  if (!stored) return 0;
  const auto again = config::parse_config(config::render_config(*stored));
  if (!again || !(*again == *stored)) std::abort();
  return 0;
}
