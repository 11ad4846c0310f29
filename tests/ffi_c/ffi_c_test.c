/* The runtime handle and identity exports driven from C, as the desktop
 * application drives them. One case per run: ffi_c_test <case>. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tervin_core.h"

static int failures = 0;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

static char* make_temp_dir(void) {
  const char* base = getenv("TMPDIR");
  char templ[512];
  snprintf(templ, sizeof templ, "%s/tervin-ffi-c-XXXXXX", base && *base ? base : "/tmp");
  char* dir = mkdtemp(templ);
  if (!dir) {
    perror("mkdtemp");
    exit(2);
  }
  return strdup(dir);
}

static void remove_tree(const char* dir) {
  char cmd[1024];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", dir);
  if (system(cmd) != 0) fprintf(stderr, "could not remove %s\n", dir);
}

static char* read_file(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* buf = malloc((size_t)n + 1);
  size_t got = fread(buf, 1, (size_t)n, f);
  buf[got] = '\0';
  fclose(f);
  return buf;
}

static int write_file(const char* path, const char* text) {
  FILE* f = fopen(path, "wb");
  if (!f) return 0;
  fputs(text, f);
  return fclose(f) == 0;
}

/* Replaces the first occurrence of `from` in the file by `to`. */
static int replace_in_file(const char* path, const char* from, const char* to) {
  char* text = read_file(path);
  if (!text) return 0;
  char* at = strstr(text, from);
  if (!at) {
    free(text);
    return 0;
  }
  size_t head = (size_t)(at - text);
  size_t len = strlen(text) - strlen(from) + strlen(to) + 1;
  char* out = malloc(len);
  memcpy(out, text, head);
  strcpy(out + head, to);
  strcat(out, at + strlen(from));
  int ok = write_file(path, out);
  free(out);
  free(text);
  return ok;
}

/* The position of `needle` in `hay`, -1 when absent. */
static long find(const char* hay, const char* needle) {
  const char* at = strstr(hay, needle);
  return at ? (long)(at - hay) : -1;
}

/* Creates the identity of `dir` in a child process, so that this process has
 * not opened it yet. */
