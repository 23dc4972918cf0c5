#!/usr/bin/env bash
# Builds the admin app into admin/dist.
set -euo pipefail
cd "$(dirname "$0")/../admin"
npm ci --no-audit --no-fund --loglevel=error
npm run build
