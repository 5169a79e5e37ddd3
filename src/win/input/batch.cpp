#include "win/input/batch.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "win/input/inject.h"
#include "win/input/metrics.h"

namespace rc::input {

Result<size_t> send_batch(std::span<const BatchEvent> events) {
    if (events.empty()) return size_t{0};

    std::optional<DesktopMetrics> metrics;
    if (std::any_of(events.begin(), events.end(), [](const BatchEvent& e) { return e.kind == BatchKind::mouse; })) {
        // One reading for the whole batch, even if the layout changes while it is sent.
        auto read = read_desktop_metrics();
        if (!read) return std::move(read).failure();
        metrics = *read;
    }

    std::vector<INPUT> inputs;
    inputs.reserve(events.size());
    for (const BatchEvent& event : events) {
        if (event.kind == BatchKind::keyboard) {
            auto key = make_key_event(event.vk, event.scan, event.flags);
            if (!key) return std::move(key).failure();
            inputs.push_back(*key);
        } else {
            auto point = absolute_point(*metrics, event.x, event.y);
            if (!point) return std::move(point).failure();
            inputs.push_back(make_mouse_event(point->x, point->y, event.data, event.flags | kAbsoluteVirtualDesk));
        }
    }
    return send_input_all(inputs.data(), inputs.size());
}

}  // namespace rc::input
