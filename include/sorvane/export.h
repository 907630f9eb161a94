/*
 * Marks public functions as exported from the shared library and gives them C linkage under C++.
 */
#ifndef SORVANE_EXPORT_H
#define SORVANE_EXPORT_H

#if defined(_WIN32)
#define SORVANE_API __declspec(dllexport)
#else
#define SORVANE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define SORVANE_BEGIN_DECLS extern "C" {
#define SORVANE_END_DECLS }
#else
#define SORVANE_BEGIN_DECLS
#define SORVANE_END_DECLS
#endif

#endif
