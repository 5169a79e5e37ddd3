// Shared by the six TinyLocate kernels: the work-item index, the bounds test
// and the numeric primitives.
//
// Under NVRTC the kernels are CUDA C++ and the primitives are the GPU's
// approximate instructions (flush-to-zero forms). Compiled as plain C++ (the
// CPU device behind the driver API in standin/cuda), the same source runs
// one work item per call: the primitives become their nearest exact
// equivalents, subnormal inputs and results are flushed here, and the CPU
// device runs kernels with the FPU's flush-to-zero and denormals-are-zero
// modes on, so plain additions and products flush too. Pointers there are
// bounds-checked views of device allocations supplied by the CPU device.
//
// Index arithmetic is signed 32-bit, as the kernels' integer parameters are.
#pragma once

#if defined(__CUDACC__)

#define TLN_KERNEL extern "C" __global__ void
#define TLN_DEVICE __device__ __forceinline__
#define TLN_IN const float* __restrict__
#define TLN_OUT float* __restrict__
#define TLN_INOUT float*

TLN_DEVICE int tln_work_item() { return static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); }

TLN_DEVICE float tln_fma(float a, float b, float c) { return __fmaf_rn(a, b, c); }

TLN_DEVICE float tln_ex2(float x) {
    float r;
    asm("ex2.approx.ftz.f32 %0, %1;" : "=f"(r) : "f"(x));
    return r;
}

TLN_DEVICE float tln_rcp(float x) {
    float r;
    asm("rcp.approx.ftz.f32 %0, %1;" : "=f"(r) : "f"(x));
    return r;
}

TLN_DEVICE float tln_div(float a, float b) {
    float r;
    asm("div.approx.ftz.f32 %0, %1, %2;" : "=f"(r) : "f"(a), "f"(b));
    return r;
}

TLN_DEVICE float tln_rsqrt(float x) {
    float r;
    asm("rsqrt.approx.ftz.f32 %0, %1;" : "=f"(r) : "f"(x));
    return r;
}

TLN_DEVICE float tln_min(float a, float b) { return fminf(a, b); }
TLN_DEVICE float tln_max(float a, float b) { return fmaxf(a, b); }

#else  // the CPU device

#include <cfloat>
#include <cmath>
#include <cstdint>

#define TLN_KERNEL inline void
#define TLN_DEVICE inline
#define TLN_IN TlnPointer<const float>
#define TLN_OUT TlnPointer<float>
#define TLN_INOUT TlnPointer<float>

// Defined by the CPU device: records an access outside every live allocation
// (the launch then fails as a real device's would) and returns a scratch
// element to read or write instead.
float& tln_cpu_fault();

// A device address resolved against the live allocations when the launch
// starts: `base` is the element the address names, and indices in
// [first, last) stay inside its allocation. A null or dangling address has
// an empty range, so any access through it faults. Pointer arithmetic moves
// `offset` only, so a pointer stepped past its allocation is still only a
// number until it is read through.
template <class T>
struct TlnPointer {
    using element = T;
    T* base = nullptr;
    int64_t first = 0;
    int64_t last = 0;
    int64_t offset = 0;
    bool non_null = false;

    explicit operator bool() const { return non_null; }
    T& operator[](int index) const {
        const int64_t at = offset + index;
        if (at < first || at >= last) return tln_cpu_fault();
        return base[at];
    }
    T& operator*() const { return (*this)[0]; }
    TlnPointer operator+(int count) const {
        TlnPointer moved = *this;
        moved.offset += count;
        return moved;
    }
    TlnPointer& operator+=(int count) {
        offset += count;
        return *this;
    }
};

// The launch geometry of the work item being run, set by the CPU device.
struct TlnWorkItem {
    uint32_t block = 0;
    uint32_t block_size = 0;
    uint32_t thread = 0;
};
inline thread_local TlnWorkItem tln_current_item;

// Unsigned arithmetic wraps like the GPU's before the signed reading.
inline int tln_work_item() {
    return static_cast<int>(tln_current_item.block * tln_current_item.block_size + tln_current_item.thread);
}

inline float tln_flush(float x) { return std::fabs(x) < FLT_MIN ? std::copysign(0.0f, x) : x; }
inline float tln_fma(float a, float b, float c) { return tln_flush(std::fma(tln_flush(a), tln_flush(b), tln_flush(c))); }
inline float tln_ex2(float x) { return tln_flush(std::exp2(tln_flush(x))); }
inline float tln_rcp(float x) { return tln_flush(1.0f / tln_flush(x)); }
inline float tln_div(float a, float b) { return tln_flush(tln_flush(a) / tln_flush(b)); }
inline float tln_rsqrt(float x) { return tln_flush(1.0f / std::sqrt(tln_flush(x))); }
inline float tln_min(float a, float b) { return std::fmin(a, b); }
inline float tln_max(float a, float b) { return std::fmax(a, b); }

#endif
