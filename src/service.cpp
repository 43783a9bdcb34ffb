#include "service.hpp"

namespace service {

namespace {

util::Error not_yet() {
  return util::Error{"remote commands are not available in this build"};
}

}  // namespace

util::Result<void> account_status(const std::string&, const std::string&, config::StoredConfig&) {
  return not_yet();
}

util::Result<void> watch_request(const std::string&, const std::string&, config::StoredConfig&,
                                 const cli::WatchRequestArgs&) {
  return not_yet();
}

util::Result<void> qa_request(const std::string&, const std::string&, config::StoredConfig&,
                              const cli::QaRequestArgs&) {
  return not_yet();
}

}  // namespace service
