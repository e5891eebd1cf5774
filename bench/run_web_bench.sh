#!/usr/bin/env bash
# Web server benchmark: our SimpleWebServer (bench/web_bench_server.cpp) against
# nginx serving the same bytes, both on 127.0.0.1, each pinned to a core of its
# own with wrk on the remaining cores; then our server's memory with every
# connection place holding a partial request (bench/fill_partial_requests.py).
# It prints figures and fails nothing.
#
#   bash bench/run_web_bench.sh
#
# Environment: BENCH_SECONDS (per wrk run, default 5), BENCH_ROUNDS (default 3),
# BENCH_BUILD_DIR (default build/bench).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}
build_dir=${BENCH_BUILD_DIR:-$repo/build/bench}
py=/usr/bin/python3

cd "$repo"
bash scripts/setup.sh

echo "== building web_bench_server (Release, -O2) in $build_dir"
mkdir -p "$(dirname "$build_dir")"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF "-DKIV_PARTS=utils_base;utils_web" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DKIV_SANITIZE=OFF >"$build_dir.configure.log" 2>&1 ||
  { cat "$build_dir.configure.log"; exit 1; }
cmake --build "$build_dir" --target web_bench_server
server_bin=$build_dir/bench/web_bench_server

work=$(mktemp -d /tmp/web_bench.XXXXXX)
# nginx's worker drops root rights and must still read the files.
chmod 755 "$work"
server_pid=""
nginx_pid=""
sampler_pid=""

