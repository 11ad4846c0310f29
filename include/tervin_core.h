/* tervin_core: the C ABI of the core library.
 *
 * Everything the desktop application does with the core goes through the
 * functions declared here; everything the core has to tell it arrives through
 * the callbacks below. The header compiles as C11 and as C++.
 *
 * General rules
 * - Most functions take a runtime handle (RuntimeHandle*) first. A NULL
 *   handle is never dereferenced.
 * - Integer results: 0 (or a documented non-negative value) on success, a
 *   small negative code on failure; -1 always means a required pointer is
 *   NULL. Each function lists its codes.
 * - Texts passed in are NUL-terminated UTF-8. Texts returned are allocated by
 *   the library and must be released exactly once with tervin_free_string;
 *   NULL means failure and is never released.
 * - Booleans are passed as uint8_t: 0 is false, any other value is true.
 * - No C++ exception ever leaves one of these functions.
 *
 * Threads
 * - Every function may be called from any thread, concurrently.
 * - Callbacks run on the worker threads of the library's runtime unless a
 *   function says it calls one on the calling thread. No library lock is held
 *   while a callback runs, so a callback may call back into the library.
 * - Texts and buffers handed to a callback are valid only until it returns;
 *   copy what you need later.
 *
 * Lifetime of callbacks and their user data
 * - Work started by a function (a session, a connect or host task) keeps its
 *   own copy of the callbacks and their user data, never the handle. It may
 *   therefore call back after tervin_runtime_destroy: a session that is still
 *   active keeps delivering frames, events and its end text until it ends.
 *   Keep the user data valid until the last callback of that work, or end the
 *   session and stop hosting before destroying the handle.
 */
#ifndef TERVIN_CORE_H
#define TERVIN_CORE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(TERVIN_BUILDING_CORE)
#    define TERVIN_API __declspec(dllexport)
#  else
#    define TERVIN_API __declspec(dllimport)
#  endif
#else
#  define TERVIN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The opaque runtime handle. */
typedef struct RuntimeHandle RuntimeHandle;

/* ---- callbacks ----------------------------------------------------------
 * user_data is chosen by the application and handed back unchanged as the
 * first argument of every call. A NULL function is never called; what it
 * would have received is dropped. */

/* One event as compact JSON: an object whose "type" member names it. */
typedef void (*EventCallback)(void* user_data, const char* json);

/* One received video frame: the frame header's fields in header order, then
 * the encoded bytes. Frames of one session arrive one at a time, in order. */
typedef void (*VideoFrameCallback)(void* user_data, uint8_t codec, uint8_t flags, uint32_t window_id,
                                   uint64_t timestamp, uint16_t width, uint16_t height, const uint8_t* data,
                                   size_t len);

/* A status, progress or end-of-session text, a report or a query result.
 * Status texts have the host names of the built-in servers replaced by
 * "[Quenlor]"; JSON events are never rewritten. */
typedef void (*TextCallback)(void* user_data, const char* text);

/* One received audio frame: codec, the two 8-bit and the 32-bit parameter as
 * the sender passed them, timestamp, encoded bytes. In order per session. */
typedef void (*AudioCallback)(void* user_data, uint8_t codec, uint8_t param_a, uint8_t param_b, uint32_t param_c,
                              uint64_t timestamp, const uint8_t* data, size_t len);

/* ---- runtime handle ------------------------------------------------------ */

/* Creates a runtime handle on the default configuration directory.
 * device_name names a newly created identity (NULL, empty or invalid UTF-8:
 * no name; the text is used untrimmed); an existing identity keeps its name.
 * Handles opened on one configuration directory share the identity, the
 * trusted peers, the network settings, LAN discovery and the shared endpoint,
 * also with handles created later. Returns NULL, silently, when the runtime
 * cannot be built, the identity cannot be loaded or created, or anything
 * fails internally. */
TERVIN_API RuntimeHandle* tervin_runtime_create(const char* device_name);

/* As tervin_runtime_create, on config_dir (trimmed of white space; NULL,
 * invalid UTF-8 or blank: the default directory). */
TERVIN_API RuntimeHandle* tervin_runtime_create_with_dir(const char* device_name, const char* config_dir);

/* Cancels the handle's connect and diagnosis tasks (nothing more of theirs is
 * delivered), stops its hosting and releases the handle. An active session is
 * not ended: it keeps calling back until it ends (see tervin_disconnect).
 * NULL does nothing. */
TERVIN_API void tervin_runtime_destroy(RuntimeHandle* runtime);

/* Does nothing on this platform and returns 0; the arguments are ignored. */
TERVIN_API int32_t tervin_init_android_tls(void* env, void* context);

/* ---- identity and trust -------------------------------------------------- */

/* Releases a text returned by the library. NULL is ignored. */
TERVIN_API void tervin_free_string(char* text);

/* A new access code: strong (non-zero) gives eight characters of
 * "ABCDEFGHJKLMNPQRSTUVWXYZ23456789", otherwise six digits. Never NULL.
 * The library keeps no record of it. */
TERVIN_API char* tervin_generate_access_code(uint8_t strong);

/* "0.8.0". */
TERVIN_API char* tervin_get_core_version(void);

/* The identity and state as one compact JSON object: device_id, device_name,
 * device_code, formatted_code, endpoint_id, cert_fingerprint,
 * last_connected_peer, host_ticket, coord_status, wan_config (its relay token
 * always ""), trusted_peers (newest connection first). No private key, no
 * secret. NULL for a NULL handle or when the settings are unusable after an
 * internal failure. */
TERVIN_API char* tervin_get_identity_json(RuntimeHandle* runtime);

/* Removes a trusted peer from memory and from identity.json.
 *  0 removed; 1 no such peer (the file may still have been rewritten);
 * -1 NULL argument; -2 device_id not UTF-8; -3 the settings are unusable
 * after an internal failure; -4 reading, parsing or writing identity.json
 * failed. */
TERVIN_API int32_t tervin_remove_trusted_peer(RuntimeHandle* runtime, const char* device_id);

/* Names the configuration and data directories for identities loaded after
 * the call (call it before the first tervin_runtime_create). NULL or blank
 * clears that override; texts are trimmed.
 *  0 done; -1 config_dir not UTF-8; -2 data_dir not UTF-8 (nothing is stored
 * then); -99 internal failure. */
TERVIN_API int32_t tervin_set_app_dirs(const char* config_dir, const char* data_dir);

#ifdef __cplusplus
}
#endif

#endif /* TERVIN_CORE_H */
