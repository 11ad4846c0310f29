/* quenlor_win_media: the Windows media and input library of the desktop
 * application. Screen and window capture as BGRA pixels, H.264 encoding,
 * loopback audio, mouse/wheel/key/text injection and window control.
 *
 * Conventions
 * - Every function returns an int32 code (0 success, 1 only for an unchanged
 *   captured frame, small negative codes per function) except
 *   ql_win_get_foreground_hwnd, ql_win_encoder_create and the two void
 *   functions. Nothing unwinds across this interface.
 * - Callers own all buffers. A frame is top-down BGRA, 4 bytes a pixel,
 *   stride exactly 4 x width.
 * - Window handles are HWND values (64-bit); positions are float fractions
 *   of a window or of the primary screen; key codes are macOS virtual keys.
 * - Every function may be called from any thread. The loopback callback runs
 *   on the library's capture thread; never call ql_win_audio_start_loopback
 *   or ql_win_audio_stop from inside it.
 * - Call ql_win_audio_stop before unloading the library.
 */
#ifndef QUENLOR_WIN_MEDIA_H
#define QUENLOR_WIN_MEDIA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && defined(QL_WIN_BUILDING)
#define QL_WIN_API __declspec(dllexport)
#elif defined(_WIN32)
#define QL_WIN_API __declspec(dllimport)
#else
#define QL_WIN_API
#endif

/* A window handle (HWND) as it crosses the interface. */
typedef void* QlWindow;
/* Opaque encoder handle. */
typedef struct EncoderInstance EncoderInstance;

/* ---- Desktop capture ---------------------------------------------------
 * buf, out_width, out_height required; hash_inout optional (null: every
 * frame is copied). 0 copied (size and hash written); 1 unchanged (hash
 * non-zero and equal to *hash_inout; size written, buf untouched);
 * -1 null argument; -2 screen metrics below 1 or buf_len < 4 x w x h;
 * -3 the screen DC could not be taken; -4 no capture slot; -5 copy failed. */
QL_WIN_API int32_t ql_win_capture_desktop_bgra(uint8_t* buf, int32_t buf_len, int32_t* out_width,
                                               int32_t* out_height, uint64_t* hash_inout);
/* Releases capture resources unused for idle_ms; 1 when something was kept. */
QL_WIN_API int32_t ql_win_trim_capture_cache(uint32_t idle_ms);
/* 1 when "Winlogon" or "Screen-saver" is the input desktop (or it cannot be
 * opened for lack of access), else 0. */
QL_WIN_API int32_t ql_win_is_secure_desktop_active(void);

/* ---- H.264 encoder -----------------------------------------------------
 * Sizes are rounded down to even and raised to at least 16; fps below 2 is 1;
 * bitrates below 301 kbit/s are 300. Null when no encoder could be set up. */
QL_WIN_API EncoderInstance* ql_win_encoder_create(int32_t width, int32_t height, int32_t fps,
                                                  int32_t bitrate_kbps);
/* 0; -1 null handle; -2 the encoder has no codec interface; -3 refused. */
QL_WIN_API int32_t ql_win_encoder_set_bitrate(EncoderInstance* encoder, int32_t bitrate_kbps);
/* A null handle is ignored. */
QL_WIN_API void ql_win_encoder_destroy(EncoderInstance* encoder);
/* bgra must hold 4 x width x height bytes (the library cannot check it).
 * 0 (*out_len > 0: one Annex B access unit written; 0: nothing ready);
 * -1 null argument; -2 frame smaller than the encoder; -3 input sample;
 * -4 input refused; -6 output sample; -7 output refused (no room, two access
 * units or mixed slices), the next frame handed out is a key frame. */
QL_WIN_API int32_t ql_win_encoder_encode_bgra(EncoderInstance* encoder, const uint8_t* bgra,
                                              int32_t width, int32_t height,
                                              int32_t force_keyframe, int64_t pts_us, uint8_t* out,
                                              int32_t out_cap, int32_t* out_len,
                                              int32_t* out_is_keyframe);

