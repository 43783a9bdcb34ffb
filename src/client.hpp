// The authenticated JSON transport: GET and POST of JSON with the API key, and reading the reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "json/document.hpp"
#include "util/result.hpp"

namespace client {

// The base URL without its trailing slashes, one "/", and the path without its leading ones.
std::string join_url(std::string_view base_url, std::string_view path);

// The GET that get_json_with_api_key sends (URL, authorization and content type), or its
// failure before any connection ("invalid api key: …", "get {base_url}{path}: builder error …").
util::Result<http::Request> get_request(std::string_view base_url, std::string_view path,
                                        std::string_view api_key);

// GET of base URL + path with "authorization: Bearer {key}". Fails with "invalid api key: ...",
// "get {base_url}{path}: {error}" or a reply error of read_json_response.
util::Result<json::Document> get_json_with_api_key(std::string_view base_url, std::string_view path,
                                                   std::string_view api_key,
                                                   const http::Settings& settings = {});

// POST of `body` as compact JSON to base URL + path, with the key when given. Fails with
// "post {base_url}{path}: {error}" or a reply error of read_json_response.
util::Result<json::Document> post_json_with_api_key(std::string_view base_url,
                                                    std::string_view path, const json::Value& body,
                                                    const std::optional<std::string>& api_key,
                                                    const http::Settings& settings = {});

// Reads the whole body and parses it as one JSON document, which owns the body and every value
// read from it (json::Document). Fails with "read response body: ...", "parse json response
// (status {status}): {error} body={body}" or, for a status outside 200-299, "request failed
// with status {status}: {compact body}".
util::Result<json::Document> read_json_response(http::Response& response);

}  // namespace client
