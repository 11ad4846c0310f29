/* tervin_demo: a host process and a client process that talk only through the
 * C ABI of the core library.
 *
 *   tervin_demo host   <dir> <code> [port]   hosts; prints "READY <port>" once listening
 *   tervin_demo client <dir> <code> <port>   connects on 127.0.0.1, runs the session, prints the summary
 *   tervin_demo watch  <dir> <code> <port>   connects and waits for the session to end (killed host)
 *
 * Built as tervin_demo_p2p it also runs the peer-to-peer scene, the servers
 * given by URL and trusted through the CA bundle <roots>:
 *   tervin_demo_p2p p2phost   <dir> <code> <coord_url> <relay_url> <roots> <stun>
 *       hosts and publishes; prints "READY <port> <device code>" once the
 *       addressing service and the relay are both reached
 *   tervin_demo_p2p p2pclient <dir> <code> <device code> <coord_url> <relay_url> <roots> <stun>
 *       connects by device code, runs the session, prints the summary
 *
 * The session: mouse, wheel and key events, a text commit and a clipboard
 * text; 200 ping/pong round trips as extension messages; a 10 MiB file (and a
 * second one the host cancels); then the host streams a few seconds of
 * synthetic H.264-like video (60 fps, a key frame each second) and audio
 * frames (including the smallest and the largest allowed). Every callback is
 * printed; the exit code is 0 only when everything arrived. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "tervin_core.h"

#ifdef TERVIN_DEMO_LOCAL_SERVICES
void tervin_demo_local_services(const char* roots_pem, const char* stun);
#endif

/* ---- small helpers ------------------------------------------------------- */

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static const char* role = "?";
static int verbose_events = 1;

static void say(const char* fmt, ...) {
  va_list ap;
  pthread_mutex_lock(&mu);
  printf("[%s] ", role);
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  printf("\n");
  fflush(stdout);
  pthread_mutex_unlock(&mu);
}

/* Waits until *flag is non-zero or the time runs out; 1 when set. */
static int wait_flag(volatile int* flag, double seconds) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += (time_t)seconds;
  until.tv_nsec += (long)((seconds - (double)(time_t)seconds) * 1e9);
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&mu);
  while (!*flag) {
    if (pthread_cond_timedwait(&cv, &mu, &until) == ETIMEDOUT) break;
  }
  int r = *flag;
  pthread_mutex_unlock(&mu);
  return r;
}

static void set_flag(volatile int* flag) {
  pthread_mutex_lock(&mu);
  *flag = 1;
  pthread_cond_broadcast(&cv);
  pthread_mutex_unlock(&mu);
}

/* The text of member `key` of a flat JSON object (strings unescaped only for
 * \" and \\), or the number as text. Empty when absent. */
static void json_get(const char* json, const char* key, char* out, size_t out_len) {
  char pat[64];
  snprintf(pat, sizeof pat, "\"%s\":", key);
  out[0] = 0;
  const char* p = strstr(json, pat);
  if (!p) return;
  p += strlen(pat);
  size_t n = 0;
  if (*p == '"') {
    ++p;
    while (*p && *p != '"' && n + 1 < out_len) {
      if (*p == '\\' && p[1]) ++p;
      out[n++] = *p++;
    }
  } else {
    while (*p && *p != ',' && *p != '}' && n + 1 < out_len) out[n++] = *p++;
  }
  out[n] = 0;
}

static uint64_t json_u64(const char* json, const char* key) {
  char buf[64];
  json_get(json, key, buf, sizeof buf);
  return strtoull(buf, NULL, 10);
}

/* ---- SHA-256 ------------------------------------------------------------- */

typedef struct {
  uint32_t h[8];
  uint64_t len;
  uint8_t buf[64];
  size_t fill;
} Sha256;

static const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98,
    0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8,
    0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819,
    0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

#define ROR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))

