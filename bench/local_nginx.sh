# Sourced by the fetch benches: nginx serving "$1/www" on 127.0.0.1:$2, a process of the bench's
# own (its files, logs and pid under "$1"), the same for every contender.
#
# start_nginx WORK PORT PROBE: starts it, sets NGINX to its pid, and returns once PROBE (a path
# under www) answers. stop_nginx ends it.
start_nginx() {
  local work=$1 port=$2 probe=$3
  cat > "$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $work/logs/error.log;
pid $work/nginx.pid;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/tmp_body;
  proxy_temp_path $work/tmp_proxy;
  fastcgi_temp_path $work/tmp_fastcgi;
  uwsgi_temp_path $work/tmp_uwsgi;
  scgi_temp_path $work/tmp_scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
  nginx -p "$work" -c "$work/nginx.conf" &
  NGINX=$!
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/$probe" -r 0-0 && break; sleep 0.1; done
}

stop_nginx() {
  [ -n "${NGINX:-}" ] || return 0
  kill "$NGINX" 2>/dev/null || true
  wait "$NGINX" 2>/dev/null || true
}
