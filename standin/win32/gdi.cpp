// Simulated GDI: the screen device context, memory device contexts, 32-bit
// DIB sections and BitBlt from the screen, over the simulated screen pixels.
//
// Handles are pointers to objects of this file; every call checks that its
// handles are alive and of the right kind, and counts a misuse otherwise, so
// that tests can see double releases and leaks (sim_gdi_objects_alive).
#include <algorithm>
#include <cstring>
#include <new>
#include <set>

#include "sim_state.h"

namespace {

struct GdiObject {
    enum class Kind { screen_dc, memory_dc, bitmap, stock_bitmap };
    explicit GdiObject(Kind k) : kind(k) {}
    Kind kind;
    // memory DCs: the object selected into it
    GdiObject* selected = nullptr;
    // bitmaps
    LONG width = 0;
    LONG height = 0;  // rows, positive
    bool top_down = false;
    GdiObject* selected_into = nullptr;
    std::vector<uint8_t> bits;
};

// The 1 x 1 monochrome bitmap that every new memory DC starts with. Not counted as alive.
GdiObject stock_bitmap(GdiObject::Kind::stock_bitmap);

// Never destroyed: objects that a test strands on purpose (a release call
// made to fail) stay reachable through it at process exit, instead of
// turning into leaks once the set's destructor has run.
std::set<GdiObject*>& live_objects() {
    static auto* objects = new std::set<GdiObject*>;
    return *objects;
}

uint64_t misuse_count = 0;

GdiObject* find_locked(const void* handle, GdiObject::Kind kind) {
    auto* object = static_cast<GdiObject*>(const_cast<void*>(handle));
    if (object == &stock_bitmap && kind == GdiObject::Kind::stock_bitmap) return object;
    if (object == nullptr || live_objects().count(object) == 0 || object->kind != kind) return nullptr;
    return object;
}

// A call made with a dead or wrong handle: counted, and refused with `error`.
template <class T>
T misuse(sim::Call& call, T result, DWORD error = ERROR_INVALID_HANDLE) {
    ++misuse_count;
    return call.fail(result, error);
}

struct ResetRegistration {
    ResetRegistration() {
        // Live objects belong to the module's per-thread capture state, which
        // outlives a reset; only the misuse count starts again.
        sim::on_reset([] { misuse_count = 0; });
    }
} reset_registration;

}  // namespace

