#include "win/capture/capture.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "win/os_error.h"

namespace rc::capture {

namespace {

std::string size_text(int32_t width, int32_t height) { return std::to_string(width) + "x" + std::to_string(height); }

Failure nonpositive_size(int32_t width, int32_t height) {
    return os_error("capture dimensions must be positive, got " + size_text(width, height));
}

// The GDI objects of one capture size; the thread's context owns every handle.
struct CaptureSurface {
    HDC screen_dc = nullptr;
    HDC memory_dc = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ previous_object = nullptr;
    void* bits = nullptr;
    uint64_t byte_length = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// GDI refuses to delete a bitmap that is still selected into a DC. The memory
// DC gets its original bitmap back first; when that fails, deleting the DC
// lets go of ours instead, so a failed call strands only its own object. The
// screen DC goes last.
void release_surface(const CaptureSurface& s) {
    if (SelectObject(s.memory_dc, s.previous_object) != nullptr) {
        DeleteObject(s.bitmap);
        DeleteDC(s.memory_dc);
    } else if (DeleteDC(s.memory_dc)) {
        DeleteObject(s.bitmap);
    }
    ReleaseDC(nullptr, s.screen_dc);
}

// One per operating-system thread; released when the thread exits.
struct CaptureContext {
    bool busy = false;
    std::optional<CaptureSurface> surface;

    CaptureContext() = default;
    CaptureContext(const CaptureContext&) = delete;
    CaptureContext& operator=(const CaptureContext&) = delete;
    ~CaptureContext() {
        if (surface) release_surface(*surface);
    }
};

CaptureContext& thread_context() {
    thread_local CaptureContext context;
    return context;
}

// Builds the surface for width x height. On failure the last error is taken
// before anything created so far is released.
Result<CaptureSurface> build_surface(int32_t width, int32_t height, uint64_t byte_length) {
    CaptureSurface s;
    s.width = width;
    s.height = height;
    s.byte_length = byte_length;
    s.screen_dc = GetDC(nullptr);
    if (s.screen_dc == nullptr) return os_error(win::call_failed_last_error("GetDC"));
    s.memory_dc = CreateCompatibleDC(s.screen_dc);
    if (s.memory_dc == nullptr) {
        DWORD code = GetLastError();
        ReleaseDC(nullptr, s.screen_dc);
        return os_error(win::call_failed("CreateCompatibleDC", code));
    }
    BITMAPINFO info;
    std::memset(&info, 0, sizeof info);
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // negative: rows top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    info.bmiHeader.biSizeImage = byte_length <= UINT32_MAX ? static_cast<DWORD>(byte_length) : 0;
    s.bitmap = CreateDIBSection(s.screen_dc, &info, DIB_RGB_COLORS, &s.bits, nullptr, 0);
    if (s.bitmap == nullptr || s.bits == nullptr) {
        DWORD code = GetLastError();
        if (s.bitmap != nullptr) DeleteObject(s.bitmap);
        DeleteDC(s.memory_dc);
        ReleaseDC(nullptr, s.screen_dc);
        return os_error(win::call_failed("CreateDIBSection", code));
    }
    s.previous_object = SelectObject(s.memory_dc, s.bitmap);
    if (s.previous_object == nullptr) {
        DWORD code = GetLastError();
        DeleteObject(s.bitmap);
        DeleteDC(s.memory_dc);
        ReleaseDC(nullptr, s.screen_dc);
        return os_error(win::call_failed("SelectObject", code));
    }
    return s;
}

class BusyGuard {
  public:
    explicit BusyGuard(CaptureContext& context) : context_(context) { context_.busy = true; }
    ~BusyGuard() { context_.busy = false; }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

  private:
    CaptureContext& context_;
};

}  // namespace

Result<CaptureRect> resolve_capture_rect(const Region& region) {
    if (region) {
        auto [left, top, width, height] = *region;
        if (width < 1 || height < 1) return nonpositive_size(width, height);
        return CaptureRect{left, top, width, height};
    }
    int width = GetSystemMetrics(SM_CXSCREEN);
    int height = GetSystemMetrics(SM_CYSCREEN);
    if (width < 1 || height < 1) return os_error("invalid primary screen metrics: " + size_text(width, height));
    return CaptureRect{0, 0, width, height};
}

Result<PixelView> capture_view(int32_t left, int32_t top, int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) return nonpositive_size(width, height);
    CaptureContext& context = thread_context();
    if (context.busy) return os_error("screen capture was re-entered on the same operating-system thread");
    BusyGuard busy(context);

    const uint64_t byte_length = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4;
    const auto& cached = context.surface;
    if (!cached || cached->width != width || cached->height != height || cached->byte_length != byte_length) {
        auto built = build_surface(width, height, byte_length);
        if (!built) return std::move(built).failure();  // the previous surface stays cached
        if (context.surface) release_surface(*context.surface);
        context.surface = *built;
    }
    const CaptureSurface& s = *context.surface;

    // CAPTUREBLT includes layered windows; some drivers refuse it, so retry
    // with a plain copy before giving up.
    if (!BitBlt(s.memory_dc, 0, 0, width, height, s.screen_dc, left, top, SRCCOPY | CAPTUREBLT) &&
        !BitBlt(s.memory_dc, 0, 0, width, height, s.screen_dc, left, top, SRCCOPY))
        return os_error(win::call_failed_last_error("BitBlt"));

    return PixelView{static_cast<const uint8_t*>(s.bits), static_cast<size_t>(byte_length)};
}

Result<std::vector<uint8_t>> capture_bgra(int32_t left, int32_t top, int32_t width, int32_t height) {
    auto view = capture_view(left, top, width, height);
    if (!view) return std::move(view).failure();
    // A buffer of its own: the surface is overwritten by the next capture.
    return std::vector<uint8_t>(view->data, view->data + view->size);
}

}  // namespace rc::capture
