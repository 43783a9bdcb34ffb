// The doctor's steps that need no network: the configuration file, the base URL and the proxy
// that each endpoint would go through.
#pragma once

#include <optional>
#include <vector>

#include "config.hpp"
#include "doctor/inputs.hpp"
#include "doctor/report.hpp"
#include "url/url.hpp"
#include "util/env.hpp"

namespace doctor {

// The configuration file as tervalin finds and reads it; `stored` gets what it holds.
Step configuration(const Inputs& inputs, std::optional<config::StoredConfig>& stored);

// The base URL and each endpoint's URL; `urls` gets them (none when the base URL is unusable).
Step base_url(const Inputs& inputs, std::vector<url::Url>& urls);

// The way of each endpoint (direct or through which proxy, and why), and the proxy variables
// that tervalin cannot use or that a lower-case twin differs from.
Step proxy(const Inputs& inputs, const std::vector<url::Url>& urls);

}  // namespace doctor
