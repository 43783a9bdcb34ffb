// The floor for a local command: a C++ program that only prints the document `tervalin auth
// show` prints, with no parsing, file reading or JSON work.
#include <cstdio>

int main() {
  std::fputs(
      "{\n  \"account_id\": \"acct_123\",\n  \"api_key_present\": true,\n"
      "  \"api_key_preview\": \"tv_live_...cdef\",\n  \"authenticated\": true,\n"
      "  \"base_url\": \"https://tervalin.com\",\n"
      "  \"config_path\": \"/tmp/tervalin-bench/.config/tervalin/client.json\"\n}\n",
      stdout);
  return 0;
}
