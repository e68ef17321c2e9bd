#!/usr/bin/env bash
# Sets everything up, builds, and runs the main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/setup.sh"
bash "$root/tools/build.sh"
exec bash "$root/tools/main_job.sh"
