# Sourced by the load scripts: an nginx with a private configuration that
# answers GET / with a static body, for comparison.
#   start_nginx WORK_DIR PORT WORKERS BODY_SIZE CONTENT_TYPE  (sets NGINX_PID)
start_nginx() {
  local work="$1" port="$2" workers="$3" size="$4" type="$5"
  mkdir -p "$work/html" "$work/logs"
  head -c "$size" /dev/zero | tr '\0' 'x' > "$work/html/body.txt"
  cat > "$work/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/logs/error.log crit;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  keepalive_requests 100000000;
  keepalive_timeout 75s;
  client_body_temp_path $work/tmp_body;
  proxy_temp_path $work/tmp_proxy;
  fastcgi_temp_path $work/tmp_fastcgi;
  uwsgi_temp_path $work/tmp_uwsgi;
  scgi_temp_path $work/tmp_scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/html;
    location = / { default_type $type; try_files /body.txt =404; }
  }
}
CONF
  nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
  NGINX_PID=$!
}
