/*
 * purlane_decl.h - linkage and calling convention of the Purlane exports.
 *
 * The one platform-dependent part of the public interface, included by
 * purlane.h. On Windows the six functions use the C calling convention
 * (__cdecl, the caller removes the arguments) and are exported from
 * Purlane.dll while it is built, imported from it otherwise. Elsewhere they
 * are plain functions with default visibility.
 *
 * Define PURLANE_STATIC when linking the library's objects straight into a
 * program (the tests do), so that nothing is imported.
 */
#ifndef PURLANE_DECL_H
#define PURLANE_DECL_H

#ifdef _WIN32
#define PRL_CALL __cdecl
#if defined(PURLANE_BUILDING) || defined(PURLANE_STATIC)
#define PRL_API
#else
#define PRL_API __declspec(dllimport)
#endif
#else
#define PRL_CALL
#if defined(PURLANE_BUILDING) && defined(__GNUC__)
#define PRL_API __attribute__((visibility("default")))
#else
#define PRL_API
#endif
#endif

#endif /* PURLANE_DECL_H */
