// WPT's JSON test data as a browser hands it to a parser.
#pragma once

#include <string>

#include "json/value.hpp"
#include "util/result.hpp"

namespace test_support {

// The JSON file at `path`, with each lone surrogate that a test spells as a \u escape read as
// U+FFFD: a browser hands the parser a string of scalar values. A pair stays as it is.
util::Result<json::Value> read_wpt_json(const std::string& path);

}  // namespace test_support
