/* SPDX-License-Identifier: MIT */
/* The mark of the library's public functions and classes. The library is
   built with every other symbol hidden; DRAVIX_STATIC is defined for users
   of the static library (it matters on Windows only). */
#ifndef DRAVIX_EXPORT_H
#define DRAVIX_EXPORT_H

#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(DRAVIX_STATIC)
#define DRAVIX_API
#elif defined(DRAVIX_BUILDING_LIBRARY)
#define DRAVIX_API __declspec(dllexport)
#else
#define DRAVIX_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define DRAVIX_API __attribute__((visibility("default")))
#else
#define DRAVIX_API
#endif

#endif