extern "C" {

RC_SIM_EXPORT uint64_t sim_gdi_objects_alive(void) {
    std::lock_guard<std::mutex> guard(sim::lock());
    return live_objects().size();
}

RC_SIM_EXPORT uint64_t sim_gdi_misuse_count(void) {
    std::lock_guard<std::mutex> guard(sim::lock());
    return misuse_count;
}

void sim_put_pixels(int32_t left, int32_t top, int32_t width, int32_t height, const uint8_t* bgra) {
    if (bgra == nullptr || width <= 0 || height <= 0) return;
    std::lock_guard<std::mutex> guard(sim::lock());
    auto& pixels = sim::desktop().pixels;
    int64_t vw = std::clamp<int64_t>(sim::vd_width(), 0, 16384), vh = std::clamp<int64_t>(sim::vd_height(), 0, 16384);
    for (int64_t r = 0; r < height; ++r) {
        int64_t y = static_cast<int64_t>(top) + r - sim::vd_top();
        if (y < 0 || y >= vh) continue;
        for (int64_t c = 0; c < width; ++c) {
            int64_t x = static_cast<int64_t>(left) + c - sim::vd_left();
            if (x < 0 || x >= vw) continue;
            std::memcpy(&pixels[static_cast<size_t>((y * vw + x) * 4)], bgra + (r * width + c) * 4, 4);
        }
    }
}

HDC WINAPI GetDC(HWND hWnd) {
    sim::Call call("GetDC");
    if (call.failing) return call.fail<HDC>(nullptr);
    if (hWnd != nullptr) return misuse<HDC>(call, nullptr, ERROR_INVALID_WINDOW_HANDLE);
    auto* dc = new GdiObject(GdiObject::Kind::screen_dc);
    live_objects().insert(dc);
    return reinterpret_cast<HDC>(dc);
}

int WINAPI ReleaseDC(HWND hWnd, HDC hDC) {
    sim::Call call("ReleaseDC");
    if (call.failing) return call.fail(0);
    GdiObject* dc = find_locked(hDC, GdiObject::Kind::screen_dc);
    if (hWnd != nullptr || dc == nullptr) return misuse(call, 0);
    live_objects().erase(dc);
    delete dc;
    return 1;
}

HDC WINAPI CreateCompatibleDC(HDC hdc) {
    sim::Call call("CreateCompatibleDC");
    if (call.failing) return call.fail<HDC>(nullptr);
    if (hdc != nullptr && find_locked(hdc, GdiObject::Kind::screen_dc) == nullptr) return misuse<HDC>(call, nullptr);
    auto* dc = new GdiObject(GdiObject::Kind::memory_dc);
    dc->selected = &stock_bitmap;
    live_objects().insert(dc);
    return reinterpret_cast<HDC>(dc);
}

HBITMAP WINAPI CreateDIBSection(HDC hdc, const BITMAPINFO* pbmi, UINT usage, void** ppvBits, HANDLE hSection,
                                DWORD offset) {
    sim::Call call("CreateDIBSection");
    if (ppvBits != nullptr) *ppvBits = nullptr;
    if (call.failing) return call.fail<HBITMAP>(nullptr);
    if (hdc != nullptr && find_locked(hdc, GdiObject::Kind::screen_dc) == nullptr &&
        find_locked(hdc, GdiObject::Kind::memory_dc) == nullptr)
        return misuse<HBITMAP>(call, nullptr);
    // Only what the module asks for: 32-bit BI_RGB from process memory.
    if (pbmi == nullptr || ppvBits == nullptr || usage != DIB_RGB_COLORS || hSection != nullptr || offset != 0)
        return misuse<HBITMAP>(call, nullptr, ERROR_INVALID_PARAMETER);
    const BITMAPINFOHEADER& h = pbmi->bmiHeader;
    if (h.biSize != sizeof(BITMAPINFOHEADER) || h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT32_MIN ||
        h.biPlanes != 1 || h.biBitCount != 32 || h.biCompression != BI_RGB)
        return misuse<HBITMAP>(call, nullptr, ERROR_INVALID_PARAMETER);
    LONG rows = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    uint64_t bytes = static_cast<uint64_t>(h.biWidth) * static_cast<uint64_t>(rows) * 4;
    if (bytes > (uint64_t{1} << 31)) {  // GDI refuses sections of this size
        return call.fail<HBITMAP>(nullptr, ERROR_NOT_ENOUGH_MEMORY);
    }
    auto* bitmap = new GdiObject(GdiObject::Kind::bitmap);
    try {
        bitmap->bits.assign(static_cast<size_t>(bytes), 0);
    } catch (const std::bad_alloc&) {
        delete bitmap;
        return call.fail<HBITMAP>(nullptr, ERROR_NOT_ENOUGH_MEMORY);
    }
    bitmap->width = h.biWidth;
    bitmap->height = rows;
    bitmap->top_down = h.biHeight < 0;
    live_objects().insert(bitmap);
    *ppvBits = bitmap->bits.data();
    return reinterpret_cast<HBITMAP>(bitmap);
}

HGDIOBJ WINAPI SelectObject(HDC hdc, HGDIOBJ h) {
    sim::Call call("SelectObject");
    if (call.failing) return call.fail<HGDIOBJ>(nullptr);
    GdiObject* dc = find_locked(hdc, GdiObject::Kind::memory_dc);
    GdiObject* object = find_locked(h, GdiObject::Kind::bitmap);
    if (object == nullptr) object = find_locked(h, GdiObject::Kind::stock_bitmap);
    if (dc == nullptr || object == nullptr) return misuse<HGDIOBJ>(call, nullptr);
    // A bitmap can be selected into one DC at a time.
    if (object->kind == GdiObject::Kind::bitmap && object->selected_into != nullptr && object->selected_into != dc)
        return misuse<HGDIOBJ>(call, nullptr, ERROR_INVALID_PARAMETER);
    GdiObject* previous = dc->selected;
    if (previous != nullptr && previous->kind == GdiObject::Kind::bitmap) previous->selected_into = nullptr;
    dc->selected = object;
    if (object->kind == GdiObject::Kind::bitmap) object->selected_into = dc;
    return previous;
}

BOOL WINAPI DeleteObject(HGDIOBJ ho) {
    sim::Call call("DeleteObject");
    if (call.failing) return call.fail(FALSE);
    GdiObject* bitmap = find_locked(ho, GdiObject::Kind::bitmap);
    // GDI refuses to delete a bitmap that is still selected into a DC.
    if (bitmap == nullptr || bitmap->selected_into != nullptr) return misuse(call, FALSE);
    live_objects().erase(bitmap);
    delete bitmap;
    return TRUE;
}

BOOL WINAPI DeleteDC(HDC hdc) {
    sim::Call call("DeleteDC");
    if (call.failing) return call.fail(FALSE);
    GdiObject* dc = find_locked(hdc, GdiObject::Kind::memory_dc);
    if (dc == nullptr) return misuse(call, FALSE);
    if (dc->selected != nullptr && dc->selected->kind == GdiObject::Kind::bitmap) dc->selected->selected_into = nullptr;
    live_objects().erase(dc);
    delete dc;
    return TRUE;
}

int WINAPI GetDeviceCaps(HDC hdc, int index) {
    sim::Call call("GetDeviceCaps");
    if (call.failing) return 0;  // GetDeviceCaps reports failures by 0 alone
    if (find_locked(hdc, GdiObject::Kind::screen_dc) == nullptr &&
        find_locked(hdc, GdiObject::Kind::memory_dc) == nullptr)
        return misuse(call, 0);
    if (index == LOGPIXELSX || index == LOGPIXELSY) return static_cast<int>(sim::system_dpi_locked());
    return 0;
}

BOOL WINAPI BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop) {
    sim::Call call("BitBlt");
    if (call.failing) return call.fail(FALSE);
    GdiObject* dst = find_locked(hdc, GdiObject::Kind::memory_dc);
    GdiObject* src = find_locked(hdcSrc, GdiObject::Kind::screen_dc);
    if (dst == nullptr || src == nullptr) return misuse(call, FALSE);
    if (rop != SRCCOPY && rop != (SRCCOPY | CAPTUREBLT)) return misuse(call, FALSE, ERROR_INVALID_PARAMETER);
    GdiObject* bitmap = dst->selected;
    if (bitmap == nullptr || bitmap->kind != GdiObject::Kind::bitmap) return TRUE;  // nothing to draw into
    const auto& screen = sim::desktop().pixels;
    const int64_t vw = std::clamp<int64_t>(sim::vd_width(), 0, 16384);
    const int64_t vh = std::clamp<int64_t>(sim::vd_height(), 0, 16384);
    const int64_t stride = static_cast<int64_t>(bitmap->width) * 4;
    // Columns of the bitmap that the copy writes, and of those, the ones the screen covers.
    const int64_t c_begin = std::max<int64_t>(0, -static_cast<int64_t>(x));
    const int64_t c_end = std::min<int64_t>(cx, static_cast<int64_t>(bitmap->width) - x);
    const int64_t sx0 = static_cast<int64_t>(x1) - sim::vd_left();  // screen column of c = 0
    const int64_t in_begin = std::clamp<int64_t>(-sx0, c_begin, std::max(c_begin, c_end));
    const int64_t in_end = std::clamp<int64_t>(vw - sx0, in_begin, std::max(in_begin, c_end));
    for (int64_t r = 0; r < cy && c_begin < c_end; ++r) {
        int64_t dy = static_cast<int64_t>(y) + r;
        if (dy < 0 || dy >= bitmap->height) continue;
        uint8_t* row = bitmap->bits.data() + (bitmap->top_down ? dy : bitmap->height - 1 - dy) * stride + x * 4;
        int64_t sy = static_cast<int64_t>(y1) + r - sim::vd_top();
        if (sy < 0 || sy >= vh) {  // outside the virtual desktop: black, all four bytes 0
            std::memset(row + c_begin * 4, 0, static_cast<size_t>((c_end - c_begin) * 4));
            continue;
        }
        std::memset(row + c_begin * 4, 0, static_cast<size_t>((in_begin - c_begin) * 4));
        // Only index the screen when the copy covers some of it: for a source
        // wholly left or right of the desktop, sx0 + in_begin lies far outside.
        if (in_end > in_begin)
            std::memcpy(row + in_begin * 4, screen.data() + (sy * vw + sx0 + in_begin) * 4,
                        static_cast<size_t>((in_end - in_begin) * 4));
        std::memset(row + in_end * 4, 0, static_cast<size_t>((c_end - in_end) * 4));
    }
    return TRUE;
}

}  // extern "C"
