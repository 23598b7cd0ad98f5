# Sourced (bash) by the benchmark scripts that pin every timed command to the same cores.
# CPUS, as taskset -c takes it ("3,4", "2-5"), defaults to the last five cores this process
# may use (all of them when fewer); sets `cores` (how many cores CPUS names) and `pin` (the
# taskset prefix of a pinned command).
#
#   . "$root/scripts/lib/pinned-cores.sh"
#   hyperfine "$pin some-command --threads $cores"

if [ -z "${CPUS:-}" ]; then
  CPUS=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[-5:])))')
fi
cores=$(python3 -c 'import sys
n = 0
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    n += int(b or a) - int(a) + 1
print(n)' "$CPUS")
pin="taskset -c $CPUS"
