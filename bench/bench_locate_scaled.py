"""Scale- and theme-tolerant location: the module's locate_scaled_on_screen_rust
against the OpenCV recipe, TinyLocate and exact SAD (bench/scaled_locate/main.py
says what runs; --help lists the options).

    nice -n 10 timeout 1800 .venv/bin/python bench/bench_locate_scaled.py --json /tmp/scaled.json --misses /tmp/scaled_misses
    .venv/bin/python bench/bench_locate_scaled.py --report /tmp/scaled.json
"""

from scaled_locate.main import main

if __name__ == "__main__":
    main()