stop_all() {
  # Each started process is stopped by its own id, also when a step failed.
  if [ -n "$sampler_pid" ]; then kill "$sampler_pid" 2>/dev/null || true; wait "$sampler_pid" 2>/dev/null || true; fi
  if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill -QUIT "$nginx_pid" 2>/dev/null || true; fi
  for pid in $server_pid $nginx_pid; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# ---- cores: server, nginx, and the rest for wrk (core 0 takes most interrupts)
ncpu=$(nproc)
if ((ncpu >= 6)); then
  server_cpu=2; nginx_cpu=3; wrk_cpus="4-$((ncpu - 1))"; wrk_threads=$((ncpu - 4 > 4 ? 4 : ncpu - 4))
elif ((ncpu >= 3)); then
  server_cpu=0; nginx_cpu=1; wrk_cpus="2-$((ncpu - 1))"; wrk_threads=$((ncpu - 2))
else
  echo "warning: $ncpu cores; server, nginx and wrk share them, figures are rough" >&2
  server_cpu=0; nginx_cpu=0; wrk_cpus=0; wrk_threads=1
fi

# Other work on the machine would land on the measured cores; a raised priority
# (when allowed) keeps it off them for server, nginx and wrk alike.
prio=()
if nice -n -10 true 2>/dev/null; then prio=(nice -n -10); fi

# ---- files: the template, a real 2 KiB PNG, and free ports
root=$work/root
mkdir -p "$root/www/app/bench/templates" "$root/www/app/bench/static" "$work/nginx"
cp bench/login.html "$root/www/app/bench/templates/login.html"
"$py" - "$root/www/app/bench/static/bench.png" <<'EOF'
import random, struct, sys, zlib

def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

# Noise does not compress, so 20x20 RGB stays near 1.2 KiB; a text chunk pads to exactly 2048.
rng = random.Random(7)
w = h = 20
raw = b"".join(b"\0" + bytes(rng.randrange(256) for _ in range(3 * w)) for _ in range(h))
head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
body = chunk(b"IDAT", zlib.compress(raw, 9))
end = chunk(b"IEND", b"")
pad = 2048 - len(head) - len(body) - len(end) - 12 - len(b"Comment\0")
assert pad >= 0
text = chunk(b"tEXt", b"Comment\0" + b"x" * pad)
open(sys.argv[1], "wb").write(head + text + body + end)
EOF
read -r server_port nginx_port < <("$py" -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')

# ---- our server
echo "== starting web_bench_server on 127.0.0.1:$server_port (core $server_cpu)"
"${prio[@]}" taskset -c "$server_cpu" "$server_bin" "$server_port" "$root" "$(openssl rand -hex 32)" \
  >"$work/server.log" 2>&1 &
server_pid=$!
wait_for() {  # url
  for _ in $(seq 100); do
    if curl -s -o /dev/null --noproxy '*' "$1"; then return 0; fi
    sleep 0.1
  done
  return 1
}
if ! wait_for "http://127.0.0.1:$server_port/go"; then
  echo "web_bench_server did not answer:" >&2; cat "$work/server.log" >&2; exit 1
fi

# nginx serves the page exactly as our server renders it.
mkdir -p "$work/nginx/html"
curl -s --noproxy '*' -o "$work/nginx/html/login.html" "http://127.0.0.1:$server_port/login"
cp "$root/www/app/bench/static/bench.png" "$work/nginx/html/bench.png"
chmod -R a+rX "$work"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 10000000;
  keepalive_timeout 60s;
  client_body_temp_path $work/nginx/body;
  types { text/html html; image/png png; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/html;
    location = /login { default_type text/html; alias $work/nginx/html/login.html; }
    location /static/ { alias $work/nginx/html/; }
    location = /go { return 302 /login; }
  }
}
EOF
echo "== starting nginx on 127.0.0.1:$nginx_port (core $nginx_cpu)"
"${prio[@]}" taskset -c "$nginx_cpu" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>>"$work/nginx/error.log" &
nginx_pid=$!
if ! wait_for "http://127.0.0.1:$nginx_port/go"; then
  echo "nginx did not answer:" >&2; cat "$work/nginx/error.log" >&2; exit 1
fi

# ---- the same bytes from both, before anything is measured
declare -A paths=([page]=/login [png]=/static/bench.png [redirect]=/go)
for case in page png redirect; do
  for port in "$server_port" "$nginx_port"; do
    curl -s --noproxy '*' -o "$work/check.$case.$port" -w '%{http_code}' "http://127.0.0.1:$port${paths[$case]}" \
      >"$work/status.$case.$port"
  done
  a=$(cat "$work/status.$case.$server_port"); b=$(cat "$work/status.$case.$nginx_port")
  # A 302's body is free text (nginx writes a small page): only the status counts there.
  if [ "$a" != "$b" ] || { [ "$case" != redirect ] && ! cmp -s "$work/check.$case.$server_port" "$work/check.$case.$nginx_port"; }; then
    echo "warning: $case differs: ours $a $(stat -c %s "$work/check.$case.$server_port") bytes," \
      "nginx $b $(stat -c %s "$work/check.$case.$nginx_port") bytes" >&2
  fi
  echo "   $case ${paths[$case]}: status $a, ours $(stat -c %s "$work/check.$case.$server_port") bytes," \
    "nginx $(stat -c %s "$work/check.$case.$nginx_port") bytes"
done

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status"; }
idle_rss=$(rss_kb)

# Samples the server's resident size through the whole load, ten times a second.
(
  while kill -0 "$server_pid" 2>/dev/null; do
    awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status" 2>/dev/null || true
    sleep 0.1
  done
) >"$work/rss.samples" &
sampler_pid=$!

# ---- load: rounds interleaved ours/nginx so drift on the machine hits both alike
results=$work/results.tsv
: >"$results"
total=$((rounds * 3 * 2 * 2))
n=0
for round in $(seq "$rounds"); do
  for case in page png redirect; do
    for conns in 50 1; do
      n=$((n + 2))
      printf '   [%2d/%d] round %d: %-8s at %2d connection(s), ours then nginx\n' "$n" "$total" "$round" "$case" "$conns"
      for who in ours nginx; do
        port=$server_port; [ "$who" = nginx ] && port=$nginx_port
        threads=$wrk_threads; ((conns == 1)) && threads=1
        out=$(timeout $((seconds + 30)) "${prio[@]}" taskset -c "$wrk_cpus" \
          wrk -t"$threads" -c"$conns" -d"${seconds}s" --timeout 5s --latency \
          "http://127.0.0.1:$port${paths[$case]}" 2>&1) || true
        echo "$out" >"$work/wrk.$round.$case.$conns.$who.txt"
        echo "$out" | awk -v round="$round" -v case_="$case" -v conns="$conns" -v who="$who" '
          function us(v) {
            if (v ~ /us$/) return v + 0
            if (v ~ /ms$/) return v * 1000
            if (v ~ /m$/) return v * 60e6
            if (v ~ /s$/) return v * 1e6
            return v + 0
          }
          /^Requests\/sec:/ { rps = $2 }
          $1 == "50%" { p50 = us($2) }
          $1 == "99%" { p99 = us($2) }
          /Non-2xx or 3xx responses:/ { bad += $NF }
          /Socket errors:/ { gsub(/,/, ""); bad += $4 + $6 + $8 + $10 }
          END { printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%d\n", round, case_, conns, who, rps + 0, p50 + 0, p99 + 0, bad }
        ' >>"$results"
      done
    done
  done
done
kill "$sampler_pid" 2>/dev/null || true
wait "$sampler_pid" 2>/dev/null || true
sampler_pid=""
max_rss=$(sort -n "$work/rss.samples" | tail -1)
server_alive=yes
kill -0 "$server_pid" 2>/dev/null || server_alive=no

# ---- the table
"$py" - "$results" "$idle_rss" "${max_rss:-0}" "$server_alive" "$rounds" "$seconds" <<'EOF'
import statistics, sys

path, idle_kb, max_kb, alive, rounds, seconds = sys.argv[1:]
rows = [line.rstrip("\n").split("\t") for line in open(path) if line.strip()]
data = {}
errors = {}
for rnd, case, conns, who, rps, p50, p99, bad in rows:
    key = (case, int(conns), who)
    data.setdefault(key, []).append((float(rps), float(p50), float(p99)))
    errors[key] = errors.get(key, 0) + int(bad)

def med(key, i):
    values = [r[i] for r in data.get(key, [])]
    return statistics.median(values) if values else float("nan")

def lat(us):
    return f"{us / 1000:.2f}ms" if us >= 1000 else f"{us:.0f}us"

names = {"page": "rendered page vs static HTML", "png": "2 KiB PNG (static route)", "redirect": "302 redirect"}
rps_goal = {"page": 1.0, "png": 1.0, "redirect": 0.6}
print()
print(f"Median of {rounds} rounds of {seconds} s each; req/s ratio and p99 ratio are ours/nginx.")
head = (f"{'case':<30} {'conns':>5} | {'ours req/s':>10} {'nginx req/s':>11} {'ratio':>6} {'goal':>7} | "
        f"{'ours p50':>9} {'nginx p50':>9} | {'ours p99':>9} {'nginx p99':>9} {'ratio':>6} {'goal':>7}")
print(head)
print("-" * len(head))
misses = []
for case in ("page", "png", "redirect"):
    for conns in (50, 1):
        o, g = (case, conns, "ours"), (case, conns, "nginx")
        ratio = med(o, 0) / med(g, 0) if med(g, 0) else float("nan")
        ok = ratio >= rps_goal[case]
        goal = f">={rps_goal[case]:.1f}" + (" ok" if ok else " NO")
        if not ok:
            misses.append(f"{names[case]} at {conns} connection(s): {ratio:.2f}x, goal >= {rps_goal[case]:.1f}x")
        p99_ratio = med(o, 2) / med(g, 2) if med(g, 2) else float("nan")
        p99_goal = ""
        if conns == 1:
            p99_ok = p99_ratio <= 2.0
            p99_goal = "<=2.0" + (" ok" if p99_ok else " NO")
            if not p99_ok:
                misses.append(f"{names[case]} p99 at 1 connection: {p99_ratio:.2f}x, goal <= 2.0x")
        print(f"{names[case]:<30} {conns:>5} | {med(o, 0):>10.0f} {med(g, 0):>11.0f} {ratio:>6.2f} {goal:>7} | "
              f"{lat(med(o, 1)):>9} {lat(med(g, 1)):>9} | {lat(med(o, 2)):>9} {lat(med(g, 2)):>9} "
              f"{p99_ratio:>6.2f} {p99_goal:>7}")
print()
idle_mb, max_mb = int(idle_kb) / 1024, int(max_kb) / 1024
idle_ok, max_ok = idle_mb < 10, max_mb < 12
print(f"server RSS idle (before load): {idle_mb:6.2f} MB   goal < 10 MB  {'ok' if idle_ok else 'NO'}")
print(f"server RSS max under load:     {max_mb:6.2f} MB   goal < 12 MB  {'ok' if max_ok else 'NO'}")
if not idle_ok:
    misses.append(f"RSS idle {idle_mb:.2f} MB, goal < 10 MB")
if not max_ok:
    misses.append(f"RSS under load {max_mb:.2f} MB, goal < 12 MB")
bad = {k: v for k, v in errors.items() if v}
if bad:
    print("wrk saw errors or non-2xx/3xx answers: " +
          ", ".join(f"{c}/c{n}/{w}: {v}" for (c, n, w), v in sorted(bad.items())))
if alive != "yes":
    print("web_bench_server was no longer running at the end")
print()
print("all goals met" if not misses and not bad and alive == "yes" else
      "goals missed:\n  " + "\n  ".join(misses) if misses else "goals met, but see the remarks above")
EOF

# ---- memory of a full server, after the load
echo
"$py" bench/fill_partial_requests.py "$server_pid" "$server_port" ||
  echo "warning: the full-server measurement did not finish" >&2
