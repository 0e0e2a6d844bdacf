#!/usr/bin/env bash
# A private RabbitMQ node for tests and the demo: its own directory, its own free ports,
# its own port-mapper daemon, listening on 127.0.0.1 only.
#
#   scripts/rabbitmq-node.sh start
#       Starts a node and waits until it accepts connections. Prints only shell export
#       lines on stdout (eval them); progress and errors go to stderr:
#         WEBHOOKS_TEST_AMQP_URL       amqp://guest:guest@127.0.0.1:PORT/
#         WEBHOOKS_TEST_AMQP_HOSTPORT  127.0.0.1:PORT
#         WEBHOOKS_TEST_RABBITMQ_DIR   the node's directory (argument of stop and ctl)
#         WEBHOOKS_TEST_RABBITMQ_NODE  the node name
#         WEBHOOKS_TEST_AMQPS_HOSTPORT 127.0.0.1:PORT of the node's TLS listener
#         WEBHOOKS_TEST_TLS_DIR        the TLS files made for the node (see make_tls_files)
#       Every node also listens for AMQP over TLS on 127.0.0.1 with certificates made at start
#       time by openssl under DIR/tls: its own CA, a server certificate for IP 127.0.0.1 and
#       DNS localhost, and a client certificate. The listener asks for a client certificate
#       and checks one that is given against its CA; it refuses a connection without one only
#       when WEBHOOKS_RABBITMQ_TLS_PEER_CERT_REQUIRED=true.
#       The user guest (password guest, from 127.0.0.1 only) may use the virtual hosts "/"
#       and "whk-tests/" (a configured URL of HOST:PORT/whk-tests selects the latter).
#       WEBHOOKS_RABBITMQ_EXTRA_CONF, when set, holds rabbitmq.conf lines added to the node's
#       (e.g. "consumer_timeout = 5000"); WEBHOOKS_RABBITMQ_EXTRA_RABBIT_ENV, when set, holds
#       Erlang terms for the rabbit application's settings in advanced.config, for settings
#       rabbitmq.conf lacks (e.g. "{channel_tick_interval, 1000}").
#   scripts/rabbitmq-node.sh stop DIR
#       Stops the node started in DIR and the port-mapper started with it; removes DIR.
#   scripts/rabbitmq-node.sh ctl DIR ARGS...
#       Runs rabbitmqctl ARGS against that node (e.g. stop_app, start_app).
#   scripts/rabbitmq-node.sh kill DIR
#       Crashes the node started in DIR: SIGKILL to its Erlang VM, no orderly shutdown. The
#       port-mapper and DIR (the node's data) stay; restart brings the node back.
#   scripts/rabbitmq-node.sh restart DIR
#       Starts the node of DIR again, on its data, name and ports, and waits until it
#       accepts connections.
#   scripts/rabbitmq-node.sh cluster-start
#       Starts three nodes as above (each with its own ports and directory, under one cluster
#       directory), sharing one port-mapper and one Erlang cookie, and joins nodes 2 and 3 to
#       node 1. Prints only export lines: WEBHOOKS_TEST_CLUSTER_DIR (argument of cluster-stop)
#       and, for N in 1..3, WEBHOOKS_TEST_CLUSTER_NODE<N>_HOSTPORT (127.0.0.1:PORT) and
#       WEBHOOKS_TEST_CLUSTER_NODE<N>_DIR (argument of kill, restart and ctl).
#   scripts/rabbitmq-node.sh cluster-stop DIR
#       Ends every node of the cluster in DIR and its port-mapper; removes DIR.
set -euo pipefail

readonly server=/usr/lib/rabbitmq/bin/rabbitmq-server
readonly ctl=/usr/lib/rabbitmq/bin/rabbitmqctl
readonly start_timeout_s=${WEBHOOKS_RABBITMQ_START_TIMEOUT:-90}

log() { echo "rabbitmq-node: $*" >&2; }