static void create_identity_elsewhere(const char* dir) {
  pid_t pid = fork();
  if (pid == 0) {
    RuntimeHandle* h = tervin_runtime_create_with_dir("seed", dir);
    _exit(h ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void case_runtime(void) {
  char* dir = make_temp_dir();
  RuntimeHandle* h = tervin_runtime_create_with_dir("  Desk 1  ", dir);
  CHECK(h != NULL);
  char* json = tervin_get_identity_json(h);
  CHECK(json != NULL);
  if (json) {
    static const char* const keys[] = {
        "{\"device_id\":\"", "\"device_name\":\"  Desk 1  \"", "\"device_code\":\"", "\"formatted_code\":\"",
        "\"endpoint_id\":\"", "\"cert_fingerprint\":\"", "\"last_connected_peer\":\"\"", "\"host_ticket\":\"\"",
        "\"coord_status\":\"\xe6\x9c\xaa\xe5\x90\xaf\xe5\x8a\xa8\"", "\"wan_config\":{\"coord_url\":",
        "\"relay_auth_token\":\"\"", "\"trusted_peers\":[]}"};
    long last = -1;
    for (size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i) {
      long at = find(json, keys[i]);
      if (at <= last) fprintf(stderr, "key out of place: %s in %s\n", keys[i], json);
      CHECK(at > last);
      last = at;
    }
    CHECK(json[0] == '{' && strchr(json, ' ') == strstr(json, "  Desk 1  "));
    /* No private key or secret in any form. */
    CHECK(find(json, "PRIVATE") < 0 && find(json, "key_pem") < 0 && find(json, "secret") < 0 &&
          find(json, "cert_pem") < 0);
    /* The endpoint id: 64 lowercase hex digits. */
    long e = find(json, "\"endpoint_id\":\"") + 15;
    for (int i = 0; i < 64; ++i) CHECK(strchr("0123456789abcdef", json[e + i]) != NULL);
    CHECK(json[e + 64] == '"');
  }
  tervin_free_string(json);
  tervin_free_string(NULL);
  CHECK(tervin_get_identity_json(NULL) == NULL);
  CHECK(tervin_remove_trusted_peer(h, "nobody") == 1);
  CHECK(tervin_remove_trusted_peer(h, NULL) == -1);
  CHECK(tervin_remove_trusted_peer(NULL, "x") == -1);
  CHECK(tervin_remove_trusted_peer(h, "\xff\xfe") == -2);
  CHECK(tervin_init_android_tls(NULL, NULL) == 0);
  tervin_runtime_destroy(h);
  tervin_runtime_destroy(NULL);
  /* Many handles in a row on one directory. */
  for (int i = 0; i < 20; ++i) {
    RuntimeHandle* again = tervin_runtime_create_with_dir(NULL, dir);
    CHECK(again != NULL);
    tervin_runtime_destroy(again);
  }
  remove_tree(dir);
  free(dir);
}

static const char kPeers[] =
    "\"trusted_peers\": {\"peer-five\": {\"device_id\": \"peer-five\", \"device_name\": \"Five\", "
    "\"last_connected_ms\": 5}, \"peer-nine\": {\"device_id\": \"peer-nine\", \"device_name\": \"Nine\", "
    "\"last_connected_ms\": 9}}";

static void case_sharing(void) {
  char* dir = make_temp_dir();
  create_identity_elsewhere(dir);
  char path[1024];
  snprintf(path, sizeof path, "%s/identity.json", dir);
  CHECK(replace_in_file(path, "\"trusted_peers\": {}", kPeers));

  RuntimeHandle* a = tervin_runtime_create_with_dir("A", dir);
  RuntimeHandle* b = tervin_runtime_create_with_dir("B", dir);
  CHECK(a != NULL && b != NULL);
  char* ja = tervin_get_identity_json(a);
  char* jb = tervin_get_identity_json(b);
  CHECK(ja && jb && strcmp(ja, jb) == 0);
  /* Newest connection first; the seed's name is kept, not A's or B's. */
  CHECK(ja && find(ja, "\"device_id\":\"peer-nine\"") < find(ja, "\"device_id\":\"peer-five\""));
  CHECK(ja && find(ja, "\"device_name\":\"seed\"") > 0);
  tervin_free_string(ja);
  tervin_free_string(jb);

  CHECK(tervin_remove_trusted_peer(a, "peer-nine") == 0);
  jb = tervin_get_identity_json(b);
  CHECK(jb && find(jb, "peer-nine") < 0 && find(jb, "peer-five") > 0);
  tervin_free_string(jb);
  CHECK(tervin_remove_trusted_peer(b, "peer-nine") == 1);
  tervin_runtime_destroy(a);
  tervin_runtime_destroy(b);

  /* With every handle gone, the file gains a peer behind the library's back;
   * a later handle still works on the same in-memory cells. */
  CHECK(replace_in_file(path, "\"trusted_peers\": {", "\"trusted_peers\": {\"peer-late\": {\"device_id\": "
                                                      "\"peer-late\", \"device_name\": \"Late\"},"));
  RuntimeHandle* c = tervin_runtime_create_with_dir(NULL, dir);
  CHECK(c != NULL);
  char* jc = tervin_get_identity_json(c);
  CHECK(jc && find(jc, "peer-late") < 0 && find(jc, "peer-five") > 0);
  tervin_free_string(jc);
  tervin_runtime_destroy(c);
  remove_tree(dir);
  free(dir);
}

static void case_bad_dir(void) {
  char* dir = make_temp_dir();
  char file[1024], below[1100];
  snprintf(file, sizeof file, "%s/plain-file", dir);
  CHECK(write_file(file, "not a directory"));
  snprintf(below, sizeof below, "%s/config", file);
  CHECK(tervin_runtime_create_with_dir("x", below) == NULL);
  CHECK(tervin_runtime_create_with_dir("x", file) == NULL);
  /* An identity.json that is a directory cannot be read or replaced. */
  char blocked[1024], inner[1100];
  snprintf(blocked, sizeof blocked, "%s/blocked", dir);
  snprintf(inner, sizeof inner, "%s/identity.json", blocked);
  CHECK(mkdir(blocked, 0700) == 0 && mkdir(inner, 0700) == 0);
  CHECK(tervin_runtime_create_with_dir("x", blocked) == NULL);
  remove_tree(dir);
  free(dir);
}

static void case_default_dir(void) {
  char* dir = make_temp_dir();
  CHECK(setenv("TERVIN_CONFIG_DIR", dir, 1) == 0);
  RuntimeHandle* a = tervin_runtime_create("\xff not utf-8");
  RuntimeHandle* b = tervin_runtime_create_with_dir("other", " \t ");
  CHECK(a != NULL && b != NULL);
  char* ja = tervin_get_identity_json(a);
  char* jb = tervin_get_identity_json(b);
  CHECK(ja && jb && strcmp(ja, jb) == 0);
  /* The invalid name counted as none: not stored, not "other" either. */
  CHECK(ja && find(ja, "not utf-8") < 0 && find(ja, "\"device_name\":\"other\"") < 0);
  tervin_free_string(ja);
  tervin_free_string(jb);
  tervin_runtime_destroy(b);
  tervin_runtime_destroy(a);
  char path[1024];
  snprintf(path, sizeof path, "%s/identity.json", dir);
  struct stat st;
  CHECK(stat(path, &st) == 0);
  remove_tree(dir);
  free(dir);
}

static void case_codes(void) {
  for (int i = 0; i < 50; ++i) {
    char* pin = tervin_generate_access_code(0);
    CHECK(pin && strlen(pin) == 6 && strspn(pin, "0123456789") == 6);
    tervin_free_string(pin);
    char* code = tervin_generate_access_code((uint8_t)(i % 2 ? 1 : 0x80));
    CHECK(code && strlen(code) == 8 && strspn(code, "ABCDEFGHJKLMNPQRSTUVWXYZ23456789") == 8);
    tervin_free_string(code);
  }
  char* v = tervin_get_core_version();
  CHECK(v && strcmp(v, "0.8.0") == 0);
  tervin_free_string(v);
  CHECK(tervin_set_app_dirs(NULL, "\xc3\x28") == -2);
  CHECK(tervin_set_app_dirs("\xc3\x28", NULL) == -1);
  CHECK(tervin_set_app_dirs(NULL, NULL) == 0);
  /* Refused settings never reach the network. */
  CHECK(tervin_check_network_endpoints(NULL) == -3);
  CHECK(tervin_check_network_endpoints("{") == -3);
  CHECK(tervin_check_network_endpoints("{\"relay_url\":\"ftp://relay.test\"}") == -3);
}

static void never_called(void* user_data, const char* text) {
  (void)text;
  ++*(int*)user_data;
}

/* Argument checks only: a valid request would contact the update server. */
static void case_updates(void) {
  int calls = 0;
  CHECK(tervin_check_update(NULL, "1.0.0", "windows", "x64", never_called, &calls) == -1);
  CHECK(tervin_check_update_channel(NULL, NULL, NULL, NULL, "beta", never_called, &calls) == -1);
  CHECK(tervin_check_app_update_json(NULL) == NULL);
  CHECK(tervin_check_app_update_json("") == NULL);
  CHECK(tervin_check_app_update_json("{\"platform\":\"windows\"}") == NULL);
  CHECK(tervin_check_app_update_json("{\"platform\":\"beos\",\"arch\":\"x64\",\"channel\":\"stable\",\"version\":\"1\"}") == NULL);
  CHECK(tervin_check_app_update_json("[\"windows\",\"x64\",\"stable\",\"1.0.0\"] trailing") == NULL);
  CHECK(calls == 0);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s runtime|sharing|bad_dir|default_dir|codes|updates\n", argv[0]);
    return 2;
  }
  const char* c = argv[1];
  if (strcmp(c, "runtime") == 0) case_runtime();
  else if (strcmp(c, "sharing") == 0) case_sharing();
  else if (strcmp(c, "bad_dir") == 0) case_bad_dir();
  else if (strcmp(c, "default_dir") == 0) case_default_dir();
  else if (strcmp(c, "codes") == 0) case_codes();
  else if (strcmp(c, "updates") == 0) case_updates();
  else return 2;
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
