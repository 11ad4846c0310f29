/* An independent SPAKE2 peer for the pairing exchange, on the edwards25519
 * SPAKE2 of Debian's android-libboringssl. It runs as its own process (that
 * library must never share a process with OpenSSL 3) and talks hex lines:
 *   spake2_peer alice|bob PASSWORD_HEX
 *   stdout: its 32-byte message; stdin: the other side's message;
 *   stdout: the 64-byte key. */
#include <stdio.h>
#include <string.h>

#include <openssl/curve25519.h>

static const uint8_t kClient[] = "adb pair client"; /* sizeof includes the NUL */
static const uint8_t kServer[] = "adb pair server";

static int from_hex(const char* s, uint8_t* out, size_t max) {
  size_t n = strlen(s);
  while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r')) --n;
  if (n % 2 != 0 || n / 2 > max) return -1;
  for (size_t i = 0; i < n / 2; ++i) {
    unsigned v;
    if (sscanf(s + 2 * i, "%2x", &v) != 1) return -1;
    out[i] = (uint8_t)v;
  }
  return (int)(n / 2);
}

static void print_hex(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) printf("%02x", p[i]);
  printf("\n");
  fflush(stdout);
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  int alice = strcmp(argv[1], "alice") == 0;
  uint8_t pw[1024];
  int pw_len = from_hex(argv[2], pw, sizeof pw);
  if (pw_len < 0) return 2;
  SPAKE2_CTX* ctx = alice ? SPAKE2_CTX_new(spake2_role_alice, kClient, sizeof kClient, kServer, sizeof kServer)
                          : SPAKE2_CTX_new(spake2_role_bob, kServer, sizeof kServer, kClient, sizeof kClient);
  if (!ctx) return 3;
  uint8_t msg[SPAKE2_MAX_MSG_SIZE];
  size_t msg_len = 0;
  if (!SPAKE2_generate_msg(ctx, msg, &msg_len, sizeof msg, pw, (size_t)pw_len)) return 3;
  print_hex(msg, msg_len);
  char line[256];
  uint8_t theirs[64];
  if (!fgets(line, sizeof line, stdin)) return 4;
  int their_len = from_hex(line, theirs, sizeof theirs);
  if (their_len < 0) return 4;
  uint8_t key[SPAKE2_MAX_KEY_SIZE];
  size_t key_len = 0;
  if (!SPAKE2_process_msg(ctx, key, &key_len, sizeof key, theirs, (size_t)their_len)) {
    printf("error\n");
    return 5;
  }
  print_hex(key, key_len);
  SPAKE2_CTX_free(ctx);
  return 0;
}
