#include "util/buffer.hpp"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace util {

namespace {

// Beyond this a buffer has a mapping of its own, sized in whole huge pages (2 MiB).
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMapFrom = kHugePage;
constexpr std::size_t kFirstCapacity = 4096;

std::size_t round_up(std::size_t n, std::size_t step) {
  return (n + step - 1) / step * step;
}

char* map_pages(std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // No MADV_HUGEPAGE: where free memory is handed back to a hypervisor (free page reporting
  // takes whole free blocks of 2 MiB and more), a huge page is memory that the host must fault
  // in again, and a 60 MB reply then took 0.3 s more system time than with small pages. A
  // system whose transparent huge pages are "always" still gets them, the mapping being sized
  // for them.
  return static_cast<char*>(p);
}

}  // namespace

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

Buffer::~Buffer() {
  release();
}

void Buffer::release() noexcept {
  if (mapped_) {
    ::munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
}

std::span<char> Buffer::room(std::size_t n) {
  if (capacity_ - size_ < n) {
    if (n > SIZE_MAX / 2 - size_) throw std::bad_alloc();
    reserve(std::max({size_ + n, capacity_ * 2, kFirstCapacity}));
  }
  return {data_ + size_, capacity_ - size_};
}

void Buffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(room(bytes.size()).data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

void Buffer::reserve(std::size_t capacity) {
  // malloc and a copy rather than realloc, and mremap through syscall: a few pages are copied
  // in no time, and every function the program imports costs each start a symbol lookup.
  if (capacity < kMapFrom) {
    auto* p = static_cast<char*>(std::malloc(capacity));
    if (p == nullptr) throw std::bad_alloc();
    if (size_ > 0) std::memcpy(p, data_, size_);
    std::free(data_);
    data_ = p;
    capacity_ = capacity;
    return;
  }
  capacity = round_up(capacity, kHugePage);
  if (mapped_) {
    const long p = ::syscall(SYS_mremap, data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (p == -1) throw std::bad_alloc();
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the system call hands the address back as a long.
    data_ = reinterpret_cast<char*>(p);
  } else {
    char* p = map_pages(capacity);
    if (size_ > 0) std::memcpy(p, data_, size_);
    std::free(data_);
    data_ = p;
    mapped_ = true;
  }
  capacity_ = capacity;
}

}  // namespace util
