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
 * - A session's event and video callbacks run on the thread that carries its
 *   connection, so nothing stands between a packet and its callback: keep
 *   them short, as a callback that blocks holds up that session's traffic.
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

/* ---- hosting ------------------------------------------------------------- */

/* Starts hosting: binds the plain QUIC listener on 0.0.0.0:port (0: the system
 * chooses) on the calling thread and accepts clients that present the access
 * code. code_buf may hold the caller's code (NUL-terminated UTF-8, trimmed);
 * when it is NULL, shorter than 2 bytes, empty, blank or not UTF-8 a new
 * six-digit code is used. The code in use is written back, NUL-terminated,
 * when code_buf_len is greater than its length. A running host is replaced;
 * its listener is closed first, so a restart on the same port succeeds and the
 * old code stops working at once. Delivers "host listening on port {}" or
 * "host bind error: {}" through on_status on the calling thread.
 * Returns the bound port, 0 on failure. */
TERVIN_API uint16_t tervin_start_host(RuntimeHandle* runtime, uint16_t port, char* code_buf, size_t code_buf_len,
                                      EventCallback on_event, VideoFrameCallback on_video, TextCallback on_status,
                                      void* user_data);

/* As tervin_start_host, serving the ordinary networks (standard_enabled)
 * and/or the overlay network (tailscale_enabled). Both 0: returns 0, nothing
 * happens. */
TERVIN_API uint16_t tervin_start_host_with_modes(RuntimeHandle* runtime, uint16_t port, uint8_t standard_enabled,
                                                 uint8_t tailscale_enabled, char* code_buf, size_t code_buf_len,
                                                 EventCallback on_event, VideoFrameCallback on_video,
                                                 TextCallback on_status, void* user_data);

/* Stops hosting: closes the active session and the listener (its port is free
 * when the call returns). NULL does nothing. */
TERVIN_API void tervin_stop_host(RuntimeHandle* runtime);

/* ---- LAN discovery ------------------------------------------------------- */

/* Starts browsing the LAN over multicast DNS for announced devices (the
 * device's own announcement is skipped); a browse already running continues.
 * The table of found devices is emptied by each new browse.
 *  0 browsing; -1 NULL handle or the discovery state is unusable after an
 * internal failure; -2 the mDNS daemon could not start (UDP port 5353 cannot
 * be shared); -3 the browse could not start (no interface joined the mDNS
 * group); -99 internal failure. */
TERVIN_API int32_t tervin_browse_lan(RuntimeHandle* runtime);
/* As tervin_browse_lan. */
TERVIN_API int32_t tervin_start_discovery(RuntimeHandle* runtime);
/* Stops browsing; the found devices stay listed.
 *  0 stopped or nothing to stop; -1 NULL handle or unusable state; -2 the stop
 * failed; -99 internal failure. */
TERVIN_API int32_t tervin_stop_browsing_lan(RuntimeHandle* runtime);
/* The devices found, as a compact JSON array of objects with device_id,
 * device_name, os, addresses (best first), port, protocol_version,
 * device_code and endpoint_id, in no particular order; "[]" when none.
 * NULL for a NULL handle. */
TERVIN_API char* tervin_list_peers_json(RuntimeHandle* runtime);

/* ---- device online probing ----------------------------------------------- */

/* Finds out which devices of a list are reachable now. queries_json is a JSON
 * array of objects: id (echoed), target (connection ticket, device code,
 * device id, LAN address with an optional ":port", or overlay address), pin,
 * endpoint_id, mode ("automatic", "quenlor" or "tailscale"), port (overlay
 * probe port, 0 for 39481), peer_hint and the required cert_fingerprint.
 * Returns at once; the answer comes once, later, on a worker thread, through
 * callback (NULL drops it) as a JSON array of {id, online, via ("lan", "wan",
 * "tailscale" or "offline"), remote_name}; it comes even after
 * tervin_runtime_destroy, so keep user_data valid until then.
 *  0 started; -1 NULL handle or text; -2 not UTF-8; -3 not an array of such
 * objects (no callback follows any error); -99 internal failure. */
