// Reads a JSON document and writes it as pretty text: the work `tervalin watch request` does
// with a large reply. Modes:
//   json_bench gen FILE [MB]   writes a deterministic reply-like document of about MB megabytes
//   json_bench gen-dense FILE [MB]  the same with many tiny tokens per byte
//   json_bench ours FILE       tervalin's reader and pretty writer, output to stdout
//   json_bench rapidjson FILE  RapidJSON's parser and PrettyWriter, output to stdout
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "json/read.hpp"
#include "json/write.hpp"

#if HAVE_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#endif

namespace {

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string text(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

void write_all(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(1, p, left);
    if (n <= 0) std::exit(1);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// "dense" packs many tiny tokens per byte (the worst case for any DOM); "reply" looks like a
// service listing: URLs and page text beside the same numbers, literals and nesting.
int generate(const char* path, double megabytes, bool dense) {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  const char* words[] = {"alpha",
                         "beta",
                         "gamma",
                         "delta",
                         "caf\xC3\xA9",
                         "\xE6\x97\xA5\xE6\x9C\xAC",
                         "\xF0\x9F\x98\x80",
                         "quote\\\"d",
                         "tab\\t",
                         "line\\nbreak",
                         "slash/ok"};
  std::string out = "[";
  const auto target = static_cast<std::size_t>(megabytes * 1e6);
  for (std::uint64_t i = 0; out.size() < target; ++i) {
    if (i > 0) out += ",";
    out += "{\"id\":" + std::to_string(i);
    out += ",\"name\":\"user-" + std::to_string(next() % 100000) + "\"";
    if (!dense) {
      out += ",\"url\":\"https://example.com/watch/" + std::to_string(next()) +
             "/page?id=" + std::to_string(i) + "\"";
    }
    out += ",\"text\":\"";
    for (int w = 0, n = static_cast<int>(next() % (dense ? 8 : 24)) + 1; w < n; ++w) {
      out += words[next() % (sizeof words / sizeof *words)];
      out += ' ';
    }
    out += "\",\"score\":" + std::to_string(static_cast<double>(next() % 1000000) / 997.0);
    out += ",\"ratio\":" + std::to_string(next() % 1000) + "e-" + std::to_string(next() % 20);
    out += ",\"active\":";
    out += next() % 2 ? "true" : "false";
    out += ",\"missing\":null,\"neg\":-" + std::to_string(next() % 1000000);
    out += ",\"big\":" + std::to_string(next() * next());
    out += ",\"tags\":[\"a\",\"bb\",\"ccc\"],\"nested\":{\"level\":[1,[2,[3,{\"deep\":false}]]]}}";
  }
  out += "]";
  std::ofstream(path, std::ios::binary) << out;
  std::fprintf(stderr, "wrote %zu bytes to %s\n", out.size(), path);
  return 0;
}

int ours(const char* path) {
  std::string text = slurp(path);
  auto value = json::read_document(text);
  if (!value) {
    std::fprintf(stderr, "%s\n", value.error().message.c_str());
    return 1;
  }
  text = std::string();  // the reply text is gone once it is parsed, as in the client
  return json::write_to_fd(*value, json::Style::Pretty, 1, "\n") ? 0 : 1;
}

#if HAVE_RAPIDJSON
int rapid(const char* path) {
  const std::string text = slurp(path);
  rapidjson::Document document;
  document.Parse(text.data(), text.size());
  if (document.HasParseError()) return 1;
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.SetIndent(' ', 2);
  document.Accept(writer);
  write_all(std::string(buffer.GetString(), buffer.GetSize()) + "\n");
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: json_bench gen|ours|rapidjson FILE [MB]\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "gen") return generate(argv[2], argc > 3 ? std::atof(argv[3]) : 60.0, false);
  if (mode == "gen-dense") return generate(argv[2], argc > 3 ? std::atof(argv[3]) : 60.0, true);
  if (mode == "ours") return ours(argv[2]);
#if HAVE_RAPIDJSON
  if (mode == "rapidjson") return rapid(argv[2]);
#endif
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
