#!/usr/bin/env bash
# The main job: builds what it needs, starts the sandbox runtime's hub with
# the default scenario and lets it launch vrnerinhost as the runtime would,
# then shows the host at work: its start-up result, its debug commands, a
# history dump (PNG files), a console with forwarded log lines, and the quit
# event with the host's exit code and log.
#
#   scripts/run.sh          the demonstration; ends in a few seconds
#   scripts/run.sh --keep   the same, then a shell inside the sandbox where
#                           ambrixctl talks to the still running hub (and the
#                           host); leaving the shell stops both
#
# Everything runs in private namespaces (IPC, network, mount with its own
# /dev/shm), so it never meets another runtime or test on this machine and
# leaves no process or shared object behind. The sandbox home (registry,
# configuration, logs) is build/default/run-home.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/default
bin=$build/runtime/bin/linux64

if [[ ${RUN_SH_INSIDE:-} != 1 ]]; then
  keep=0
  for arg in "$@"; do
    case $arg in
      --keep) keep=1 ;;
      -h | --help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
      *) echo "run.sh: unknown argument $arg" >&2; exit 2 ;;
    esac
  done
  scripts/setup.sh --deps-only >/dev/null
  if [[ ! -f $build/build.ninja ]]; then
    echo "== configuring (first run)"
    cmake --preset default >/dev/null
  fi
  echo "== building the runtime tree"
  cmake --build --preset default --target vrhub ambrixctl vrnerinhost nerin -j2 | tail -n 1
  if [[ $(id -u) -eq 0 ]]; then
    namespaces=(unshare --ipc --net --mount --fork)
  else
    namespaces=(unshare --user --map-root-user --ipc --net --mount --fork)
  fi
  RUN_SH_INSIDE=1 RUN_SH_KEEP=$keep exec "${namespaces[@]}" bash "$0"
fi

# ---- inside the private namespaces -----------------------------------------
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
export PATH=$bin:$PATH
unset NERIN_SCENARIO
home=$build/run-home
rm -rf "$home"
mkdir -p "$home"
work=$(mktemp -d)
screens=$build/runtime/screenshots
mkdir -p "$screens"
ls "$screens" | sort >"$work/screens.before"

hub_pid=
launch_pid=
cleanup() {
  set +e
  [[ -n $launch_pid ]] && kill "$launch_pid" 2>/dev/null
  if [[ -n $hub_pid ]] && kill -0 "$hub_pid" 2>/dev/null; then
    ambrixctl shutdown >/dev/null 2>&1 || kill "$hub_pid"
    wait "$hub_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== starting the hub (scenario default, home $home)"
vrhub --quiet --scenario "$root/sandbox/scenarios/default.json" --home "$home" >"$home/vrhub.txt" 2>&1 &
hub_pid=$!
for _ in $(seq 100); do
  ambrixctl status >/dev/null 2>&1 && break
  kill -0 "$hub_pid" 2>/dev/null || { echo "run.sh: the hub did not start" >&2; exit 1; }
  sleep 0.05
done
grep '^vrhub: ready' "$home/vrhub.txt" || true

echo "== launching vrnerinhost as the runtime does"
ambrixctl launch --wait vrnerinhost >"$work/launch.txt" 2>&1 &
launch_pid=$!
for _ in $(seq 200); do
  grep -q '"event":"started"\|"event":"startupFailed"\|"event":"exited' "$work/launch.txt" && break
  sleep 0.05
done
sed 's/}{/}\n{/g; $a\' "$work/launch.txt"
host_pid=$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' "$work/launch.txt" | head -n 1)
if ! grep -q '"event":"started"' "$work/launch.txt"; then
  echo "run.sh: vrnerinhost did not start; its log: $home/logs/vrnerinhost.txt" >&2
  exit 1
fi

echo "== its debug commands (mailbox nerin_mailbox)"
ambrixctl send nerin_mailbox '{"type": "get_debug_commands"}'

echo "== a history dump (no answer is sent; the images are written by the library)"
sleep 0.3 # some frames to record
ambrixctl send nerin_mailbox '{"type": "nerin_dump_history"}' >/dev/null 2>&1 || true
for _ in $(seq 40); do
  ls "$screens" | sort | comm -13 "$work/screens.before" - >"$work/screens.new"
  [[ -s $work/screens.new ]] && sleep 0.2 && break
  sleep 0.05
done
ls "$screens" | sort | comm -13 "$work/screens.before" - >"$work/screens.new"
echo "$(wc -l <"$work/screens.new") PNG file(s) in $screens:"
sed 's/^/  /' "$work/screens.new"

echo "== a console for a moment (forwarded log lines: the replay, then live ones)"
ambrixctl console --pid "$host_pid" --seconds 1 >"$work/console.txt" 2>/dev/null &
console_pid=$!
sleep 0.3
ambrixctl device-activated 0 --pid "$host_pid" >/dev/null
wait "$console_pid" || true
tail -n 6 "$work/console.txt"

echo "== the quit event"
ambrixctl quit --pid "$host_pid" >/dev/null
set +e
wait "$launch_pid"
code=$?
set -e
launch_pid=
sed 's/}{/}\n{/g; $a\' "$work/launch.txt" | grep '"event":"exited"' || true
echo "vrnerinhost exit code: $code"
echo "its log: $home/logs/vrnerinhost.txt (the hub's output: $home/vrhub.txt)"

if [[ ${RUN_SH_KEEP:-0} == 1 ]]; then
  echo "== the hub keeps running; this shell is inside the sandbox (ambrixctl --help; exit to stop)"
  echo "   e.g.: ambrixctl launch vrnerinhost & ambrixctl status"
  bash -i || true
fi