TERVIN_API int32_t tervin_probe_devices_online(RuntimeHandle* runtime, const char* queries_json,
                                               TextCallback callback, void* user_data);

/* ---- connecting ---------------------------------------------------------- */

/* Connects to target (a host name or IP address; port as given) with the
 * access code. Progress and the result arrive through on_status; a session
 * becomes the handle's active session. Ticket links and nine-digit device
 * codes go to tervin_connect_smart.
 *  0 started; -1 NULL handle, target or code; -2 target not UTF-8; -3 target
 * empty; -4 code not UTF-8; -99 internal failure. */
TERVIN_API int32_t tervin_connect_client(RuntimeHandle* runtime, const char* target, uint16_t port,
                                         const char* access_code, EventCallback on_event,
                                         VideoFrameCallback on_video, TextCallback on_status, void* user_data);

/* As tervin_connect_client with the default options; target may carry a
 * ":port" (port 0 means 39481).
 *  0 started; -1 NULL; -2 target not UTF-8; -3 code not UTF-8; -4 target
 * empty; -99 internal failure. */
TERVIN_API int32_t tervin_connect_smart(RuntimeHandle* runtime, const char* target, uint16_t port,
                                        const char* access_code, EventCallback on_event, VideoFrameCallback on_video,
                                        TextCallback on_status, void* user_data);

/* As tervin_connect_smart with options JSON ("mode" "quenlor" or "tailscale",
 * "peer_hint", "device_code", "lan_address", "lan_port", "lan_discovered",
 * "cert_fingerprint"). -5 when options_json is NULL, unreadable or asks for
 * "automatic". */
TERVIN_API int32_t tervin_connect_in_mode(RuntimeHandle* runtime, const char* target, uint16_t port,
                                          const char* access_code, const char* options_json, EventCallback on_event,
                                          VideoFrameCallback on_video, TextCallback on_status, void* user_data);

/* Aborts a running connect and closes the active session. NULL is ignored. */
TERVIN_API void tervin_disconnect(RuntimeHandle* runtime);

/* ---- connection diagnosis -------------------------------------------------
 * A diagnosis measures whether and how well this device reaches a host: the
 * path it takes, round-trip times, loss and downlink throughput. Each start
 * function checks its arguments, starts the diagnosis and returns at once.
 * Progress arrives through on_stage as the texts "stage:handshake",
 * "stage:path", "stage:latency", "stage:bandwidth" and "stage:summary" (in
 * that order, each at most once, "stage:path" only for a relayed route); the
 * outcome arrives once through on_report as one compact JSON object with the
 * members ok, error, is_live_session, host_name, host_os, link_mode,
 * transport_protocol, remote_addr, is_ipv6, local_has_ipv6,
 * local_tun_detected, local_tun_interface, local_proxy_detected,
 * local_proxy_detail, local_nat_type, remote_nat_type, remote_has_ipv6,
 * remote_has_public_ipv4, same_lan_subnet_missed, candidate_paths_count,
 * rtt_min_ms, rtt_avg_ms, rtt_max_ms, jitter_ms, loss_percent, handshake_ms,
 * downlink_mbps, probe_supported, host_target_fps, host_dynamic_res,
 * host_screen_perm_ok, host_input_perm_ok and host_active_streams. A failed
 * diagnosis reports ok false with the reason in error (after
 * "stage:handshake" alone). Both callbacks run on a worker thread and share
 * user_data; either may be NULL (its output is dropped).
 * One diagnosis runs per handle: a new start, tervin_cancel_diagnosis and
 * tervin_runtime_destroy supersede the running one, after which nothing more
 * of it is delivered. A target diagnosis opens connections of its own (never
 * the handle's active session) and closes them before its report. */

