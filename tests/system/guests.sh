# Shared by the system tests: Debian 12 guests booted with systemd as PID 1
# by systemd-nspawn, sharing this machine's network, and the checks' output.
# Sourced, not run.

failures=0

check() { # DESCRIPTION CONDITION...: counts a failure unless the condition holds
    local description=$1
    shift
    if "$@"; then
        echo "ok    $description"
    else
        echo "FAIL  $description"
        failures=$((failures + 1))
    fi
}

field() { # NAME LINE: the value of NAME=VALUE in LINE
    sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"
}

# lost_none REPORT: a report of serving_client's lost no client: no wrong
# bytes, no refusal and no reset, and sessions that timed out (nothing within
# 10 s) at most one in 10,000, the most a busy machine may delay with no
# fault of the server's.
lost_none() {
    local report=$1
    [[ "$(field wrong "$report")" == 0 && "$(field refused "$report")" == 0 && "$(field reset "$report")" == 0 ]] &&
        (($(field timed_out "$report") * 10000 <= $(field sessions "$report")))
}

between() { # VALUE LOW HIGH (decimals allowed)
    awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v >= lo && v <= hi) }'
}

# The tests' traffic runs where no state of this machine's firewall can bend
# it: NAT rules left by another tool turn on connection tracking for all
# traffic, and once its table is full the kernel drops new connections. So
# once the guests' trees are made (they come from Debian's archive), a test
# runs again in a network namespace of its own, loopback alone, guests,
# servers and clients alike: own_network WORK "$0" "$@" runs it so, telling
# it WORK, and returns its status; in_own_network tells whether this is
# that run, and brings loopback up there.
own_network() {
    local work=$1
    shift
    PENNONRY_OWN_NETWORK=$work unshare --net "$@"
}
in_own_network() {
    [[ -n "${PENNONRY_OWN_NETWORK:-}" ]] || return 1
    ip link set lo up
}

# make_guest_tree FOLDER PACKAGE: a minimal Debian 12 with systemd, the
# package installed and pennonry.socket enabled, as the README says. Where
# PENNONRY_GUEST_BASE names a tar file, the base system is made there once
# (mmdebstrap takes half a minute and Debian's archive) and unpacked from it
# after, so that the system tests of one run share it.
make_guest_tree() {
    local base=${PENNONRY_GUEST_BASE:-}
    if [[ -z "$base" ]]; then
        mmdebstrap --quiet --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$1"
    else
        [[ -s "$base" ]] || mmdebstrap --quiet --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$base"
        mkdir -p "$1"
        tar -xf "$base" -C "$1"
    fi
    cp "$2" "$1/root/pennonry.deb"
    systemd-nspawn --register=no --keep-unit --quiet -D "$1" -- \
        sh -c 'dpkg -i /root/pennonry.deb >/dev/null && systemctl enable pennonry.socket'
}

# boot_guest FOLDER CONSOLE_LOG: boots the guest in the background and sets
# guest_nspawn (systemd-nspawn's process) and guest_init (the guest's
# systemd, the child of systemd-nspawn that runs it: an earlier child only
# sets up the namespaces) once it runs.
boot_guest() {
    systemd-nspawn --register=no --keep-unit --quiet -b -D "$1" >"$2" 2>&1 &
    guest_nspawn=$!
    guest_init=
    for _ in $(seq 300); do
        guest_init=$(pgrep -P "$guest_nspawn" -x systemd || true)
        [[ -n "$guest_init" ]] && break
        sleep 0.1
    done
    local state=
    for _ in $(seq 120); do
        state=$(in_guest "$guest_init" systemctl is-system-running 2>/dev/null || true)
        [[ "$state" == running || "$state" == degraded ]] && break
        sleep 0.5
    done
    echo "guest system: $state"
}

in_guest() { # INIT COMMAND...: runs COMMAND inside the guest whose systemd is INIT
    local init=$1
    shift
    nsenter --target "$init" --all -- "$@"
}

stop_guest() { # NSPAWN: SIGTERM to systemd-nspawn shuts the guest down
    if [[ -n "$1" ]] && kill -0 "$1" 2>/dev/null; then
        kill "$1"
        timeout 60 tail --pid="$1" -f /dev/null || kill -9 "$1"
    fi
}
