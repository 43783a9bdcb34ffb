// A byte buffer for data of any size: a reply body, a document being written.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace util {

// Bytes that grow geometrically at the end. Up to a few pages they live in the heap; beyond
// that in a mapping of their own, in steps of 2 MiB (whole huge pages, where the system uses
// them for every mapping), which grows in place or moves by remapping, never by copying.
// Move-only.
class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  char* data() noexcept { return data_; }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data_, size_}; }

  // Room for at least `n` more bytes after the end; bytes written there count once committed.
  // Throws std::bad_alloc when no memory is left.
  std::span<char> room(std::size_t n);
  void commit(std::size_t n) noexcept { size_ += n; }
  void append(std::string_view bytes);
  // Keeps the first `n` bytes (n <= size()).
  void truncate(std::size_t n) noexcept { size_ = n; }

 private:
  void reserve(std::size_t capacity);
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

}  // namespace util
