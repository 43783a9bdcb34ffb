// Temporary directories and small file helpers for tests.
#pragma once

#include <string>

namespace test_support {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `content` to `path`, replacing it.
void write_file(const std::string& path, const std::string& content);
// The whole content of `path`; fails the current test when it cannot be read.
std::string read_file(const std::string& path);
bool exists(const std::string& path);
// Permission bits of `path`.
unsigned mode_of(const std::string& path);

}  // namespace test_support
