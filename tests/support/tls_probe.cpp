// One GET over tervalin's transport in a process of its own, where OpenSSL starts as tervalin
// starts it (a test process has OpenSSL set up by its own servers before). Trusts the one root
// given. Prints the reply's body, or "!" and the error; exit status 0 either way.
// Usage: tls_probe URL ROOT.der SUBJECT-HASH
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client.hpp"
#include "http/settings.hpp"
#include "json/write.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::ifstream file(argv[2], std::ios::binary);
  const std::vector<unsigned char> der((std::istreambuf_iterator<char>(file)),
                                       std::istreambuf_iterator<char>());
  const http::TrustAnchor anchor{der.data(), der.size(), std::strtoul(argv[3], nullptr, 10),
                                 "probe root"};
  http::Settings settings;
  settings.anchors = {&anchor, 1};
  const auto reply = client::get_json_with_api_key(argv[1], "/x", "k", settings);
  const std::string text =
      reply ? json::to_text(reply->root(), json::Style::Compact) : "!" + reply.error().message;
  std::printf("%s\n", text.c_str());
  return 0;
}