/* Diagnoses target (a connection ticket link, a nine-digit device code, a
 * trusted peer's name or id, an endpoint id or a host address, optionally
 * with ":port"; trimmed) on port (0: 39481) with access_code (trimmed, may be
 * empty).
 *  0 started; -1 NULL handle, target or access_code; -2 target not UTF-8;
 * -3 access_code not UTF-8; -4 target empty; -99 internal failure. */
TERVIN_API int32_t tervin_diagnose_target(RuntimeHandle* runtime, const char* target, uint16_t port,
                                          const char* access_code, TextCallback on_stage, TextCallback on_report,
                                          void* user_data);

/* As tervin_diagnose_target with options JSON read as for
 * tervin_connect_in_mode. -5 when options_json is NULL, unreadable or asks
 * for "automatic"; otherwise the codes of tervin_diagnose_target. */
TERVIN_API int32_t tervin_diagnose_target_in_mode(RuntimeHandle* runtime, const char* target, uint16_t port,
                                                  const char* access_code, const char* options_json,
                                                  TextCallback on_stage, TextCallback on_report, void* user_data);

/* Diagnoses the handle's active session over its own connection (the report
 * has is_live_session true and handshake_ms 0); the session is not ended.
 *  0 started; -1 NULL handle; -3 no active session; -99 internal failure. */
TERVIN_API int32_t tervin_diagnose_active_session(RuntimeHandle* runtime, TextCallback on_stage,
                                                  TextCallback on_report, void* user_data);

/* Supersedes the running diagnosis: nothing more of it is delivered. NULL is
 * ignored. */
TERVIN_API void tervin_cancel_diagnosis(RuntimeHandle* runtime);

/* ---- messages to the peer -------------------------------------------------
 * Each queues one message on the active session and returns at once:
 *  0 queued; -1 NULL handle or required pointer; -2/-3 a strict text argument
 * (first/second) is not UTF-8 or a JSON text is rejected (-2 not UTF-8, -3
 * rejected); -3 no active session; -4 the session refused the message. */
TERVIN_API int32_t tervin_request_app_list(RuntimeHandle* runtime);
TERVIN_API int32_t tervin_request_app_list_ex(RuntimeHandle* runtime, uint8_t include_installed);
TERVIN_API int32_t tervin_send_app_list_json(RuntimeHandle* runtime, const char* apps_json);
TERVIN_API int32_t tervin_start_remote_session(RuntimeHandle* runtime, const char* bundle_id, uint32_t window_id);
TERVIN_API int32_t tervin_stop_remote_session(RuntimeHandle* runtime, uint32_t window_id);
TERVIN_API int32_t tervin_send_window_topology_json(RuntimeHandle* runtime, const char* windows_json);
TERVIN_API int32_t tervin_send_resize_window(RuntimeHandle* runtime, uint32_t window_id, float width, float height);
TERVIN_API int32_t tervin_request_keyframe(RuntimeHandle* runtime, uint32_t window_id);
TERVIN_API int32_t tervin_send_audio_control(RuntimeHandle* runtime, uint8_t enabled, uint8_t mute_host);
TERVIN_API int32_t tervin_send_stream_quality(RuntimeHandle* runtime, uint32_t quality_mode, uint32_t max_long_edge,
                                              uint32_t max_fps, uint32_t max_bitrate_kbps, uint8_t prefer_hevc,
                                              uint8_t hevc_unsupported);
TERVIN_API int32_t tervin_send_mouse_event(RuntimeHandle* runtime, uint32_t window_id, float x, float y,
                                           uint8_t event_type, uint32_t button, uint32_t click_count,
                                           uint32_t modifiers);
TERVIN_API int32_t tervin_send_scroll_event(RuntimeHandle* runtime, uint32_t window_id, float x, float y,
                                            float delta_x, float delta_y, uint8_t is_continuous, uint32_t modifiers);