/* ---- Input injection ---------------------------------------------------
 * window null: the primary screen. action 1 down, 2 up, else move; button 1
 * right, 2 middle, else left. 0; -1 bad window. */
QL_WIN_API int32_t ql_win_inject_mouse(QlWindow window, float x, float y, int32_t action,
                                       int32_t button);
QL_WIN_API int32_t ql_win_inject_scroll(QlWindow window, float x, float y, float dx, float dy);
QL_WIN_API int32_t ql_win_inject_scroll_phased(QlWindow window, float x, float y, float dx,
                                               float dy, int32_t precise, int32_t reserved,
                                               int32_t phase);
/* modifiers: bit 0 Shift, bit 1 or 3 Ctrl, bit 2 Alt. */
QL_WIN_API int32_t ql_win_inject_key(QlWindow window, int32_t mac_key_code, int32_t down,
                                     int32_t reserved, int32_t modifiers);
/* utf8 null or empty: 0, nothing sent. */
QL_WIN_API int32_t ql_win_inject_text(QlWindow window, const char* utf8);

/* ---- Window capture ----------------------------------------------------
 * Codes as desktop capture, plus -2 with the sizes written (retry with a
 * larger buffer), -3 no window rectangle, -4 empty rectangle or no slot,
 * -5 window DC or drawing failed, -6 minimized, -7 not a window. */
QL_WIN_API int32_t ql_win_capture_window_bgra(QlWindow window, uint8_t* buf, int32_t buf_len,
                                              int32_t* out_width, int32_t* out_height,
                                              uint64_t* hash_inout);

/* ---- Windows -----------------------------------------------------------
 * JSON array [{"window_id":N,"bundle_id":"..","app_name":"..","title":".."}]
 * of the capturable windows of other processes. Returns its length L and
 * writes it with a NUL; -1 buf null or buf_len < 3; -2 buf_len <= L. */
QL_WIN_API int32_t ql_win_list_windows(char* buf, int32_t buf_len);
QL_WIN_API QlWindow ql_win_get_foreground_hwnd(void);
/* Every out-pointer optional. 0; -1 not a window; -2 no rectangle. */
QL_WIN_API int32_t ql_win_get_window_placement_info(QlWindow window, int32_t* x, int32_t* y,
                                                    int32_t* width, int32_t* height,
                                                    int32_t* minimized, int32_t* maximized,
                                                    int32_t* work_x, int32_t* work_y,
                                                    int32_t* work_width, int32_t* work_height);
/* Sizes below 240 x 200 are raised. 0; -1 not a window; -2 refused. */
QL_WIN_API int32_t ql_win_set_window_rect(QlWindow window, int32_t x, int32_t y, int32_t width,
                                          int32_t height, int32_t restore_first);
QL_WIN_API int32_t ql_win_resize_window(QlWindow window, int32_t width, int32_t height);
QL_WIN_API int32_t ql_win_set_topmost(QlWindow window, int32_t topmost);
/* Ctrl+Alt+Del through sas.dll: 0; -1 not loadable; -2 no SendSAS. */
QL_WIN_API int32_t ql_win_send_sas(void);
/* 0; -1 refused. */
QL_WIN_API int32_t ql_win_lock_workstation(void);
/* Per calling thread; always 0. */
QL_WIN_API int32_t ql_win_set_keep_awake(int32_t on);

/* ---- Loopback audio ----------------------------------------------------
 * channels 1 or 2, pcm interleaved int16, byte_count = channels x frames x 2,
 * valid only during the call. pts_us is stream time, restarting at 0. */
typedef void (*LoopbackCallback)(void* user, int32_t channels, uint32_t sample_rate,
                                 int64_t pts_us, const int16_t* pcm, int32_t byte_count);
/* 0 started (a running capture is stopped first); -1 null callback;
 * -2 the capture thread could not be started. */
QL_WIN_API int32_t ql_win_audio_start_loopback(LoopbackCallback callback, void* user);
/* Returns once the capture thread has ended. */
QL_WIN_API void ql_win_audio_stop(void);

#ifdef __cplusplus
}
#endif

#endif /* QUENLOR_WIN_MEDIA_H */
