// libFuzzer target: the reply reader on any bytes (read as lossy UTF-8, as replies are); every
// accepted document, written as compact text and read again, gives the same value and text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json/read.hpp"
#include "json/write.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  util::make_utf8_lossy(text);
  const auto value = json::read_document(text);
  if (!value) {
    if (value.error().message.find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  const std::string compact = json::to_text(*value, json::Style::Compact);
  const auto again = json::read_document(compact);
  if (!again || !(*again == *value)) std::abort();
  if (json::to_text(*again, json::Style::Compact) != compact) std::abort();
  const auto pretty = json::read_document(json::to_text(*value, json::Style::Pretty));
  if (!pretty || !(*pretty == *value)) std::abort();
  return 0;
}
