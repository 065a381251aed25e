/*
 * The plug-in's version, at compile time and as GetVersion() reports it at run time. Plain C
 * (C89 and later) and C++.
 *
 * GetVersion() returns (major << 8) | minor: 257 (0x0101) is 1.1. The tables and records never
 * change within a major version, so a host built against 1.x loads any 1.y and must refuse a
 * plug-in of another major version:
 *
 *     if (DIALUP_VERSION_MAJOR_OF(plugin->table->GetVersion(plugin)) != DIALUP_VERSION_MAJOR)
 *         refuse it: its tables are not the ones this host was compiled against
 *
 * A newer minor version only adds to what an older one did; a host that needs something a given
 * minor version brought compares DIALUP_VERSION_MINOR_OF(...) too.
 */
#ifndef DIALUP_VERSION_H
#define DIALUP_VERSION_H

#define DIALUP_VERSION_MAJOR 1
#define DIALUP_VERSION_MINOR 1
/* "1.1": the product's version, as the packages and find_package name it. */
#define DIALUP_VERSION_STRING "1.1"

/* The encoding GetVersion() uses, and its two halves. */
#define DIALUP_VERSION_ENCODE(major, minor) ((((major) & 0xFF) << 8) | ((minor) & 0xFF))
#define DIALUP_VERSION_MAJOR_OF(version) (((version) >> 8) & 0xFF)
#define DIALUP_VERSION_MINOR_OF(version) ((version) & 0xFF)
/* What this header's plug-in reports: 257. */
#define DIALUP_VERSION DIALUP_VERSION_ENCODE(DIALUP_VERSION_MAJOR, DIALUP_VERSION_MINOR)

#endif /* DIALUP_VERSION_H */
