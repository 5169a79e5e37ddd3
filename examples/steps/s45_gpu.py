"""The GPU: describe device 0 and run the self-test's known convolution on it."""


def run(rc, desktop):
    info = rc.tinylocate_gpu_info()
    if info is None:
        print("tinylocate_gpu_info: no usable CUDA device")
    else:
        name, major, minor, total = info
        print(f"tinylocate_gpu_info: {name!r}, compute capability {major}.{minor}, {total / 2**30:.1f} GiB")
    # On this host the device is the CPU one behind the driver API
    # (standin/cuda), which runs the kernels' own source.
    print(f"tinylocate_gpu_self_test: {rc.tinylocate_gpu_self_test()}")
