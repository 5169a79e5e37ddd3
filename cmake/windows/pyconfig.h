/* pyconfig.h for building an extension module for 64-bit Windows CPython
 * with mingw-w64. The cross build copies the host interpreter's header tree
 * and puts this file in place of the host's own pyconfig.h, which describes
 * Linux (64-bit long, no dllimport).
 *
 * Only what the public headers consult is set here: the Windows data model
 * (LLP64: long is 32 bits, wchar_t 16 bits) and the DLL linkage, under which
 * every API function and every data object (PyExc_TypeError, _Py_NoneStruct,
 * the type objects) is imported from python3.dll through __imp_ pointers. */
#ifndef RC_CROSS_PYCONFIG_H
#define RC_CROSS_PYCONFIG_H

#if !defined(_WIN64) || !defined(__x86_64__)
#error "this pyconfig.h describes 64-bit Windows on x86-64 only"
#endif

#define MS_WIN32 1
#define MS_WIN64 1
#define MS_WINDOWS 1
#define NT_THREADS 1
#define WITH_THREAD 1

/* The interpreter lives in a DLL; extension modules import from it and
 * export their PyInit_ function. */
#define Py_ENABLE_SHARED 1
#define MS_COREDLL 1
#define HAVE_DECLSPEC_DLL 1

#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF__BOOL 1
#define SIZEOF_PID_T 4
#define ALIGNOF_SIZE_T 8
#define ALIGNOF_LONG 4

#define HAVE_STDDEF_H 1
#define HAVE_WCHAR_H 1
#define STDC_HEADERS 1

#endif /* RC_CROSS_PYCONFIG_H */