TERVIN_API int32_t tervin_send_scroll_event_phased(RuntimeHandle* runtime, uint32_t window_id, float x, float y,
                                                   float delta_x, float delta_y, uint8_t is_continuous,
                                                   uint32_t modifiers, uint32_t scroll_phase,
                                                   uint32_t momentum_phase);
TERVIN_API int32_t tervin_send_key_event(RuntimeHandle* runtime, uint32_t window_id, uint32_t key_code,
                                         uint8_t is_down, uint8_t is_repeat, uint32_t modifiers);
TERVIN_API int32_t tervin_send_text_commit(RuntimeHandle* runtime, uint32_t window_id, const char* text);
TERVIN_API int32_t tervin_send_clipboard_text(RuntimeHandle* runtime, const char* content_hash, const char* text);
/* mime_type NULL or not UTF-8: "image/png"; image must be non-NULL, image_len >= 1. */
TERVIN_API int32_t tervin_send_clipboard_image(RuntimeHandle* runtime, const char* content_hash,
                                               const char* mime_type, const uint8_t* image, size_t image_len);
TERVIN_API int32_t tervin_send_notification(RuntimeHandle* runtime, const char* app_bundle_id, const char* title,
                                            const char* subtitle, const char* body, uint64_t timestamp_ms);
TERVIN_API int32_t tervin_send_badge_update(RuntimeHandle* runtime, const char* app_bundle_id,
                                            const char* badge_text);
TERVIN_API int32_t tervin_send_cursor_update(RuntimeHandle* runtime, const char* kind, const uint8_t* png,
                                             size_t png_len, float hotspot_x, float hotspot_y);
/* device_kind NULL or not UTF-8: "phone". */
TERVIN_API int32_t tervin_send_mobile_viewport(RuntimeHandle* runtime, uint8_t enabled, float canvas_width_pt,
                                               float canvas_height_pt, float device_pixel_ratio,
                                               uint32_t preferred_base_width, const char* device_kind,
                                               uint32_t target_window_id, int32_t font_zoom_delta,
                                               uint8_t has_default_zoom_override, int32_t default_zoom_steps,
                                               uint32_t height_overflow_policy,
                                               uint8_t defer_restore_until_disconnect,
                                               uint8_t has_disconnect_grace_override,
                                               uint32_t disconnect_grace_secs, uint8_t force_restore_all);
TERVIN_API int32_t tervin_send_app_action(RuntimeHandle* runtime, int32_t action, const char* bundle_id,
                                          uint32_t pid, uint32_t window_id);
/* payload_json NULL or not UTF-8: "{}" (not validated). */
TERVIN_API int32_t tervin_send_quenlor_ext(RuntimeHandle* runtime, const char* kind, const char* payload_json);

/* ---- files and media ----------------------------------------------------- */

/* Streams the file at path (at most 512 MiB) to the peer of the active
 * session; the outcome is only logged. 0 started; -1 NULL argument; -2
 * blob_id, -3 filename, -4 path not UTF-8; -5 no active session. */
TERVIN_API int32_t tervin_send_file_blob(RuntimeHandle* runtime, uint32_t window_id, float x, float y,
                                         const char* blob_id, const char* filename, const char* path);
/* Marks a transfer this process receives as cancelled. 0; -1 NULL; -2 not UTF-8. */
TERVIN_API int32_t tervin_cancel_file_blob(const char* blob_id);

/* One encoded video frame (codec 1 or 2; flags bit 0: key frame).
 *  0 accepted; 1 dropped (a "congestion_hint" event may follow, at most one per
 * window per 1.5 s, on the calling thread); -1 NULL handle or data, or len 0;
 * -2 bad codec; -3 no active session. */
TERVIN_API int32_t tervin_send_video_frame(RuntimeHandle* runtime, uint8_t codec, uint8_t flags, uint32_t window_id,
                                           uint64_t timestamp, uint16_t width, uint16_t height, const uint8_t* data,
                                           size_t len);
