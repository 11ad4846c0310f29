/* An independent pairing device on Debian's android-libboringssl (its TLS
 * 1.3, exporter, SPAKE2, HKDF and AES-128-GCM), run as its own process: it
 * must never share a process with OpenSSL 3.
 *   pairing_peer CERT_PEM KEY_PEM CODE GUID
 * Prints the port it listens on (127.0.0.1), serves one host, then prints
 * "key:<the host's public-key text>" or "fail:<step>". */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/aead.h>
#include <openssl/curve25519.h>
#include <openssl/digest.h>
#include <openssl/hkdf.h>
#include <openssl/ssl.h>

static const uint8_t kClient[] = "adb pair client"; /* sizeof includes the NUL */
static const uint8_t kServer[] = "adb pair server";
static const char kInfo[] = "adb pairing_auth aes-128-gcm key";

static int fail(const char* step) {
  printf("fail:%s\n", step);
  fflush(stdout);
  return 1;
}

static int read_all(SSL* ssl, uint8_t* p, size_t n) {
  while (n > 0) {
    int got = SSL_read(ssl, p, (int)n);
    if (got <= 0) return 0;
    p += got;
    n -= (size_t)got;
  }
  return 1;
}

/* One packet: version 1, type, u32 big-endian length. */
static int read_packet(SSL* ssl, uint8_t type, uint8_t* out, size_t max, size_t* len) {
  uint8_t h[6];
  if (!read_all(ssl, h, 6) || h[0] != 1 || h[1] != type) return 0;
  *len = ((size_t)h[2] << 24) | ((size_t)h[3] << 16) | ((size_t)h[4] << 8) | h[5];
  return *len <= max && read_all(ssl, out, *len);
}

static int write_packet(SSL* ssl, uint8_t type, const uint8_t* p, size_t n) {
  uint8_t h[6] = {1, type, (uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n};
  return SSL_write(ssl, h, 6) == 6 && SSL_write(ssl, p, (int)n) == (int)n;
}

static uint8_t peer_info[8192], sealed[8192 + 16], opened[8192 + 16];

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const char* code = argv[3];
  const char* guid = argv[4];

  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (bind(lfd, (struct sockaddr*)&a, sizeof a) != 0 || listen(lfd, 1) != 0 ||
      getsockname(lfd, (struct sockaddr*)&a, &alen) != 0)
    return fail("listen");
  printf("%u\n", ntohs(a.sin_port));
  fflush(stdout);
  int fd = accept(lfd, NULL, NULL);
  if (fd < 0) return fail("accept");

  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) || !SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) ||
      !SSL_CTX_use_certificate_file(ctx, argv[1], SSL_FILETYPE_PEM) ||
      !SSL_CTX_use_PrivateKey_file(ctx, argv[2], SSL_FILETYPE_PEM))
    return fail("tls-config");
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) return fail("tls-handshake");

  uint8_t password[64 + 64];
  size_t code_len = strlen(code);
  if (code_len > 64) return fail("code");
  memcpy(password, code, code_len);
  if (!SSL_export_keying_material(ssl, password + code_len, 64, "adb-label\0", 10, NULL, 0, 0))
    return fail("exporter");

  SPAKE2_CTX* spake = SPAKE2_CTX_new(spake2_role_bob, kServer, sizeof kServer, kClient, sizeof kClient);
  uint8_t mine[SPAKE2_MAX_MSG_SIZE], theirs[64], key[SPAKE2_MAX_KEY_SIZE];
  size_t mine_len = 0, theirs_len = 0, key_len = 0;
  if (!SPAKE2_generate_msg(spake, mine, &mine_len, sizeof mine, password, code_len + 64)) return fail("spake2-msg");
  if (!read_packet(ssl, 0, theirs, sizeof theirs, &theirs_len)) return fail("read-spake2");
  if (!write_packet(ssl, 0, mine, mine_len)) return fail("write-spake2");
  if (!SPAKE2_process_msg(spake, key, &key_len, sizeof key, theirs, theirs_len)) return fail("spake2-key");

  uint8_t aes_key[16];
  if (!HKDF(aes_key, sizeof aes_key, EVP_sha256(), key, key_len, NULL, 0, (const uint8_t*)kInfo, strlen(kInfo)))
    return fail("hkdf");
  EVP_AEAD_CTX aead;
  if (!EVP_AEAD_CTX_init(&aead, EVP_aead_aes_128_gcm(), aes_key, sizeof aes_key, EVP_AEAD_DEFAULT_TAG_LENGTH, NULL))
    return fail("aead");
  uint8_t nonce[12] = {0}; /* counter 0 in both directions */

  peer_info[0] = 1; /* device GUID */
  strncpy((char*)peer_info + 1, guid, sizeof peer_info - 2);
  size_t sealed_len = 0;
  if (!EVP_AEAD_CTX_seal(&aead, sealed, &sealed_len, sizeof sealed, nonce, sizeof nonce, peer_info, sizeof peer_info,
                         NULL, 0))
    return fail("seal");
  if (!write_packet(ssl, 1, sealed, sealed_len)) return fail("write-peer-info");

  size_t host_len = 0, opened_len = 0;
  if (!read_packet(ssl, 1, sealed, sizeof sealed, &host_len)) return fail("read-peer-info");
  if (!EVP_AEAD_CTX_open(&aead, opened, &opened_len, sizeof opened, nonce, sizeof nonce, sealed, host_len, NULL, 0))
    return fail("open");
  if (opened_len != sizeof peer_info || opened[0] != 0) return fail("peer-info");
  opened[sizeof peer_info - 1] = 0;
  printf("key:%s\n", (const char*)opened + 1);
  fflush(stdout);
  SSL_shutdown(ssl);
  return 0;
}