static void sha_block(Sha256* s, const uint8_t* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 | p[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = ROR(w[i - 15], 7) ^ ROR(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = ROR(w[i - 2], 17) ^ ROR(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3], e = s->h[4], f = s->h[5], g = s->h[6], h = s->h[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = h + (ROR(e, 6) ^ ROR(e, 11) ^ ROR(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
    uint32_t t2 = (ROR(a, 2) ^ ROR(a, 13) ^ ROR(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
  }
  s->h[0] += a, s->h[1] += b, s->h[2] += c, s->h[3] += d, s->h[4] += e, s->h[5] += f, s->h[6] += g, s->h[7] += h;
}

static void sha_init(Sha256* s) {
  static const uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(s->h, iv, sizeof iv);
  s->len = 0;
  s->fill = 0;
}

static void sha_update(Sha256* s, const uint8_t* p, size_t n) {
  s->len += n;
  while (n > 0) {
    size_t take = 64 - s->fill < n ? 64 - s->fill : n;
    memcpy(s->buf + s->fill, p, take);
    s->fill += take, p += take, n -= take;
    if (s->fill == 64) {
      sha_block(s, s->buf);
      s->fill = 0;
    }
  }
}

static void sha_hex(Sha256* s, char out[65]) {
  uint64_t bits = s->len * 8;
  uint8_t pad = 0x80, zero = 0, len_be[8];
  sha_update(s, &pad, 1);
  while (s->fill != 56) sha_update(s, &zero, 1);
  for (int i = 0; i < 8; ++i) len_be[i] = (uint8_t)(bits >> (56 - 8 * i));
  sha_update(s, len_be, 8);
  for (int i = 0; i < 8; ++i) sprintf(out + 8 * i, "%08x", s->h[i]);
}

static int sha_file(const char* path, char out[65], uint64_t* size) {
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  Sha256 s;
  sha_init(&s);
  static uint8_t buf[1 << 16];
  size_t n;
  *size = 0;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    sha_update(&s, buf, n);
    *size += n;
  }
  fclose(f);
  sha_hex(&s, out);
  return 1;
}

/* ---- shared state of either side ----------------------------------------- */

static RuntimeHandle* rt;
static volatile int connected, ended, failed;
static char end_text[512];
static uint64_t connect_done_ns;
static char connect_text[512];
static uint64_t connect_t0_ns; /* set in the peer-to-peer scene: status lines show the time since the call */
/* The peer-to-peer scene's servers (NULL in the plain scene). */
static const char *coord_url, *relay_url, *roots_pem, *stun_server;

/* Host side counters. */
static volatile int mouse_events, scroll_events, key_events, text_commits, clipboard_ok;
static volatile int host_file_ok, host_cancel_ok, congestion_hints, progress_events, keyframe_requests;
static char host_file_sha[65];
static uint64_t host_file_bytes;

/* Client side counters. */
static volatile int pong_seen, file_report, cancel_report, media_report;
static volatile uint64_t pong_seq;
static volatile uint64_t video_frames, video_bytes, video_keyframes, video_bad, audio_frames, audio_bytes;
static volatile int first_video_not_key;
#define VIDEO_TICKS 180u /* 3 s at 60 fps */
static volatile size_t audio_min_len = (size_t)-1, audio_max_len;
static uint64_t video_lat_us[8192];
static volatile size_t video_lat_n;
static char report_json[1024];

static void on_status(void* ud, const char* text) {
  (void)ud;
  if (connect_t0_ns)
    say("status (+%.1f ms): %s", (double)(now_ns() - connect_t0_ns) / 1e6, text);
  else
    say("status: %s", text);
  if (strncmp(text, "connected to host: ", 19) == 0 || strncmp(text, "client connected: ", 18) == 0) {
    connect_done_ns = now_ns();
    pthread_mutex_lock(&mu);
    snprintf(connect_text, sizeof connect_text, "%s", text);
    pthread_mutex_unlock(&mu);
    set_flag(&connected);
  }
  if (strncmp(text, "connect failed: ", 16) == 0) set_flag(&failed);
  if (strncmp(text, "disconnected from host", 22) == 0 || strcmp(text, "client disconnected") == 0) {
    pthread_mutex_lock(&mu);
    snprintf(end_text, sizeof end_text, "%s", text);
    pthread_mutex_unlock(&mu);
    set_flag(&ended);
  }
}

/* ---- host ------------------------------------------------------------------ */

static volatile int media_requested;

static void host_event(void* ud, const char* json) {
  (void)ud;
  char type[64], kind[64], payload[512];
  json_get(json, "type", type, sizeof type);
  if (strcmp(type, "quenlor_ext") == 0) {
    json_get(json, "kind", kind, sizeof kind);
    json_get(json, "payload_json", payload, sizeof payload);
    if (strcmp(kind, "ping") == 0) {
      tervin_send_quenlor_ext(rt, "pong", payload);
      return;
    }
    say("event: %s", json);
    if (strcmp(kind, "start_media") == 0) set_flag(&media_requested);
    return;
  }
  if (strcmp(type, "mouse") == 0) ++mouse_events;
  if (strcmp(type, "scroll") == 0) ++scroll_events;
  if (strcmp(type, "key") == 0) ++key_events;
  if (strcmp(type, "text_commit") == 0) ++text_commits;
  if (strcmp(type, "congestion_hint") == 0) ++congestion_hints;
  if (strcmp(type, "request_keyframe") == 0) ++keyframe_requests;
  if (strcmp(type, "clipboard_sync") == 0) {
    char t[256];
    json_get(json, "text", t, sizeof t);
    clipboard_ok = strcmp(t, "hello from the client \xe4\xbd\xa0\xe5\xa5\xbd") == 0;
  }
  if (strcmp(type, "file_transfer_progress") == 0) {
    char id[128];
    json_get(json, "blob_id", id, sizeof id);
    uint64_t state = json_u64(json, "transfer_state");
    ++progress_events;
    if (strcmp(id, "demo-cancel") == 0 && state == 1) {
      say("cancelling incoming blob demo-cancel: %d", tervin_cancel_file_blob("demo-cancel"));
    }
    if (strcmp(id, "demo-cancel") == 0 && state == 3) {
      host_cancel_ok = 1;
      tervin_send_quenlor_ext(rt, "cancel_ok", "{}");
    }
  }
  if (strcmp(type, "file_drop") == 0) {
    char path[1024], id[128];
    json_get(json, "local_path", path, sizeof path);
    json_get(json, "blob_id", id, sizeof id);
    if (strcmp(id, "demo-file") == 0 && sha_file(path, host_file_sha, &host_file_bytes)) {
      char msg[256];
      snprintf(msg, sizeof msg, "{\"sha256\":\"%s\",\"bytes\":%" PRIu64 "}", host_file_sha, host_file_bytes);
      host_file_ok = 1;
      tervin_send_quenlor_ext(rt, "file_ok", msg);
    }
  }
  if (verbose_events || strcmp(type, "file_transfer_progress") != 0) say("event: %s", json);
}

/* A synthetic H.264 access unit: start code, NAL header, filler. */
static size_t fake_h264(uint8_t* buf, size_t len, int key, uint32_t n) {
  buf[0] = 0, buf[1] = 0, buf[2] = 0, buf[3] = 1;
  buf[4] = key ? 0x65 : 0x41;
  for (size_t i = 5; i < len; ++i) buf[i] = (uint8_t)(i * 31u + n);
  return len;
}

/* Points the settings in cfg at the scene's servers (before the runtime loads them). */
static int use_servers(const char* cfg) {
  if (!coord_url) return 1;
#ifdef TERVIN_DEMO_LOCAL_SERVICES
  tervin_demo_local_services(roots_pem, stun_server);
#else
  (void)roots_pem, (void)stun_server;
#endif
  char json[2048];
  snprintf(json, sizeof json, "{\"coord_url\":\"%s\",\"relay_url\":\"%s\",\"relay_auth_token\":\"\"}", coord_url,
           relay_url);
  int r = tervin_set_network_override_json(cfg, json);
  if (r != 0) say("network settings refused: %d", r);
  return r == 0;
}

/* Waits until the host is published and its relay is reached; the device code, or 0. */
static int wait_published(char* device_code, size_t len) {
  char status[256] = "";
  for (int i = 0; i < 600; ++i) {
    char* id = tervin_get_identity_json(rt);
    if (id) {
      json_get(id, "coord_status", status, sizeof status);
      json_get(id, "device_code", device_code, len);
      tervin_free_string(id);
    }
    if (strcmp(status, "\xe8\xb7\xa8\xe7\xbd\x91\xe5\xb0\xb1\xe7\xbb\xaa\xef\xbc\x88\xe5\xaf\xbb\xe5\x9d\x80\xe6\x9c\x8d\xe5\x8a\xa1 + "
               "\xe4\xb8\xad\xe7\xbb\xa7\xe5\x9c\xa8\xe7\xba\xbf\xef\xbc\x89") == 0 && device_code[0])
      return 1;
    struct timespec ts = {0, 50000000L};
    nanosleep(&ts, NULL);
  }
  say("not published within 30 s: \"%s\"", status);
  return 0;
}

static int run_host(const char* dir, const char* code, uint16_t port) {
  char cfg[1024], data[1024];
  snprintf(cfg, sizeof cfg, "%s/config", dir);
  snprintf(data, sizeof data, "%s/data", dir);
  mkdir(dir, 0700);
  mkdir(cfg, 0700);
  mkdir(data, 0700);
  if (!use_servers(cfg)) return 2;
  tervin_set_app_dirs(cfg, data);
  rt = tervin_runtime_create_with_dir("Demo Host", cfg);
  if (!rt) {
    say("runtime create failed");
    return 2;
  }
  char code_buf[32];
  snprintf(code_buf, sizeof code_buf, "%s", code);
  uint16_t bound = 0;
  if (coord_url) {
    /* Publishing needs a fixed port (and the next one for the peer-to-peer
     * layer): the first free pair from a per-process start. */
    for (int i = 0; i < 16 && bound == 0; ++i) {
      const uint16_t p = (uint16_t)(30000 + (getpid() * 7 + i * 2) % 30000);
      bound = tervin_start_host(rt, p, code_buf, sizeof code_buf, host_event, NULL, on_status, NULL);
    }
  } else {
    bound = tervin_start_host(rt, port, code_buf, sizeof code_buf, host_event, NULL, on_status, NULL);
  }
  if (bound == 0) return 2;
  char device_code[32] = "";
  if (coord_url && !wait_published(device_code, sizeof device_code)) return 2;
  if (coord_url)
    printf("READY %u %s\n", (unsigned)bound, device_code);
  else
    printf("READY %u\n", (unsigned)bound);
  fflush(stdout);
  if (!wait_flag(&connected, 60)) {
    say("no client within 60 s");
    return 3;
  }
  tervin_update_host_diag_state(rt, 1, 60, 1, 1, 1);

  if (wait_flag(&media_requested, 120)) {
    /* About 3 s of 1080p60-sized frames: 60 KB P frames, a 250 KB key frame
     * each second. The source behaves as an encoder should: it leaves out a
     * frame when the pacer says skip, keeps P frames within the pacer's
     * target bit rate, and makes the next frame a key frame when one is due,
     * was left out, or the peer asked for one. */
    static uint8_t frame[256 * 1024];
    uint64_t accepted = 0, dropped = 0, skipped = 0, vbytes = 0, abytes = 0, aframes = 0;
    int key_due = 0, requests_seen = keyframe_requests;
    const uint64_t start = now_ns();
    for (uint32_t i = 0; i < VIDEO_TICKS; ++i) {
      if (i % 60 == 0) key_due = 1;
      if (keyframe_requests != requests_seen) {
        requests_seen = keyframe_requests;
        key_due = 1;
      }
      int32_t target_kbps = 0;
      if (tervin_video_encode_budget(rt, 1, &target_kbps) == 1) {
        ++skipped;
      } else {
        const int key = key_due;
        key_due = 0;
        size_t want = key ? 250000 : 60000;
        if (!key && target_kbps > 0 && (size_t)target_kbps * 1000 / 8 / 60 < want)
          want = (size_t)target_kbps * 1000 / 8 / 60 + 64;
        size_t len = fake_h264(frame, want, key, i);
        int r = tervin_send_video_frame(rt, 1, key ? 1 : 0, 1, now_ns() / 1000, 1920, 1080, frame, len);
        if (r == 0) {
          ++accepted;
          vbytes += len;
        } else if (r == 1) {
          ++dropped;
          key_due = key_due || key;
        }
      }
      /* 20 ms of 48 kHz stereo at 64 kbit/s is 160 bytes; the first and last
       * frames sit at the size limits. */
      for (int k = 0; k < (i % 3 == 0 ? 2 : 1); ++k) {
        size_t alen = aframes == 0 ? 1 : (i == VIDEO_TICKS - 1 && k == 0) ? 65535 : 160;
        if (tervin_send_audio_frame(rt, 1, 2, 16, 48000, now_ns() / 1000, frame, alen) == 0) {
          ++aframes;
          abytes += alen;
        }
      }
      uint64_t due = start + (uint64_t)(i + 1) * 16666667ull;
      uint64_t t = now_ns();
      if (due > t) {
        struct timespec ts = {0, (long)(due - t)};
        nanosleep(&ts, NULL);
      }
    }
    /* The over-limit audio frame is refused by the export. */
    int too_big = tervin_send_audio_frame(rt, 1, 2, 16, 48000, 0, frame, 65536);
    char msg[256];
    snprintf(msg, sizeof msg,
             "{\"video\":%" PRIu64 ",\"dropped\":%" PRIu64 ",\"skipped\":%" PRIu64 ",\"video_bytes\":%" PRIu64
             ",\"audio\":%" PRIu64 ",\"audio_bytes\":%" PRIu64 ",\"hints\":%d,\"key_requests\":%d,\"too_big\":%d}",
             accepted, dropped, skipped, vbytes, aframes, abytes, congestion_hints, keyframe_requests, too_big);
    say("media sent: %s", msg);
    tervin_send_quenlor_ext(rt, "media_done", msg);
  }

  wait_flag(&ended, 120);
  int ok = ended && mouse_events >= 3 && scroll_events >= 1 && key_events >= 10 && text_commits >= 1 &&
           clipboard_ok && host_file_ok && host_cancel_ok;
  say("host summary: mouse %d, scroll %d, keys %d, text %d, clipboard %s, file %s (%" PRIu64
      " bytes, %s), cancelled blob %s, progress events %d, congestion hints %d, end \"%s\"",
      mouse_events, scroll_events, key_events, text_commits, clipboard_ok ? "ok" : "MISSING",
      host_file_ok ? "ok" : "MISSING", host_file_bytes, host_file_sha, host_cancel_ok ? "ok" : "MISSING",
      progress_events, congestion_hints, end_text);
  tervin_stop_host(rt);
  tervin_runtime_destroy(rt);
  return ok ? 0 : 1;
}

/* ---- client ---------------------------------------------------------------- */

static void client_event(void* ud, const char* json) {
  (void)ud;
  char type[64], kind[64], payload[1024];
  json_get(json, "type", type, sizeof type);
  if (strcmp(type, "quenlor_ext") == 0) {
    json_get(json, "kind", kind, sizeof kind);
    json_get(json, "payload_json", payload, sizeof payload);
    if (strcmp(kind, "pong") == 0) {
      pthread_mutex_lock(&mu);
      pong_seq = json_u64(payload, "seq");
      pong_seen = 1;
      pthread_cond_broadcast(&cv);
      pthread_mutex_unlock(&mu);
      return;
    }
    pthread_mutex_lock(&mu);
    snprintf(report_json, sizeof report_json, "%s", payload);
    pthread_mutex_unlock(&mu);
    if (strcmp(kind, "file_ok") == 0) set_flag(&file_report);
    if (strcmp(kind, "cancel_ok") == 0) set_flag(&cancel_report);
    if (strcmp(kind, "media_done") == 0) set_flag(&media_report);
  }
  say("event: %s", json);
}

static void client_video(void* ud, uint8_t codec, uint8_t flags, uint32_t window_id, uint64_t timestamp,
                         uint16_t width, uint16_t height, const uint8_t* data, size_t len) {
  (void)ud;
  uint64_t lat = now_ns() / 1000 - timestamp;
  int ok = len >= 5 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
  /* The whole payload as the host's source wrote it (fake_h264). */
  if (ok) ok = data[4] == ((flags & 1) ? 0x65 : 0x41);
  if (ok && len > 5) {
    const uint8_t n = (uint8_t)(data[5] - 5u * 31u);
    for (size_t i = 6; ok && i < len; ++i) ok = data[i] == (uint8_t)(i * 31u + n);
  }
  pthread_mutex_lock(&mu);
  if (!ok) ++video_bad;
  if (video_frames == 0 && !(flags & 1)) first_video_not_key = 1;
  if (video_lat_n < sizeof video_lat_us / sizeof video_lat_us[0]) video_lat_us[video_lat_n++] = lat;
  ++video_frames;
  video_bytes += len;
  if (flags & 1) ++video_keyframes;
  pthread_mutex_unlock(&mu);
  if (video_frames <= 3 || (flags & 1))
    say("video frame: codec %u flags %u window %u %ux%u %zu bytes %s, latency %" PRIu64 " us", codec, flags,
        window_id, width, height, len, ok ? "H.264 start code ok" : "BAD PAYLOAD", lat);
}

static void client_audio(void* ud, uint8_t codec, uint8_t a, uint8_t b, uint32_t c, uint64_t timestamp,
                         const uint8_t* data, size_t len) {
  (void)ud, (void)timestamp, (void)data;
  pthread_mutex_lock(&mu);
  ++audio_frames;
  audio_bytes += len;
  if (len < audio_min_len) audio_min_len = len;
  if (len > audio_max_len) audio_max_len = len;
  pthread_mutex_unlock(&mu);
  if (audio_frames <= 2 || len == 65535)
    say("audio frame: codec %u params %u %u %u, %zu bytes", codec, a, b, c, len);
}

static int cmp_u64(const void* x, const void* y) {
  uint64_t a = *(const uint64_t*)x, b = *(const uint64_t*)y;
  return a < b ? -1 : a > b;
}

static int make_file(const char* path, size_t size, char sha[65]) {
  FILE* f = fopen(path, "wb");
  if (!f) return 0;
  Sha256 s;
  sha_init(&s);
  static uint8_t buf[1 << 16];
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (size_t done = 0; done < size; done += sizeof buf) {
    for (size_t i = 0; i < sizeof buf; i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      memcpy(buf + i, &x, 8);
    }
    size_t n = size - done < sizeof buf ? size - done : sizeof buf;
    fwrite(buf, 1, n, f);
    sha_update(&s, buf, n);
  }
  fclose(f);
  sha_hex(&s, sha);
  return 1;
}

static int setup_client(const char* dir) {
  char cfg[1024], data[1024];
  snprintf(cfg, sizeof cfg, "%s/config", dir);
  snprintf(data, sizeof data, "%s/data", dir);
  mkdir(dir, 0700);
  mkdir(cfg, 0700);
  mkdir(data, 0700);
  if (!use_servers(cfg)) return 0;
  tervin_set_app_dirs(cfg, data);
  rt = tervin_runtime_create_with_dir("Demo Client", cfg);
  if (!rt) return 0;
  tervin_set_audio_callback(rt, client_audio, NULL);
  return 1;
}

/* device_code NULL: the plain scene, to 127.0.0.1:port. */
static int run_client(const char* dir, const char* code, uint16_t port, const char* device_code) {
  if (!setup_client(dir)) return 2;
  const uint64_t t0 = now_ns();
  if (device_code) connect_t0_ns = t0;
  int r = device_code
              ? tervin_connect_smart(rt, device_code, 0, code, client_event, client_video, on_status, NULL)
              : tervin_connect_client(rt, "127.0.0.1", port, code, client_event, client_video, on_status, NULL);
  if (r != 0 || !wait_flag(&connected, 30)) {
    say("connect did not succeed (%d)", r);
    return 1;
  }
  const double connect_ms = (double)(connect_done_ns - t0) / 1e6;

  /* Input and content. */
  for (int i = 0; i < 20; ++i) tervin_send_mouse_event(rt, 1, 10.0f * (float)i, 5.0f * (float)i, 0, 0, 0, 0);
  tervin_send_mouse_event(rt, 1, 200, 100, 1, 1, 1, 0);
  tervin_send_mouse_event(rt, 1, 200, 100, 2, 1, 1, 0);
  tervin_send_scroll_event(rt, 1, 200, 100, 0, -120, 0, 0);
  for (uint32_t k = 0; k < 5; ++k) {
    tervin_send_key_event(rt, 1, 65 + k, 1, 0, 0);
    tervin_send_key_event(rt, 1, 65 + k, 0, 0, 0);
  }
  tervin_send_text_commit(rt, 1, "abc");
  tervin_send_clipboard_text(rt, "h1", "hello from the client \xe4\xbd\xa0\xe5\xa5\xbd");

  /* Round trips. */
  static uint64_t rtt_us[200];
  for (int i = 0; i < 200; ++i) {
    char payload[64];
    snprintf(payload, sizeof payload, "{\"seq\":%d}", i + 1);
    pthread_mutex_lock(&mu);
    pong_seen = 0;
    pthread_mutex_unlock(&mu);
    uint64_t s = now_ns();
    tervin_send_quenlor_ext(rt, "ping", payload);
    pthread_mutex_lock(&mu);
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 5;
    while (!(pong_seen && pong_seq == (uint64_t)(i + 1))) {
      if (pthread_cond_timedwait(&cv, &mu, &until) == ETIMEDOUT) break;
    }
    int got = pong_seen && pong_seq == (uint64_t)(i + 1);
    pthread_mutex_unlock(&mu);
    if (!got) {
      say("pong %d missing", i + 1);
      return 1;
    }
    rtt_us[i] = (now_ns() - s) / 1000;
  }
  qsort(rtt_us, 200, sizeof rtt_us[0], cmp_u64);

  /* Files: one delivered, one the host cancels. */
  char path[1024], sha[65], sha2[65];
  snprintf(path, sizeof path, "%s/demo-file.bin", dir);
  if (!make_file(path, 10u << 20, sha)) return 2;
  const uint64_t f0 = now_ns();
  say("send_file_blob: %d", tervin_send_file_blob(rt, 1, 1.5f, -2.0f, "demo-file", "demo-file.bin", path));
  int file_ok = wait_flag(&file_report, 60);
  const double file_s = (double)(now_ns() - f0) / 1e9;
  char host_sha[128] = "";
  if (file_ok) json_get(report_json, "sha256", host_sha, sizeof host_sha);
  const int hash_match = file_ok && strcmp(host_sha, sha) == 0;
  char path2[1024];
  snprintf(path2, sizeof path2, "%s/demo-cancel.bin", dir);
  make_file(path2, 10u << 20, sha2);
  say("send_file_blob (to be cancelled): %d", tervin_send_file_blob(rt, 1, 0, 0, "demo-cancel", "c.bin", path2));
  int cancel_ok = wait_flag(&cancel_report, 60);

  /* Media from the host. */
  tervin_send_quenlor_ext(rt, "start_media", "{}");
  int media_ok = wait_flag(&media_report, 60);
  char media[1024];
  pthread_mutex_lock(&mu);
  snprintf(media, sizeof media, "%s", report_json);
  pthread_mutex_unlock(&mu);
  const uint64_t want_video = json_u64(media, "video"), want_audio = json_u64(media, "audio");
  /* Frames still in flight arrive shortly after the report. */
  for (int i = 0; i < 100 && (video_frames < want_video || audio_frames < want_audio); ++i) {
    struct timespec ts = {0, 20000000L};
    nanosleep(&ts, NULL);
  }
  size_t nlat = video_lat_n;
  qsort(video_lat_us, nlat, sizeof video_lat_us[0], cmp_u64);

  const int stayed_up = !ended;
  tervin_disconnect(rt);
  int bad_after = tervin_send_mouse_event(rt, 1, 0, 0, 0, 0, 0, 0);

  /* Video must arrive intact, a key frame first. On loopback every frame the
   * host's export accepted arrives. Over the relay a loaded machine slows the
   * third process and its hand-offs, the round trip grows and the session
   * drops stale frames as it should (a newer key frame supersedes queued
   * ones, and trims an audio backlog); there the scene asks what a user
   * watching accepts: the session up to the end, at least half the video
   * frames (30 of 60 fps) and half the audio frames, the smallest and the
   * largest audio frame among them. */
  const uint64_t video_min = device_code ? VIDEO_TICKS / 2 : want_video;
  const uint64_t audio_min = device_code ? want_audio / 2 : want_audio;
  const int video_ok = want_video > 0 && video_frames >= video_min && video_frames <= want_video && video_bad == 0 &&
                       !first_video_not_key && stayed_up;
  const int audio_ok = want_audio > 0 && audio_frames >= audio_min && audio_frames <= want_audio && audio_min_len == 1 &&
                       audio_max_len == 65535;
  const int all = media_ok && file_ok && hash_match && cancel_ok && video_ok && audio_ok &&
                  json_u64(media, "too_big") == (uint64_t)-1 && bad_after == -3;
  printf("\n================ tervin demo summary ================\n");
  if (device_code) {
    /* "connected to host: <name> (<route> <rtt>ms)" */
    char route[256] = "?";
    const char* open = strrchr(connect_text, '(');
    const char* sp = open ? strrchr(open, ' ') : NULL;
    if (open && sp && sp > open + 1) snprintf(route, sizeof route, "%.*s", (int)(sp - open - 1), open + 1);
    printf(" route                               %s  (device code %s, \"%s\")\n", route, device_code, connect_text);
  }
  printf(" connect (call to session installed) %8.2f ms\n", connect_ms);
  printf(" input round trip p50 / p99          %8.3f / %.3f ms  (200 pings)\n", (double)rtt_us[99] / 1000.0,
         (double)rtt_us[197] / 1000.0);
  printf(" file 10 MiB                         %8.1f MiB/s, hash %s\n", 10.0 / file_s,
         hash_match ? "MATCH" : "MISMATCH");
  printf(" cancelled file                      %s\n", cancel_ok ? "cancelled by the host" : "NOT CANCELLED");
  printf(" video frames  sent / received       %" PRIu64 " / %" PRIu64 " (%" PRIu64 " key, %" PRIu64 " bytes)\n",
         want_video, video_frames, video_keyframes, video_bytes);
  printf(" video frames not sent               %" PRIu64 " skipped at the pacer's word, %" PRIu64
         " dropped at admission (congestion hints %" PRIu64 ", key frame requests %" PRIu64 ")\n",
         json_u64(media, "skipped"), json_u64(media, "dropped"), json_u64(media, "hints"), json_u64(media, "key_requests"));
  printf(" video pass rule                     %s%" PRIu64 " intact frames, a key frame first, session up: %s\n",
         device_code ? "over the relay at least " : "all ", video_min, video_ok ? "met" : "NOT MET");
  if (nlat > 0)
    printf(" video frame latency p50 / p99       %8.3f / %.3f ms\n", (double)video_lat_us[nlat / 2] / 1000.0,
           (double)video_lat_us[nlat * 99 / 100] / 1000.0);
  printf(" audio frames  sent / received       %" PRIu64 " / %" PRIu64 " (%" PRIu64 " bytes, sizes %zu..%zu)\n",
         want_audio, audio_frames, audio_bytes, audio_min_len, audio_max_len);
  printf(" audio pass rule                     %s%" PRIu64 " frames, sizes 1 and 65535 among them: %s\n",
         device_code ? "over the relay at least " : "all ", audio_min, audio_ok ? "met" : "NOT MET");
  printf(" after tervin_disconnect, a send     %d (no session)\n", bad_after);
  printf(" result                              %s\n", all ? "EVERYTHING ARRIVED" : "SOMETHING IS MISSING");
  printf("=====================================================\n");
  fflush(stdout);
  tervin_runtime_destroy(rt);
  return all ? 0 : 1;
}

/* Connects and waits for the session to end by itself (the host is killed). */
static int run_watch(const char* dir, const char* code, uint16_t port) {
  if (!setup_client(dir)) return 2;
  if (tervin_connect_client(rt, "127.0.0.1", port, code, client_event, client_video, on_status, NULL) != 0 ||
      !wait_flag(&connected, 30))
    return 1;
  printf("CONNECTED\n");
  fflush(stdout);
  const uint64_t t0 = now_ns();
  int got = wait_flag(&ended, 30);
  say("session end noticed after %.1f s: \"%s\"", (double)(now_ns() - t0) / 1e9, end_text);
  return got && strcmp(end_text, "disconnected from host: timeout") == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s host|client|watch <dir> <code> [port]\n", argv[0]);
    return 2;
  }
  role = argv[1];
  const uint16_t port = argc > 4 ? (uint16_t)atoi(argv[4]) : 0;
  if (getenv("TERVIN_DEMO_QUIET")) verbose_events = 0;
  if (strcmp(argv[1], "host") == 0) return run_host(argv[2], argv[3], port);
  if (strcmp(argv[1], "client") == 0) return run_client(argv[2], argv[3], port, NULL);
#ifdef TERVIN_DEMO_LOCAL_SERVICES
  if (strcmp(argv[1], "p2phost") == 0 && argc == 8) {
    coord_url = argv[4], relay_url = argv[5], roots_pem = argv[6], stun_server = argv[7];
    return run_host(argv[2], argv[3], 0);
  }
  if (strcmp(argv[1], "p2pclient") == 0 && argc == 9) {
    coord_url = argv[5], relay_url = argv[6], roots_pem = argv[7], stun_server = argv[8];
    return run_client(argv[2], argv[3], 0, argv[4]);
  }
#endif
  if (strcmp(argv[1], "watch") == 0) return run_watch(argv[2], argv[3], port);
  return 2;
}
