# Pieces the benchmark scripts share; a script sources it from the
# repository's root (after its `cd "$(dirname "$0")/.."`).

# bench_workdir NAME: a fresh work folder in $work; on exit the pids in
# $pids and in the file $work/pids (for processes started inside a command
# substitution) are stopped and the folder removed (kept when KEEP is set).
bench_workdir() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  chmod 1777 "$work"
  pids=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  if [ -f "$work/pids" ]; then mapfile -t -O "${#pids[@]}" pids <"$work/pids"; fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# admin_port LOG [Http|Https]: the administration port a daemon logs in
# LOG, waited for up to a minute; fails when none shows.
admin_port() {
  local log=$1 kind=${2:-Http} port
  local scheme=${kind,}
  for _ in $(seq 600); do
    port=$(grep -o "$kind interface - $scheme://[^ ]*" "$log" 2>/dev/null |
      sed 's/.*:\([0-9]*\)\/$/\1/' | tail -1 || true)
    [ -n "$port" ] && { echo "$port"; return 0; }
    sleep 0.1
  done
  return 1
}

# nginx_conf LISTEN ROOT TYPES [SERVER LINE...]: $work/nginx.conf for one
# worker serving ROOT statically, one request per connection.
nginx_conf() {
  local listen=$1 root=$2 types=$3 line
  shift 3
  {
    cat <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx.err;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  types { $types }
  client_body_temp_path $work/nginx_body;
  proxy_temp_path $work/nginx_proxy;
  fastcgi_temp_path $work/nginx_fastcgi;
  uwsgi_temp_path $work/nginx_uwsgi;
  scgi_temp_path $work/nginx_scgi;
  server {
    listen $listen;
    root $root;
CONF
    for line in "$@"; do echo "    $line"; done
    echo "  }"
    echo "}"
  } >"$work/nginx.conf"
}
