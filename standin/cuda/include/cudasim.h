/* Test interface of the CPU device behind the CUDA driver API (libcuda.so.1
   built from standin/cuda). Tests call it directly (C++) or through ctypes on
   the same library file the module loaded (Python), so both see one device. */
#pragma once

#include <stdint.h>

#if defined(__GNUC__)
#define CUDASIM_API __attribute__((visibility("default")))
#else
#define CUDASIM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One device "CPU device" of compute capability 8.6, 8 GiB, memory pools
   supported, a driver that accepts PTX up to ISA 9.0; no failures armed;
   counters zero (live objects stay live). Waits for the device to finish
   the work already enqueued first. A sticky error is cleared. */
CUDASIM_API void cudasim_reset(void);

/* count 0: no device. */
CUDASIM_API void cudasim_set_device(int32_t count, int32_t major, int32_t minor, int32_t memory_pools,
                                    uint64_t total_bytes, const char* name);

/* The newest PTX ISA version the simulated driver accepts (default 9.0, a
   CUDA 13.0-level driver; 7.8 is CUDA 11.8's). */
CUDASIM_API void cudasim_set_driver_ptx_version(int32_t major, int32_t minor);

/* on 1: copies to pageable host memory (cuMemcpyDtoHAsync_v2) return once
   enqueued, and their data lands a few milliseconds after the work before
   them is done; a host that reads without synchronising the stream sees the
   old contents. For a client that must not rely on such copies being
   synchronous. on 0 (the default, and after reset): they return when the
   copy is done. */
CUDASIM_API void cudasim_set_pageable_copies_async(int32_t on);

/* Let `skip` calls of the driver function succeed, then make the next
   `times` calls return `result` (before doing anything else).
   "kernel:{name}" instead of a driver function: the next `times` launches
   of that kernel succeed but do not run it (its outputs keep their old
   contents), a wrong result no call reports. */
CUDASIM_API void cudasim_fail(const char* function, int32_t result, uint32_t skip, uint32_t times);

/* A driver function's name: its calls since reset;
   "launch:{kernel}": launches of that kernel;
   "blocks:{kernel}": blocks launched of that kernel;
   "buffers_alive", "bytes_alive", "modules_alive", "contexts_retained":
   what exists now;
   "buffers_reclaimed", "modules_reclaimed": allocations and modules the
   client never released, freed when the primary context was destroyed;
   "bytes_to_device", "bytes_to_host": bytes copied since reset;
   "host_waits": calls that blocked the host until device work finished,
   counting only those that had work to wait for that the host had not
   already waited for (a second synchronisation with nothing enqueued since
   the last one, or a cuMemFree_v2 right after one, costs nothing);
   "kernel_faults": launches that touched memory outside every allocation;
   "calls_after_exit": driver calls made after the device was told that the
   process is exiting (cudasim_process_exiting, or its own exit handler);
   "calls_in_thread_exit": driver calls made by a thread's exit
   destructors (those that run after the CPU device's own record of the
   thread, which is made at the thread's first driver call), where a real
   driver may already be detached or, on Windows, the loader lock is held.
   Unknown names count 0. */
CUDASIM_API uint64_t cudasim_count(const char* what);

/* Tells the device that the process is exiting: every driver call from now
   on counts as "calls_after_exit". The device tells itself so when the
   process's exit handlers run (an atexit registration made at load).
   cudasim_reset takes it back. If the environment names a file in
   CUDASIM_EXIT_REPORT, the device writes "name value" lines of
   calls_after_exit, calls_in_thread_exit, buffers_alive, modules_alive and
   contexts_retained there as the last thing it does when the process
   ends, after every thread-exit destructor and exit handler. */
CUDASIM_API void cudasim_process_exiting(void);

/* A context of another library (as cuCtxCreate would make one): a handle
   that cuCtxSetCurrent accepts and cuCtxGetCurrent reports, in which every
   call that acts on the current context fails with
   CUDA_ERROR_INVALID_CONTEXT, since the device's memory and modules belong
   to its primary context. It lives until the process ends. */
CUDASIM_API uint64_t cudasim_create_foreign_context(void);
/* The calling thread's current context (0 for none), and a way to set it
   without a driver call (any handle; 0 for none). */
CUDASIM_API uint64_t cudasim_current_context(void);
CUDASIM_API void cudasim_set_current_context(uint64_t context);

#ifdef __cplusplus
}
#endif
