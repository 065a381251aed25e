/*
 * How a host hands the plug-in its own settings ([PhoneDialUp] active, [MMSSETTING] PROFILE,
 * [DoublePdp] DoublePdp and Quality, [NETSPEED] and [WAPSPEED] MAXUL_2G ... MAXDL_3G). Plain C
 * (C99 and later) and C++.
 *
 * The module exports DialUpSetSettingsSource beside CreatePlugin and ReleasePlugin; a host that
 * loads the module by path looks it up by DIALUP_SET_SETTINGS_SOURCE_NAME and calls it once,
 * before Initialize():
 *
 *     DialUpSetSettingsSourceFunction set =
 *         (DialUpSetSettingsSourceFunction)dlsym(module, DIALUP_SET_SETTINGS_SOURCE_NAME);
 *     set(&MySettings, &myStore);
 *
 * The plug-in then calls the source from any of its threads until ReleasePlugin() returns, so
 * the source and its context must stay valid until then (a host clears it after ReleasePlugin
 * with DialUpSetSettingsSource(NULL, NULL)). It reads each key with two calls: first with a null buffer and capacity 0 for the value's length in bytes, then with a
 * buffer of that capacity to take the value. The source writes at most `capacity` bytes of the
 * UTF-8 value (no terminator needed) and returns the value's length in bytes; 0 means the key is
 * not set. Without a source every key reads as not set and the plug-in uses its defaults:
 * [PhoneDialUp] active not "1" (the AT port manager is left alone), no MMS profile, no second
 * packet-data context, no quality-of-service limits.
 */
#ifndef DIALUP_SETTINGS_H
#define DIALUP_SETTINGS_H

#ifndef DIALUP_CALL
#if defined(_WIN32)
#define DIALUP_CALL __stdcall
#else
#define DIALUP_CALL
#endif
#endif

#if defined(__cplusplus)
extern "C" {
#endif

/* Implemented by the host: the UTF-8 value of `key` in `section`, as described above. */
typedef int (*DialUpSettingsSource)(void* context, const char* section, const char* key, char* buffer,
                                    int capacity);

/* Exported by the module: sets (or, with NULL, clears) the source and the context it is given.
 * Safe to call from any thread. */
typedef void(DIALUP_CALL* DialUpSetSettingsSourceFunction)(DialUpSettingsSource source, void* context);
#define DIALUP_SET_SETTINGS_SOURCE_NAME "DialUpSetSettingsSource"

#if defined(__cplusplus)
}
#endif

#endif /* DIALUP_SETTINGS_H */
