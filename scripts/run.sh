#!/usr/bin/env bash
# The main job: installs the bootstrap into a sandbox and starts it.
set -euo pipefail
echo "The bootstrap's run sequences are not built yet: there is nothing to start." >&2
echo "Run scripts/test.sh to build everything that exists and run its tests." >&2
exit 1