/* One encoded audio frame (codec 1 to 3, 1 to 65535 bytes); never dropped for
 * back-pressure. 0 queued; -1; -2; -3 as for video. */
TERVIN_API int32_t tervin_send_audio_frame(RuntimeHandle* runtime, uint8_t codec, uint8_t param_a, uint8_t param_b,
                                           uint32_t param_c, uint64_t timestamp, const uint8_t* data, size_t len);
/* Where received audio frames go (NULL: dropped). 0; -1 NULL handle; -2 internal failure. */
TERVIN_API int32_t tervin_set_audio_callback(RuntimeHandle* runtime, AudioCallback callback, void* user_data);

/* The host's streaming facts for the peer's diagnosis. target_fps 0 means 45.
 *  0 done; -1 NULL handle; -99 internal failure. */
TERVIN_API int32_t tervin_update_host_diag_state(RuntimeHandle* runtime, uint32_t active_streams, uint32_t target_fps,
                                                 uint8_t dynamic_res_enabled, uint8_t has_screen_permission,
                                                 uint8_t has_input_permission);
/* Whether to leave out the next frame of window_id (1 skip, 0 encode) and the pacer's
 * target bit rate in kbit/s (0: none) in *out_budget; -1 NULL handle or out_budget; -3 no active session
 * (*out_budget is 0). */
TERVIN_API int32_t tervin_video_encode_budget(RuntimeHandle* runtime, uint32_t window_id, int32_t* out_budget);

/* ---- Android debug bridge -------------------------------------------------
 * Blocking: each call runs on the calling thread on a private runtime, opens
 * its own connection and returns compact JSON (release it with
 * tervin_free_string), NULL only after an internal failure. Texts that are not
 * UTF-8 have each invalid sequence replaced by U+FFFD. The host key
 * adb_host_key.pem (RSA-2048, owner-only) lives in the configuration
 * directory and is created on first use. */

/* Pairs with a device in wireless-debugging pairing mode at host:port (host
 * NULL or blank: "127.0.0.1") with its six-digit code (trimmed).
 * {"ok":bool,"guid":text,"error":text}; at most 6 s to connect and 10 s to
 * pair. */
TERVIN_API char* tervin_adb_pair_json(const char* host, uint16_t port, const char* code);

/* Runs command (trimmed) in a shell of the paired device at host:port.
 * {"ok":bool,"output":text,"error":text}; output is at most the first 65536
 * bytes, trimmed of surrounding white space; at most 5 s to connect, 8 s for
 * TLS and authentication, 10 s for the command. */
TERVIN_API char* tervin_adb_exec_shell_json(const char* host, uint16_t port, const char* command);

/* ---- network settings ---------------------------------------------------- */

/* Checks a set of server settings without applying them. override_json is a
 * JSON object of the saved network-settings form (coord_url, relay_url,
 * relay_auth_token; a missing member takes the built-in value). Blocks the
 * calling thread on a private runtime: about 3 s at most for the addressing
 * service and 8 s for the relay, run concurrently, plus the close of the
 * check's endpoint.
 *  0 to 3: 1 is added when the addressing service answered its health request
 * as healthy, 2 when a relay connection to relay_url was established; -3
 * override_json NULL, not UTF-8, not such an object, or not valid settings;
 * -4 the private runtime could not be built; -99 internal failure. */
TERVIN_API int32_t tervin_check_network_endpoints(const char* override_json);

/* The built-in server addresses as {"coord_url":text,"relay_url":text}; the
 * built-in relay token is never part of it. NULL only after an internal
 * failure. Release with tervin_free_string. */
TERVIN_API char* tervin_get_managed_wan_config_json(void);

/* The user's saved server settings from network-override.json in config_dir
 * (NULL: the default configuration directory) as
 * {"coord_url":text,"relay_url":text,"relay_auth_token":text}; a missing file
 * gives the built-in URLs and an empty token. NULL when the directory is empty
 * or not UTF-8, or the file cannot be read or holds invalid settings. The
 * settings take effect when an identity is next loaded. */
