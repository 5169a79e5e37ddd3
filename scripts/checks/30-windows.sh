#!/usr/bin/env bash
# The Windows build: cross-compiles _rust_core.pyd and the Wine test program
# with mingw-w64 against the real Windows headers, checks the .pyd's PE
# headers, and runs the test program under Wine on a virtual X display.
# Installs the cross toolchain, Wine and Xvfb first when they are missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build="$root/build/windows"

# --- Tools --------------------------------------------------------------------
need_apt=()
for package in g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 xvfb; do
    dpkg -s "$package" >/dev/null 2>&1 || need_apt+=("$package")
done
if [ ${#need_apt[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "30-windows: missing ${need_apt[*]}; run as root or install them" >&2
        exit 1
    fi
    echo "30-windows: installing ${need_apt[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${need_apt[@]}" >/dev/null
fi
# Debian's wine64 keeps its programs out of PATH.
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
python=${PYTHON:-}
if [ -z "$python" ]; then
    if [ -x .venv/bin/python ]; then python="$root/.venv/bin/python"; else python=$(command -v python3); fi
fi

# --- Cross build ----------------------------------------------------------------
mkdir -p "$build"
# One run at a time per checkout: runs share the build directory and the Wine
# prefix, and stopping one run's wineserver would end the other's programs.
exec 9>"$build/.lock"
flock 9
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DRC_WERROR=ON -DPython_EXECUTABLE="$python" >/dev/null
if ! cmake --build "$build" -j2 >"$build/build.log" 2>&1; then
    grep -Ev '^\[[0-9]+/[0-9]+\] ' "$build/build.log" | tail -n 80
    if grep -q 'undefined reference to `__imp_Py' "$build/build.log"; then
        echo "30-windows: a Python C API function is missing from cmake/windows/python3.def;" \
            "add it there (stable-ABI functions only, data objects with DATA)"
    fi
    echo "30-windows: the Windows build FAILED"
    exit 1
fi
echo "30-windows: built $(cd "$build" && ls _rust_core.pyd rc_wine_tests.exe | tr '\n' ' ')"

# --- The module's PE headers, and its Win32 calls against the checks' ----------
bash scripts/windows/check_pe.sh "$build/_rust_core.pyd"
bash scripts/windows/check_wine_coverage.sh "$build/_rust_core.pyd" "$build/rc_wine_tests.exe"

# --- Windows-facing code under Wine -------------------------------------------
# All checks run on a 1920x1080 screen; the desktop checks (the pixel sweep of
# the coordinate map among them) run again on a second size, since which
# pixels a faulty map misses depends on the size.
screens=(1920x1080 1366x768)
run="$build/wine-run"
rm -rf "$run"
mkdir -p "$run"
xvfb_pid=""
wineserver_pid=""
stop_services() {
    if [ -n "$wineserver_pid" ]; then
        # -k ends the Wine processes of this prefix (services, explorer), which
        # would otherwise outlive their server; the server then exits itself.
        "$wineserver" -k 2>/dev/null || true
        for _ in $(seq 50); do
            kill -0 "$wineserver_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill "$wineserver_pid" 2>/dev/null || true
        wait "$wineserver_pid" 2>/dev/null || true
        wineserver_pid=""
    fi
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
        xvfb_pid=""
    fi
}
trap stop_services EXIT
trap 'exit 1' INT TERM  # so that an interrupted run stops them too

# A prefix of our own, kept between runs (wineboot then has little to do).
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"

# Starts Xvfb with a screen of size $1 and a wineserver whose programs draw
# on it. Wine reads the screen's size when its desktop starts, so each size
# gets servers of its own.
start_services() {
    local screen=$1
    rm -f "$run/display"
    # Xvfb picks a free display number itself and writes it to fd 3.
    Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp 3>"$run/display" >"$run/xvfb.log" 2>&1 9>&- &
    xvfb_pid=$!
    for _ in $(seq 100); do
        [ -s "$run/display" ] && break
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ ! -s "$run/display" ]; then
        cat "$run/xvfb.log"
        echo "30-windows: Xvfb did not start"
        exit 1
    fi
    export DISPLAY=":$(head -n1 "$run/display")"

    "$wineserver" --foreground --persistent >"$run/wineserver.log" 2>&1 9>&- &
    wineserver_pid=$!
    # A Wine program started before the server listens would start a server of
    # its own: wait until ours holds its socket.
    local listening=false
    for _ in $(seq 100); do
        if find "/proc/$wineserver_pid/fd" -lname 'socket:*' 2>/dev/null | grep -q .; then
            listening=true
            break
        fi
        kill -0 "$wineserver_pid" 2>/dev/null || break
        sleep 0.1
    done
    if ! $listening; then
        cat "$run/wineserver.log"
        echo "30-windows: wineserver did not start"
        exit 1
    fi
    if ! timeout 300 "$wine" wineboot --init >"$run/wineboot.log" 2>&1 9>&-; then
        cat "$run/wineboot.log"
        echo "30-windows: wineboot FAILED"
        exit 1
    fi
}

for screen in "${screens[@]}"; do
    # RC_WINE_TESTS="name ..." runs only the tests whose names contain one of
    # the words (the check's own arguments belong to pytest).
    selection=${RC_WINE_TESTS:-}
    if [ "$screen" != "${screens[0]}" ]; then
        [ -n "$selection" ] && continue  # a chosen few run on the first size only
        selection="desktop every_pixel"
    fi
    start_services "$screen"
    echo "30-windows: running rc_wine_tests.exe ${selection:+($selection) }under Wine on $DISPLAY ($screen)"
    # In the background so that an interruption is acted on at once (bash runs
    # traps only between commands, and wait is one).
    # shellcheck disable=SC2086
    RC_WINE_SCREEN=$screen timeout 600 "$wine" "$build/rc_wine_tests.exe" $selection 9>&- &
    if ! wait $!; then
        echo "30-windows: the Wine tests FAILED"
        exit 1
    fi
    stop_services
done
