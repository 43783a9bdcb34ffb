/*
 * Supplies the chunks that Arena::allocate bumps through: when the current one cannot hold a
 * request, add_chunk takes another from malloc or mmap and points next_ and end_ at it, leaving
 * the old remainder unused. Each chunk records which call it came from, so that release can give
 * it back the same way.
 */
#include "json/arena.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

namespace json {

namespace {

constexpr std::size_t kFirstChunk = std::size_t{4} << 10;
constexpr std::size_t kLargestChunk = std::size_t{64} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Under AddressSanitizer every chunk comes from malloc, where its leak checker looks for the
// pointers that values keep.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapChunks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMapChunks = false;
#else
constexpr bool kMapChunks = true;
#endif
#else
constexpr bool kMapChunks = true;
#endif

}  // namespace

Arena::Arena(Arena&& other) noexcept
    : chunks_(std::move(other.chunks_)),
      kept_(std::move(other.kept_)),
      kept_strings_(std::move(other.kept_strings_)),
      next_(std::exchange(other.next_, nullptr)),
      end_(std::exchange(other.end_, nullptr)) {
  other.chunks_.clear();
}

Arena& Arena::operator=(Arena&& other) noexcept {
  if (this != &other) {
    // Values that borrow from this arena's old chunks must be gone by now.
    release();
    chunks_ = std::move(other.chunks_);
    kept_ = std::move(other.kept_);
    kept_strings_ = std::move(other.kept_strings_);
    next_ = std::exchange(other.next_, nullptr);
    end_ = std::exchange(other.end_, nullptr);
    other.chunks_.clear();
  }
  return *this;
}

Arena::~Arena() {
  release();
}

void Arena::release() noexcept {
  for (const Chunk& chunk : chunks_) {
    if (chunk.mapped) {
      ::munmap(chunk.data, chunk.size);
    } else {
      std::free(chunk.data);
    }
  }
  chunks_.clear();
  kept_.clear();
  kept_strings_.clear();
  next_ = end_ = nullptr;
}

void Arena::add_chunk(std::size_t at_least) {
  // With no chunk yet, half the first size stands in, so the doubling gives 4 KiB.
  const std::size_t last = chunks_.empty() ? kFirstChunk / 2 : chunks_.back().size;
  // The cap bounds only the doubling: a request for 100 MiB still gets a chunk that large.
  std::size_t size = std::max(std::min(last * 2, kLargestChunk), at_least);
  chunks_.reserve(chunks_.size() + 1);  // so that the push below cannot fail
  Chunk chunk{nullptr, size, false};
  if (kMapChunks && size >= kHugePage) {
    // A 5 MiB request maps 6 MiB; size follows because end_ is computed from it.
    chunk.size = size = (size + kHugePage - 1) / kHugePage * kHugePage;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    chunk.data = static_cast<char*>(p);
    chunk.mapped = true;
  } else {
    chunk.data = static_cast<char*>(std::malloc(size));
    if (chunk.data == nullptr) throw std::bad_alloc();
  }
  chunks_.push_back(chunk);
  next_ = chunk.data;
  end_ = chunk.data + size;
}

std::string_view Arena::keep(util::Buffer text) {
  kept_.push_back(std::move(text));
  return kept_.back().view();
}

std::string_view Arena::keep(std::string text) {
  // Growth of the vector moves the strings; a long one's heap bytes stay put, while inline ones
  // would move and break earlier views.
  kept_strings_.push_back(std::move(text));
  return kept_strings_.back();
}

}  // namespace json
