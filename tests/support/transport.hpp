// Helpers shared by the transport's tests: client settings with short-lived test roots and a
// given environment, and outcomes as comparable text.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "client.hpp"
#include "json/write.hpp"
#include "support/env.hpp"
#include "support/http_server.hpp"

namespace test_support {

inline http::Settings settings(Env env = {}, std::span<const http::TrustAnchor> anchors = {}) {
  // Generous: success must not depend on the speed of a loaded or sanitised machine. The
  // time-limit test sets its own short limits.
  http::Settings s;
  s.limits.head = std::chrono::seconds(20);
  s.limits.body = std::chrono::seconds(20);
  s.anchors = anchors;
  s.env = env_of(std::move(env));
  return s;
}

inline std::string outcome(const util::Result<json::Document>& result) {
  if (!result) return "!" + result.error().message;
  return json::to_text(result->root(), json::Style::Compact);
}

inline Handler always(Reply answer) {
  return [answer](const RecordedRequest&) { return answer; };
}

inline std::vector<std::string> header_names(const RecordedRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace test_support
