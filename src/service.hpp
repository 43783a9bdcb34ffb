#pragma once

#include <string>

#include "cli/grammar.hpp"
#include "config.hpp"
#include "util/result.hpp"

namespace service {

// Each remote command: sends its request to `base_url`, stores the credentials the reply hands
// out, saves the configuration and prints the reply. Returns the first error text.
util::Result<void> account_status(const std::string& base_url, const std::string& config_path,
                                  config::StoredConfig& config);
util::Result<void> watch_request(const std::string& base_url, const std::string& config_path,
                                 config::StoredConfig& config, const cli::WatchRequestArgs& args);
util::Result<void> qa_request(const std::string& base_url, const std::string& config_path,
                              config::StoredConfig& config, const cli::QaRequestArgs& args);

}  // namespace service
