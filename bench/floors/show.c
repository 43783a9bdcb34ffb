/* The floor for `tervalin auth show`: read the configuration file whole and print the same
   document. It trusts the file's layout (the five lines tervalin writes) and checks nothing,
   which is what makes it a floor. Usage: show CONFIG-PATH */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* The string after `"name": "` in the text, copied into out (no escapes in a floor). */
static int field(const char *text, const char *name, char *out, size_t room) {
  char key[64];
  snprintf(key, sizeof key, "\"%s\": \"", name);
  const char *at = strstr(text, key);
  if (at == NULL) return 0;
  at += strlen(key);
  size_t n = strcspn(at, "\"");
  if (n >= room) n = room - 1;
  memcpy(out, at, n);
  out[n] = '\0';
  return 1;
}

int main(int argc, char **argv) {
  char text[4096], base[1024], account[1024], key[1024], preview[32];
  int fd = open(argv[1], O_RDONLY);
  ssize_t n = fd < 0 ? 0 : read(fd, text, sizeof text - 1);
  text[n > 0 ? n : 0] = '\0';
  int has_base = field(text, "base_url", base, sizeof base);
  int has_account = field(text, "account_id", account, sizeof account);
  int has_key = field(text, "api_key", key, sizeof key);
  size_t length = strlen(key);
  if (has_key && length >= 13) {
    snprintf(preview, sizeof preview, "%.8s...%s", key, key + length - 4);
  } else {
    strcpy(preview, "...");
  }
  printf("{\n  \"account_id\": %s%s%s,\n", has_account ? "\"" : "", has_account ? account : "null",
         has_account ? "\"" : "");
  printf("  \"api_key_present\": %s,\n", has_key ? "true" : "false");
  printf("  \"api_key_preview\": %s%s%s,\n", has_key ? "\"" : "", has_key ? preview : "null",
         has_key ? "\"" : "");
  printf("  \"authenticated\": %s,\n", has_key ? "true" : "false");
  printf("  \"base_url\": %s%s%s,\n", has_base ? "\"" : "", has_base ? base : "null",
         has_base ? "\"" : "");
  printf("  \"config_path\": \"%s\"\n}\n", argv[1]);
  return 0;
}
