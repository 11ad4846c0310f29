/* tervin_core: the C ABI of the core library. */
#ifndef TERVIN_CORE_H
#define TERVIN_CORE_H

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

#ifdef __cplusplus
}
#endif

#endif /* TERVIN_CORE_H */