TERVIN_API char* tervin_get_network_override_json(const char* config_dir);

/* Validates and saves override_json (the object above) as
 * network-override.json in config_dir (NULL: the default directory), by atomic
 * replacement; no runtime is touched.
 *  0 saved; -3 override_json NULL, not such an object, or not valid settings
 * (checked before the directory); -4 the directory is empty or not UTF-8, or
 * saving failed (the file stays as it was). */
TERVIN_API int32_t tervin_set_network_override_json(const char* config_dir, const char* override_json);

/* Sets the direct-only preference ({"direct_only_no_relay":bool}, absent =
 * false) of the runtime's identity and saves it. When the change affects the
 * shared peer-to-peer endpoint, an unused endpoint is closed in the background
 * and the next connection builds a new one. Returns at once.
 *  0 applied or nothing to change; -1 NULL argument; -2 not UTF-8; -3 not such
 * an object; -4 settings unavailable or saving failed (the previous settings
 * stay in force). */
TERVIN_API int32_t tervin_set_wan_config_json(RuntimeHandle* runtime, const char* preferences_json);

/* Reports a change of the machine's network. A peer-to-peer endpoint in use
 * is told and its public address probed again; an unused one is closed, so
 * the next connection or host start builds a new one. Notices less than
 * 400 ms after the last one taken are ignored (for every handle of the same
 * identity). Returns at once; NULL is ignored. */
TERVIN_API void tervin_notify_network_change(RuntimeHandle* runtime);

/* This computer's overlay-network (Tailscale) addresses as a JSON array of
 * address texts, IPv4 first; "[]" when there are none. Release with
 * tervin_free_string; NULL only on an internal failure. */
TERVIN_API char* tervin_get_tailscale_addresses_json(void);

/* ---- update checks ------------------------------------------------------- */

/* Starts a check for a newer core release on the update server and returns at
 * once. The result arrives once through on_result, on a worker thread, as a
 * compact JSON object with the keys ok, has_update, channel, is_prerelease,
 * current_version, latest_version, tag_name, release_title, release_notes,
 * published_at, html_url, asset_name, download_url, asset_size_bytes,
 * asset_sha256 and error (failures too arrive this way, ok false). The check
 * does not use the handle after the call: destroying it does not stop the
 * check or its callback. NULL texts mean: version none (the library's own),
 * platform "windows", architecture "x86_64", channel stable; "beta", "pre",
 * "exp", "prerelease" and "experimental" (any case, trimmed) choose the beta
 * list. Texts that are not UTF-8 are read with U+FFFD replacements. A NULL
 * on_result runs the check and drops its result.
 *  0 started; -1 NULL handle; -99 internal failure. */
TERVIN_API int32_t tervin_check_update_channel(RuntimeHandle* runtime, const char* current_version,
                                               const char* platform, const char* arch, const char* channel,
                                               TextCallback on_result, void* user_data);
/* tervin_check_update_channel with a NULL channel. */
TERVIN_API int32_t tervin_check_update(RuntimeHandle* runtime, const char* current_version, const char* platform,
                                       const char* arch, TextCallback on_result, void* user_data);

/* The desktop application's own update check, blocking the calling thread up
 * to 5 s (15 s when the request's "manual" is true). request_json is an object
 * (or an array in the same order) with "platform" ("macos", "windows",
 * "android", "ios", "ios_simulator"), "arch", "channel" ("stable", "beta") and
 * "version", and optionally "build", "system_version", "android_signer",
 * "debug" and "manual". Returns {"release":...,"error":...}: release an object
 * when an update is offered, both null when there is none, error a text when
 * the check failed ("timeout" at the limit). NULL for a NULL or unreadable
 * request and when the check could not be run; release with tervin_free_string. */
TERVIN_API char* tervin_check_app_update_json(const char* request_json);

#ifdef __cplusplus
}
#endif

#endif /* TERVIN_CORE_H */
