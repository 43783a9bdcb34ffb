// Memory for the values of a large document, taken in big chunks and given back all at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/buffer.hpp"

namespace json {

// Blocks for arrays, objects and strings read from a document: handed out by bumping a pointer
// through chunks that double in size (those of 2 MiB and more mapped in steps of 2 MiB), never
// freed one by one, all freed with the arena. Values whose blocks live here are marked as borrowing
// them (they free nothing); the text they were read from can be kept here too, so that strings
// without escapes stay views into it. Move-only.
class Arena {
 public:
  Arena() = default;
  Arena(Arena&& other) noexcept;
  Arena& operator=(Arena&& other) noexcept;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  // `bytes` bytes aligned for any value; throws std::bad_alloc when memory runs out.
  void* allocate(std::size_t bytes) {
    bytes = (bytes + 7) & ~std::size_t{7};
    if (static_cast<std::size_t>(end_ - next_) < bytes) add_chunk(bytes);
    void* p = next_;
    next_ += bytes;
    return p;
  }
  // Keeps `text` for as long as the arena lives; the view stays valid however the arena moves.
  std::string_view keep(util::Buffer text);
  // The same for a text in a string (one too long for the string's inline storage).
  std::string_view keep(std::string text);

 private:
  struct Chunk {
    char* data;
    std::size_t size;
    bool mapped;
  };
  void add_chunk(std::size_t at_least);
  void release() noexcept;

  std::vector<Chunk> chunks_;
  std::vector<util::Buffer> kept_;
  std::vector<std::string> kept_strings_;
  char* next_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace json
