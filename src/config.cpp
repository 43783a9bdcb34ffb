#include "config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <random>

#include "json/read.hpp"
#include "json/write.hpp"
#include "util/text.hpp"

namespace config {

namespace {

constexpr std::array<std::string_view, 3> kFields = {"base_url", "account_id", "api_key"};

std::string quote_error(std::string_view step, std::string_view path, std::string_view cause) {
  std::string text(step);
  text += " '";
  text += path_text(path);
  text += "': ";
  text += cause;
  return text;
}

// The path without its last component, as Path::parent would give it; nullopt for the root
// or an empty path.
std::optional<std::string> parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p: existing directories are fine; the first real failure is reported.
int create_dirs(const std::string& path) {
  if (path.empty()) return 0;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int error = errno;
  if (error != ENOENT) return is_directory(path) ? 0 : error;
  const auto parent = parent_of(path);
  if (!parent) return error;
  if (const int parent_error = create_dirs(*parent); parent_error != 0) return parent_error;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  error = errno;
  return is_directory(path) ? 0 : error;
}

// Where a write really lands: symbolic links are followed so that the link stays a link.
std::string final_target(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return path;
    target.resize(static_cast<std::size_t>(n));
    if (!target.empty() && target.front() == '/') {
      path = target;
    } else {
      const auto slash = path.rfind('/');
      path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
    }
  }
  return path;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Writes a sibling temporary file and renames it over the target, so that a crash or a full
// disk leaves either the old file or the new one, never a mixture.
int replace_file(const std::string& path, std::string_view content) {
  const std::string target = final_target(path);
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

  const auto slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::random_device seed;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = dir + "." + base + ".tmp-" + std::to_string(seed());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;

  int error = 0;
  if (::fchmod(fd, mode) != 0) error = errno;
  if (error == 0) error = write_all(fd, content);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return error;
  }
  // The directory is not synced: after a power cut the rename may be undone, which leaves the
  // old file, whole; the data itself was synced before the rename.
  return 0;
}

// Reads a whole file; returns 0 or an errno.
int read_file(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[1 << 14];
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return error;
}

}  // namespace

std::string path_text(std::string_view path) {
  return util::to_utf8_lossy(path);
}

util::Result<std::string> resolve_config_path(const std::optional<std::string>& explicit_path) {
  if (explicit_path) return *explicit_path;
  const char* home = std::getenv("HOME");
  if (home == nullptr) return util::Error{"HOME is not set"};
  std::string path = home;
  for (const std::string_view part : {".config", "tervalin", "client.json"}) {
    if (!path.empty() && path.back() != '/') path += '/';
    path += part;
  }
  return path;
}

util::Result<StoredConfig> parse_config(std::string_view text) {
  auto fields = json::read_record(text, json::RecordShape{"StoredConfig", kFields});
  if (!fields) return std::move(fields).error();
  auto& values = *fields;
  return StoredConfig{std::move(values[0]), std::move(values[1]), std::move(values[2])};
}

util::Result<StoredConfig> read_config(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return StoredConfig{};
  std::string text;
  if (const int error = read_file(path, text); error != 0) {
    return util::Error{quote_error("read config", path, util::os_error_text(error))};
  }
  if (!util::is_valid_utf8(text)) {
    return util::Error{quote_error("read config", path, "stream did not contain valid UTF-8")};
  }
  auto config = parse_config(text);
  if (!config) return util::Error{quote_error("parse config", path, config.error().message)};
  return config;
}

std::string render_config(const StoredConfig& config) {
  std::string text = "{";
  const std::optional<std::string>* values[] = {&config.base_url, &config.account_id,
                                                &config.api_key};
  for (std::size_t k = 0; k < kFields.size(); ++k) {
    text += k == 0 ? "\n  " : ",\n  ";
    json::append_quoted(kFields[k], text);
    text += ": ";
    if (*values[k]) {
      json::append_quoted(**values[k], text);
    } else {
      text += "null";
    }
  }
  text += "\n}";
  return text;
}

util::Result<void> write_config(const std::string& path, const StoredConfig& config) {
  if (const auto parent = parent_of(path); parent && !parent->empty()) {
    if (const int error = create_dirs(*parent); error != 0) {
      return util::Error{quote_error("create config dir", *parent, util::os_error_text(error))};
    }
  }
  if (const int error = replace_file(path, render_config(config)); error != 0) {
    return util::Error{quote_error("write config", path, util::os_error_text(error))};
  }
  return {};
}

util::Result<void> clear_config(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return util::Error{quote_error("remove config", path, util::os_error_text(errno))};
  }
  return {};
}

}  // namespace config