# Local TCP ports in use on this machine (any state), one per line, from the kernel's tables.
used_ports() {
  local file
  for file in /proc/net/tcp /proc/net/tcp6; do
    [[ -r "$file" ]] || continue
    local _ local_address
    while read -r _ local_address _; do
      [[ "$local_address" == *:* ]] || continue
      echo $((16#${local_address##*:}))
    done < <(tail -n +2 "$file")
  done | sort -un
}

# A TCP port that nothing listens on or connects from, not in the arguments either.
free_port() {
  local port tries=0
  local used
  used=$(used_ports)
  while :; do
    port=$((20000 + RANDOM % 40000))
    if ! grep -qx "$port" <<<"$used" && [[ " $* " != *" $port "* ]]; then
      echo "$port"
      return 0
    fi
    tries=$((tries + 1))
    if ((tries > 200)); then
      log "no free port found"
      return 1
    fi
  done
}

# Environment of the node in DIR (written by start, read by stop and ctl).
load_env() {
  local dir=$1
  if [[ ! -f "$dir/node.env" ]]; then
    log "$dir is not a node directory (no node.env)"
    exit 2
  fi
  # shellcheck disable=SC1091
  . "$dir/node.env"
}

# rabbitmqctl against the node described by the loaded environment.
run_ctl() { "$ctl" -n "$RABBITMQ_NODENAME" "$@"; }

# Starts the server of the node whose environment is loaded, in DIR, and waits until it
# accepts connections; false (with the server's last output on stderr) when it does not.
launch() {
  local dir=$1
  rm -f -- "$dir/rabbitmq.pid"
  setsid "$server" >>"$dir/log/server.out" 2>&1 </dev/null &
  echo $! >"$dir/server.pid"
  if ! timeout "$start_timeout_s" "$ctl" -n "$RABBITMQ_NODENAME" wait "$dir/rabbitmq.pid" \
    --timeout "$start_timeout_s" >"$dir/log/wait.out" 2>&1; then
    log "node did not start within ${start_timeout_s}s; last server output:"
    tail -n 30 "$dir/log/server.out" >&2 || true
    log "the wait's own output:"
    tail -n 10 "$dir/log/wait.out" >&2 || true
    return 1
  fi
  log "node $RABBITMQ_NODENAME is ready"
}

# Writes the files of a new node in DIR (not started): its environment, configuration and
# users. Its ports avoid those in $taken_ports, which gains them; EPMD_PORT is the port-mapper
# the node registers with; COOKIE, when given, is written as the node's Erlang cookie.
create_node() {
  local dir=$1 epmd_port=$2 cookie=${3:-}
  local amqp_port dist_port amqps_port
  # shellcheck disable=SC2086
  amqp_port=$(free_port $taken_ports)
  # shellcheck disable=SC2086
  dist_port=$(free_port $taken_ports "$amqp_port")
  # shellcheck disable=SC2086
  amqps_port=$(free_port $taken_ports "$amqp_port" "$dist_port")
  taken_ports="$taken_ports $amqp_port $dist_port $amqps_port"
  local name="whk-$$-${RANDOM}@localhost"
  mkdir -p "$dir/mnesia" "$dir/log" "$dir/home"
  if [[ -n "$cookie" ]]; then
    printf '%s' "$cookie" >"$dir/home/.erlang.cookie"
    chmod 400 "$dir/home/.erlang.cookie"
  fi
  echo "[]." >"$dir/enabled_plugins"
  cat >"$dir/node.env" <<EOF
export HOME='$dir/home'
export RABBITMQ_MNESIA_BASE='$dir/mnesia'
export RABBITMQ_LOG_BASE='$dir/log'
export RABBITMQ_NODENAME='$name'
export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export RABBITMQ_NODE_PORT=$amqp_port
export RABBITMQ_DIST_PORT=$dist_port
export RABBITMQ_ENABLED_PLUGINS_FILE='$dir/enabled_plugins'
export RABBITMQ_PID_FILE='$dir/rabbitmq.pid'
export RABBITMQ_CONFIG_FILE='$dir/rabbitmq.conf'
export RABBITMQ_ADVANCED_CONFIG_FILE='$dir/advanced.config'
export RABBITMQ_CONF_ENV_FILE='$dir/rabbitmq-env.conf'
export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS='-kernel inet_dist_use_interface {127,0,0,1}'
export ERL_EPMD_PORT=$epmd_port
export ERL_EPMD_ADDRESS=127.0.0.1
AMQP_PORT=$amqp_port
AMQPS_PORT=$amqps_port
EOF
  : >"$dir/rabbitmq-env.conf"
  # No machine-wide configuration applies; the listener comes from the environment above.
  # The node's users, virtual hosts and permissions, imported at boot: guest/guest (reachable
  # from 127.0.0.1 only) on "/" and on "whk-tests/".
  local hash
  hash=$(python3 -c 'import base64,hashlib,os; s=os.urandom(4); print(base64.b64encode(s+hashlib.sha256(s+b"guest").digest()).decode())')
  cat >"$dir/definitions.json" <<JSON
{"users":[{"name":"guest","password_hash":"$hash","hashing_algorithm":"rabbit_password_hashing_sha256","tags":["administrator"]}],
 "vhosts":[{"name":"/"},{"name":"whk-tests/"}],
 "permissions":[{"user":"guest","vhost":"/","configure":".*","write":".*","read":".*"},
                {"user":"guest","vhost":"whk-tests/","configure":".*","write":".*","read":".*"}]}
JSON
  printf 'definitions.import_backend = local_filesystem\ndefinitions.local.path = %s\n' "$dir/definitions.json" >"$dir/rabbitmq.conf"
  # The TLS listener, on 127.0.0.1 only. guest may log in over it (loopback_users = none: the
  # node listens on 127.0.0.1 alone either way).
  make_tls_files "$dir/tls"
  cat >>"$dir/rabbitmq.conf" <<CONF
listeners.ssl.default = 127.0.0.1:$amqps_port
ssl_options.cacertfile = $dir/tls/ca.pem
ssl_options.certfile = $dir/tls/server.pem
ssl_options.keyfile = $dir/tls/server.key
ssl_options.verify = verify_peer
ssl_options.fail_if_no_peer_cert = ${WEBHOOKS_RABBITMQ_TLS_PEER_CERT_REQUIRED:-false}
loopback_users = none
CONF
  # Extra settings for tests that need a differently tuned node (e.g. "frame_max = 0").
  if [[ -n "${WEBHOOKS_RABBITMQ_EXTRA_CONF:-}" ]]; then
    printf '%s\n' "$WEBHOOKS_RABBITMQ_EXTRA_CONF" >>"$dir/rabbitmq.conf"
  fi
  if [[ -n "${WEBHOOKS_RABBITMQ_EXTRA_RABBIT_ENV:-}" ]]; then
    printf '[{rabbit, [%s]}].\n' "$WEBHOOKS_RABBITMQ_EXTRA_RABBIT_ENV" >"$dir/advanced.config"
  else
    echo "[]." >"$dir/advanced.config"
  fi
}

taken_ports=""

# Makes the TLS files of a node in DIR (EC P-256 keys, valid 30 days), all readable by the
# node (0644 in a throwaway directory):
#   ca.pem, ca.key            the node's own certificate authority
#   server.pem, server.key    the broker's certificate: IP 127.0.0.1 and DNS localhost
#   client.pem, client.key    a client certificate signed by the node's CA
#   other-ca.pem              a second authority the node does not know
#   other-client.pem/.key     a client certificate signed by that second authority
make_tls_files() {
  local dir=$1
  mkdir -p "$dir"
  (
    cd "$dir"
    local ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
    openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 30 -subj "/CN=whk test CA" 2>/dev/null
    openssl req -x509 "${ec[@]}" -keyout other-ca.key -out other-ca.pem -days 30 -subj "/CN=whk other CA" 2>/dev/null
    # name, issuing CA, subject, extensions
    issue() {
      openssl req "${ec[@]}" -keyout "$1.key" -out "$1.csr" -subj "$3" 2>/dev/null
      printf '%s\n' "$4" >"$1.ext"
      openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 30 \
        -extfile "$1.ext" -out "$1.pem" 2>/dev/null
      rm -f "$1.csr" "$1.ext"
    }
    issue server ca "/CN=localhost" "subjectAltName=IP:127.0.0.1,DNS:localhost
extendedKeyUsage=serverAuth"
    issue client ca "/CN=guest" "extendedKeyUsage=clientAuth"
    issue other-client other-ca "/CN=guest" "extendedKeyUsage=clientAuth"
    chmod 0644 ./*
  )
}

start() {
  command -v "$server" >/dev/null || {
    log "$server not found; install rabbitmq-server"
    exit 1
  }
  local dir epmd_port attempt started=""
  # Nodes started side by side (tests run in parallel) pick their ports independently, so two
  # may take the same free port at once: a node that does not come up is tried once more, in
  # a fresh directory on other ports.
  for attempt in 1 2; do
    dir=$(mktemp -d "${TMPDIR:-/tmp}/whk-rabbitmq.XXXXXX")
    epmd_port=$(free_port)
    taken_ports=$epmd_port
    create_node "$dir" "$epmd_port"
    load_env "$dir"

    # Our own port-mapper on our own port, so stopping it never touches anyone else's.
    epmd -port "$epmd_port" -address 127.0.0.1 >"$dir/log/epmd.out" 2>&1 &
    echo $! >"$dir/epmd.pid"

    log "starting node $RABBITMQ_NODENAME on 127.0.0.1:$AMQP_PORT in $dir (attempt $attempt)"
    if launch "$dir"; then
      started=yes
      break
    fi
    stop "$dir"
  done
  [[ -n "$started" ]] || exit 1
  echo "export WEBHOOKS_TEST_AMQP_URL=amqp://guest:guest@127.0.0.1:$AMQP_PORT/"
  echo "export WEBHOOKS_TEST_AMQP_HOSTPORT=127.0.0.1:$AMQP_PORT"
  echo "export WEBHOOKS_TEST_RABBITMQ_DIR=$dir"
  echo "export WEBHOOKS_TEST_RABBITMQ_NODE=$RABBITMQ_NODENAME"
  echo "export WEBHOOKS_TEST_AMQPS_HOSTPORT=127.0.0.1:$AMQPS_PORT"
  echo "export WEBHOOKS_TEST_TLS_DIR=$dir/tls"
}

readonly cluster_size=3

# Three nodes in one directory, sharing one port-mapper and one Erlang cookie, started side
# by side; nodes 2 and 3 then join node 1.
cluster_start() {
  command -v "$server" >/dev/null || {
    log "$server not found; install rabbitmq-server"
    exit 1
  }
  local cluster
  cluster=$(mktemp -d "${TMPDIR:-/tmp}/whk-rabbitmq-cluster.XXXXXX")
  local epmd_port cookie i
  epmd_port=$(free_port)
  taken_ports=$epmd_port
  cookie=$(python3 -c 'import secrets; print(secrets.token_hex(20).upper())')
  mkdir -p "$cluster/log"
  epmd -port "$epmd_port" -address 127.0.0.1 >"$cluster/log/epmd.out" 2>&1 &
  echo $! >"$cluster/epmd.pid"
  for ((i = 1; i <= cluster_size; i++)); do
    create_node "$cluster/node$i" "$epmd_port" "$cookie"
  done
  log "starting a cluster of $cluster_size nodes in $cluster"
  local pids=() failed=0 pid
  for ((i = 1; i <= cluster_size; i++)); do
    (load_env "$cluster/node$i" && launch "$cluster/node$i") &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  local first
  first=$(load_env "$cluster/node1" && echo "$RABBITMQ_NODENAME")
  for ((i = 2; i <= cluster_size && failed == 0; i++)); do
    if ! (load_env "$cluster/node$i" && run_ctl stop_app && run_ctl join_cluster "$first" &&
      run_ctl start_app) >"$cluster/log/join$i.out" 2>&1; then
      log "node $i did not join the cluster:"
      cat "$cluster/log/join$i.out" >&2
      failed=1
    fi
  done
  if ((failed)); then
    cluster_stop "$cluster"
    exit 1
  fi
  log "cluster ready"
  echo "export WEBHOOKS_TEST_CLUSTER_DIR=$cluster"
  for ((i = 1; i <= cluster_size; i++)); do
    (
      load_env "$cluster/node$i"
      echo "export WEBHOOKS_TEST_CLUSTER_NODE${i}_HOSTPORT=127.0.0.1:$AMQP_PORT"
      echo "export WEBHOOKS_TEST_CLUSTER_NODE${i}_DIR=$cluster/node$i"
      echo "export WEBHOOKS_TEST_CLUSTER_NODE${i}_AMQPS_HOSTPORT=127.0.0.1:$AMQPS_PORT"
    )
  done
}

# Ends every node of the cluster at once (SIGKILL: the data goes with the directory), then
# the port-mapper; removes the directory.
cluster_stop() {
  local cluster=${1:?usage: rabbitmq-node.sh cluster-stop DIR}
  if [[ ! -f "$cluster/epmd.pid" ]]; then
    log "$cluster is not a cluster directory (no epmd.pid)"
    exit 2
  fi
  local i node_pid
  for ((i = 1; i <= cluster_size; i++)); do
    node_pid=$(cat "$cluster/node$i/rabbitmq.pid" 2>/dev/null || true)
    if [[ -n "$node_pid" ]]; then kill -KILL "$node_pid" 2>/dev/null || true; fi
  done
  for ((i = 1; i <= cluster_size; i++)); do
    end_pid "$(cat "$cluster/node$i/rabbitmq.pid" 2>/dev/null || true)" 5
    end_pid "$(cat "$cluster/node$i/server.pid" 2>/dev/null || true)" 5
  done
  end_pid "$(cat "$cluster/epmd.pid")" 5
  rm -rf -- "$cluster"
  log "cluster in $cluster stopped"
}

# Sends SIGTERM to pid (if alive), waits up to `secs`, then SIGKILL.
end_pid() {
  local pid=$1 secs=$2 i
  [[ -n "$pid" ]] || return 0
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < secs * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

stop() {
  local dir=${1:?usage: rabbitmq-node.sh stop DIR}
  load_env "$dir"
  local node_pid="" server_pid="" epmd_pid=""
  [[ -f "$dir/rabbitmq.pid" ]] && node_pid=$(cat "$dir/rabbitmq.pid")
  [[ -f "$dir/server.pid" ]] && server_pid=$(cat "$dir/server.pid")
  [[ -f "$dir/epmd.pid" ]] && epmd_pid=$(cat "$dir/epmd.pid")
  if [[ -n "$node_pid" ]] && kill -0 "$node_pid" 2>/dev/null; then
    # An orderly stop first; the node's own pid is the fallback.
    timeout 30 "$ctl" -n "$RABBITMQ_NODENAME" stop "$dir/rabbitmq.pid" >/dev/null 2>&1 || true
    end_pid "$node_pid" 10
  fi
  end_pid "$server_pid" 5
  end_pid "$epmd_pid" 5
  rm -rf -- "$dir"
  log "node $RABBITMQ_NODENAME stopped"
}

# SIGKILL to the node's VM; waits until it is gone.
crash() {
  local dir=${1:?usage: rabbitmq-node.sh kill DIR}
  load_env "$dir"
  local node_pid i
  node_pid=$(cat "$dir/rabbitmq.pid" 2>/dev/null || true)
  if [[ -z "$node_pid" ]] || ! kill -0 "$node_pid" 2>/dev/null; then
    log "node $RABBITMQ_NODENAME is not running"
    exit 1
  fi
  kill -KILL "$node_pid"
  for ((i = 0; i < 100; i++)); do
    kill -0 "$node_pid" 2>/dev/null || break
    sleep 0.1
  done
  # The start script that launched the VM ends with it.
  end_pid "$(cat "$dir/server.pid" 2>/dev/null || true)" 5
  log "node $RABBITMQ_NODENAME killed"
}

restart() {
  local dir=${1:?usage: rabbitmq-node.sh restart DIR}
  load_env "$dir"
  log "restarting node $RABBITMQ_NODENAME in $dir"
  launch "$dir"
}

case "${1:-}" in
  start) start ;;
  cluster-start) cluster_start ;;
  cluster-stop) cluster_stop "${2:-}" ;;
  stop) stop "${2:-}" ;;
  kill) crash "${2:-}" ;;
  restart) restart "${2:-}" ;;
  ctl)
    shift
    dir=${1:?usage: rabbitmq-node.sh ctl DIR ARGS...}
    shift
    load_env "$dir"
    run_ctl "$@"
    ;;
  *)
    echo "usage: $0 start | stop DIR | ctl DIR ARGS... | kill DIR | restart DIR | cluster-start | cluster-stop DIR" >&2
    exit 2
    ;;
esac
