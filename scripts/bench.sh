#!/bin/sh
# Builds the benchmarks (Release, build-bench/) and prints one table of figures.
# Installs what is missing (hyperfine for the hand-over timing).
# BENCH_PARTS chooses parts (keystroke,refresh,startup,idle,handover,wire,server);
# the wire part counts the bytes of the widget's list exchange against nginx;
# the server part (server/benchmarks/) runs perlane-server beside nginx with
# wrk, and needs no widget build when it runs alone (BENCH_PARTS=server).
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh test
parts=${BENCH_PARTS:-keystroke,refresh,startup,idle,handover,wire,server}
case ",$parts," in
  *,server,*)
    scripts/server-build.sh --target perlane-server >/dev/null
    if [ "$parts" = server ]; then
      exec python3 server/benchmarks/server_bench.py
    fi ;;
esac
if ! command -v hyperfine >/dev/null; then
  apt-get install -y -qq hyperfine >/dev/null || echo "hyperfine unavailable: no hand-over figure"
fi
cmake -S widget -B build-bench -DCMAKE_BUILD_TYPE=Release -DVORMELPERLANE_BENCHMARKS=ON \
  -DVORMELPERLANE_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)"
scripts/with-xvfb.sh python3 widget/benchmarks/run.py
case ",$parts," in
  *,server,*) python3 server/benchmarks/server_bench.py ;;
esac
