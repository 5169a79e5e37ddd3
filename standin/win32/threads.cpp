// Thread creation over the host's threads, thread ids and the handle table.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "sim_state.h"
#include "sim_threads.h"

namespace sim {

namespace {

struct HandleTable {
    std::mutex mutex;
    std::map<uintptr_t, std::shared_ptr<KernelObject>> objects;
    uintptr_t next = 0x1000;
};

// Never destroyed: detached threads may still close handles while the process exits.
HandleTable& handles() {
    static HandleTable* table = new HandleTable;
    return *table;
}

class ThreadObject : public KernelObject {
  public:
    bool wait_until(uint64_t deadline_ns) override {
        std::unique_lock<std::mutex> guard(mutex_);
        if (deadline_ns == UINT64_MAX) {
            ended_changed_.wait(guard, [&] { return ended_; });
            return true;
        }
        auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_ns));
        return ended_changed_.wait_until(guard, deadline, [&] { return ended_; });
    }
    void mark_ended() {
        std::lock_guard<std::mutex> guard(mutex_);
        ended_ = true;
        ended_changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ended_changed_;
    bool ended_ = false;
};

struct ThreadStart {
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
    std::shared_ptr<ThreadObject> object;
    DWORD id;
};

std::atomic<DWORD> next_thread_id{1000};
thread_local DWORD this_thread_id = 0;

void* thread_main(void* raw) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    this_thread_id = start->id;
    start->routine(start->parameter);
    start->object->mark_ended();
    return nullptr;
}

}  // namespace

HANDLE open_handle(std::shared_ptr<KernelObject> object) {
    HandleTable& table = handles();
    std::lock_guard<std::mutex> guard(table.mutex);
    uintptr_t value = table.next;
    table.next += 4;
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> object_of(HANDLE handle) {
    HandleTable& table = handles();
    std::lock_guard<std::mutex> guard(table.mutex);
    auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    return it == table.objects.end() ? nullptr : it->second;
}

bool close_handle(HANDLE handle) {
    std::shared_ptr<KernelObject> released;  // destroyed after the table's lock is dropped
    HandleTable& table = handles();
    std::lock_guard<std::mutex> guard(table.mutex);
    auto it = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == table.objects.end()) return false;
    released = std::move(it->second);
    table.objects.erase(it);
    return true;
}

DWORD current_thread_id() {
    if (this_thread_id == 0) this_thread_id = next_thread_id.fetch_add(1);
    return this_thread_id;
}

uint64_t open_handle_count() {
    HandleTable& table = handles();
    std::lock_guard<std::mutex> guard(table.mutex);
    return table.objects.size();
}

}  // namespace sim

using namespace sim;

extern "C" {

DWORD WINAPI GetCurrentThreadId(void) {
    Call call("GetCurrentThreadId");  // counted; it cannot fail
    call.release();
    return sim::current_thread_id();
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           DWORD* lpThreadId) {
    (void)lpThreadAttributes;
    Call call("CreateThread");
    if (call.failing) return call.fail<HANDLE>(nullptr);
    call.release();
    // Suspended creation is not simulated.
    if (lpStartAddress == nullptr || dwCreationFlags != 0) return call.fail<HANDLE>(nullptr, ERROR_INVALID_PARAMETER);
    auto object = std::make_shared<ThreadObject>();
    const DWORD id = next_thread_id.fetch_add(1);
    auto* start = new ThreadStart{lpStartAddress, lpParameter, object, id};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (dwStackSize != 0) pthread_attr_setstacksize(&attributes, dwStackSize);
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, thread_main, start);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        delete start;
        return call.fail<HANDLE>(nullptr, ERROR_NOT_ENOUGH_MEMORY);
    }
    if (lpThreadId != nullptr) *lpThreadId = id;
    return open_handle(object);
}

}  // extern "C"

extern "C" uint64_t sim_kernel_handles_open(void) { return sim::open_handle_count(); }
